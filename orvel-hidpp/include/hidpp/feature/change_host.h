#pragma once
// ChangeHost (0x1814): switching the mouse to another paired computer.
#include "hidpp/feature.h"

namespace hidpp {

class ChangeHost {
public:
    static constexpr std::uint16_t kId = 0x1814;

    ChangeHost(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // Sends the switch to `host` (counted from 0) without waiting: the mouse leaves at once.
    // Fails only when the message cannot be written.
    std::expected<void, FeatureError> set_current_host(std::uint8_t host) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
