#pragma once
// The thumb wheel's resolution, which scales its rotation into actions.
#include <cstdint>
#include <expected>

#include "orvel_device/error.h"
#include "orvel_device/link.h"

namespace orvel_device::thumbwheel {

// Rotation units per turn while the thumb wheel is diverted.
std::expected<std::uint16_t, DeviceError> resolution(const Link& link);

}  // namespace orvel_device::thumbwheel
