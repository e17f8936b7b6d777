/*
 * Reads the thumbwheel's resolution from the Thumbwheel feature's info reply, returning the
 * lookup's error when the feature is missing and mapping a failed request to a DeviceError.
 */
#include "orvel_device/thumbwheel.h"

#include "hidpp/feature/thumbwheel.h"

namespace orvel_device::thumbwheel {

std::expected<std::uint16_t, DeviceError> resolution(const Link& link) {
    const auto feature = link.require<hidpp::Thumbwheel>();
    if (!feature) return std::unexpected(feature.error());
    const auto resolution = (*feature)->info();
    if (!resolution) return std::unexpected(DeviceError::from(resolution.error()));
    return *resolution;
}

}  // namespace orvel_device::thumbwheel
