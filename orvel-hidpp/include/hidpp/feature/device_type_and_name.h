#pragma once
// DeviceTypeAndName (0x0005): built when a device lists it; no request of it is in use.
#include "hidpp/feature.h"

namespace hidpp {

class DeviceTypeAndName {
public:
    static constexpr std::uint16_t kId = 0x0005;

    DeviceTypeAndName(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
