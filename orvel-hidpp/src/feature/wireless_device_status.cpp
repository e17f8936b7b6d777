// WirelessDeviceStatus (0x1D4B).
#include "hidpp/feature/wireless_device_status.h"

#include <fmt/format.h>

namespace hidpp {
namespace {

std::string named(std::uint8_t raw, std::initializer_list<std::string_view> names) {
    // For example, with {"Unknown", "Reconnection"}, 1 gives "Reconnection" and 7 gives
    // "Other(7)".
    if (raw < names.size()) return std::string(names.begin()[raw]);
    return fmt::format("Other({})", raw);
}

}  // namespace

std::string to_string(const WirelessDeviceStatusBroadcast& b) {
    return fmt::format("WirelessDeviceStatusBroadcast {{ status: {}, request: {}, reason: {} }}",
                       named(static_cast<std::uint8_t>(b.status), {"Unknown", "Reconnection"}),
                       named(static_cast<std::uint8_t>(b.request), {"NoRequest", "SoftwareReconfigurationNeeded"}),
                       named(static_cast<std::uint8_t>(b.reason), {"Unknown", "PowerSwitchActivated"}));
}

// Only the indices are stored and decode is registered; no request is sent.
WirelessDeviceStatus::WirelessDeviceStatus(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                           std::uint8_t feature_index)
    : device_index_(device_index),
      feature_index_(feature_index),
      observation_(*channel, device_index, feature_index, &WirelessDeviceStatus::decode) {}

std::optional<WirelessDeviceStatusBroadcast> WirelessDeviceStatus::decode(const Message& m) {
    if (m.function() != 0) return std::nullopt;
    // Bytes are cast with no range check, and to_string prints values outside its name lists as
    // Other(n).
    return WirelessDeviceStatusBroadcast{static_cast<WirelessStatus>(m.param(0)),
                                         static_cast<WirelessRequest>(m.param(1)),
                                         static_cast<WirelessReason>(m.param(2))};
}

}  // namespace hidpp
