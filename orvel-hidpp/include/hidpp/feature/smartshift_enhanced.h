#pragma once
// SmartShiftWheelEnhanced (0x2111): the wheel's ratchet and free-spin mode.
#include "hidpp/feature.h"

namespace hidpp {

struct SmartShiftMode {
    static constexpr std::uint8_t kFreeSpin = 1;
    static constexpr std::uint8_t kRatchet = 2;

    std::uint8_t mode = kRatchet;
    std::uint8_t auto_disengage = 0;
    std::uint8_t torque = 0;

    bool operator==(const SmartShiftMode&) const = default;
};

class SmartShiftWheelEnhanced {
public:
    static constexpr std::uint16_t kId = 0x2111;

    SmartShiftWheelEnhanced(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // A mode other than 1 or 2 is an unsupported reply.
    std::expected<SmartShiftMode, FeatureError> mode(const Cancel& cancel = {}) const;
    // Absent: auto-disengage 0xFF, torque 0. A reply whose mode is not 1 or 2 is unsupported.
    std::expected<void, FeatureError> set_mode(std::uint8_t mode, std::optional<std::uint8_t> auto_disengage,
                                               std::optional<std::uint8_t> torque, const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
