// DeviceTypeAndName (0x0005).
#include "hidpp/feature/device_type_and_name.h"

namespace hidpp {

// Only binds the channel, device index and feature index into feature_; no request is sent here.
DeviceTypeAndName::DeviceTypeAndName(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                     std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

}  // namespace hidpp
