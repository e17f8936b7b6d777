#pragma once
// HiResWheel (0x2121): the main wheel's reporting mode and its notifications.
#include <variant>

#include "hidpp/channel/observation.h"
#include "hidpp/feature.h"

namespace hidpp {

struct WheelMode {
    bool divert = false;
    bool high_resolution = false;
    bool invert = false;

    bool operator==(const WheelMode&) const = default;
};

struct HiResWheelEvent {
    // Event 0.
    struct WheelMovement {
        WheelResolution resolution = WheelResolution::Low;
        std::uint8_t periods = 0;  // 4 bits
        std::int16_t delta = 0;
        bool operator==(const WheelMovement&) const = default;
    };
    // Event 1: the ratchet state as the mouse reports it.
    struct RatchetSwitch {
        bool state = false;
        bool operator==(const RatchetSwitch&) const = default;
    };

    std::variant<WheelMovement, RatchetSwitch> event;
    bool operator==(const HiResWheelEvent&) const = default;
};

class HiResWheel {
public:
    static constexpr std::uint16_t kId = 0x2121;

    HiResWheel(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // The high-resolution multiplier.
    std::expected<std::uint8_t, FeatureError> capabilities(const Cancel& cancel = {}) const;
    std::expected<WheelMode, FeatureError> wheel_mode(const Cancel& cancel = {}) const;
    // Yields the mode the device answers with.
    std::expected<WheelMode, FeatureError> set_wheel_mode(const WheelMode& mode, const Cancel& cancel = {}) const;

    sync::Receiver<HiResWheelEvent> subscribe() const { return observation_.subscribe(); }
    // Events 0 and 1.
    static std::optional<HiResWheelEvent> decode(const Message& notification);

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
    Observation<HiResWheelEvent> observation_;
};

}  // namespace hidpp
