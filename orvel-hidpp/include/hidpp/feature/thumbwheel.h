#pragma once
// Thumbwheel (0x2150): the thumb wheel's reporting and its notifications.
#include "hidpp/channel/observation.h"
#include "hidpp/feature.h"

namespace hidpp {

struct ThumbwheelEvent {
    std::int16_t rotation = 0;
    std::uint16_t timestamp = 0;
    std::uint8_t status = 0;  // the rotation status 0 to 3; any other value kept as it came
    bool touch = false;
    bool proximity = false;
    bool single_tap = false;

    bool operator==(const ThumbwheelEvent&) const = default;
};

class Thumbwheel {
public:
    static constexpr std::uint16_t kId = 0x2150;

    Thumbwheel(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // The resolution in diverted mode.
    std::expected<std::uint16_t, FeatureError> info(const Cancel& cancel = {}) const;
    std::expected<void, FeatureError> set_reporting(bool divert, bool invert, const Cancel& cancel = {}) const;

    sync::Receiver<ThumbwheelEvent> subscribe() const { return observation_.subscribe(); }
    // Event 0.
    static std::optional<ThumbwheelEvent> decode(const Message& notification);

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
    Observation<ThumbwheelEvent> observation_;
};

}  // namespace hidpp
