#pragma once
// WirelessDeviceStatus (0x1D4B): the broadcast a wireless device sends when it comes back.
// It has no requests in use; the object is its observation alone.
#include <string>

#include "hidpp/channel/observation.h"
#include "hidpp/feature.h"

namespace hidpp {

// Each field keeps its raw byte: values without a name are "Other(n)" in the text form.
enum class WirelessStatus : std::uint8_t { Unknown = 0, Reconnection = 1 };
enum class WirelessRequest : std::uint8_t { NoRequest = 0, SoftwareReconfigurationNeeded = 1 };
enum class WirelessReason : std::uint8_t { Unknown = 0, PowerSwitchActivated = 1 };

struct WirelessDeviceStatusBroadcast {
    WirelessStatus status = WirelessStatus::Unknown;
    WirelessRequest request = WirelessRequest::NoRequest;
    WirelessReason reason = WirelessReason::Unknown;

    bool operator==(const WirelessDeviceStatusBroadcast&) const = default;
};

// "WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest, reason: Other(7) }"
std::string to_string(const WirelessDeviceStatusBroadcast& broadcast);

class WirelessDeviceStatus {
public:
    static constexpr std::uint16_t kId = 0x1D4B;

    WirelessDeviceStatus(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    sync::Receiver<WirelessDeviceStatusBroadcast> subscribe() const { return observation_.subscribe(); }
    // Where its broadcasts come from, for an observer of their own.
    std::uint8_t device_index() const noexcept { return device_index_; }
    std::uint8_t feature_index() const noexcept { return feature_index_; }
    // Event 0.
    static std::optional<WirelessDeviceStatusBroadcast> decode(const Message& notification);

private:
    std::uint8_t device_index_;
    std::uint8_t feature_index_;
    Observation<WirelessDeviceStatusBroadcast> observation_;
};

}  // namespace hidpp
