#pragma once
// UnifiedBattery (0x1004): battery capabilities and status, by request and by notification.
#include "hidpp/channel/observation.h"
#include "hidpp/feature.h"

namespace hidpp {

struct BatteryCapabilities {
    std::uint8_t levels = 0;  // the reported levels: a set of 1, 2, 4, 8
    bool capability_bit0 = false;  // the status carries a state of charge
    bool capability_bit1 = false;

    bool operator==(const BatteryCapabilities&) const = default;
};

struct UnifiedBatteryStatus {
    std::uint8_t state_of_charge = 0;  // percent
    std::uint8_t level = 0;            // exactly one of 1, 2, 4, 8
    std::uint8_t charging = 0;         // 0 to 7

    bool operator==(const UnifiedBatteryStatus&) const = default;
};

class UnifiedBattery {
public:
    static constexpr std::uint16_t kId = 0x1004;

    UnifiedBattery(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<BatteryCapabilities, FeatureError> capabilities(const Cancel& cancel = {}) const;
    // A level that is not a single one of bits 0 to 3, or charging above 7, is an unsupported reply.
    std::expected<UnifiedBatteryStatus, FeatureError> status(const Cancel& cancel = {}) const;

    sync::Receiver<UnifiedBatteryStatus> subscribe() const { return observation_.subscribe(); }
    // Event 0, when its level and charging pass the same rules.
    static std::optional<UnifiedBatteryStatus> decode(const Message& notification);

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
    Observation<UnifiedBatteryStatus> observation_;
};

}  // namespace hidpp
