#pragma once
// The reconnection watch: tells the daemon when the mouse is back after its wireless link was
// lost, or asks to be configured again, from its WirelessDeviceStatus broadcasts. Every
// broadcast is logged at DEBUG; those that say neither are otherwise ignored.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>

#include "hidpp/feature/wireless_device_status.h"
#include "hidpp/sync.h"
#include "orvel_device/error.h"
#include "orvel_device/link.h"

namespace orvel_device {

class ReconnectWatcher {
public:
    enum class Watch : std::uint8_t {
        Back,     // a broadcast said the mouse reconnected or needs configuring again
        Ended,    // the broadcasts have ended: stop watching
        Waiting,  // nothing yet (try_next), or the wait was stopped (next)
    };

    ReconnectWatcher(std::shared_ptr<hidpp::WirelessDeviceStatus> feature,
                     hidpp::sync::Receiver<hidpp::WirelessDeviceStatusBroadcast> broadcasts)
        : feature_(std::move(feature)), broadcasts_(std::move(broadcasts)) {}

    // Blocks until the mouse is back, the broadcasts end, or `stop` is requested. May be called
    // again after it returned; broadcasts that came meanwhile are examined in order.
    Watch next(std::stop_token stop = {});
    // Examines the broadcasts queued so far, without waiting.
    Watch try_next();
    // Readable while a broadcast is queued or the broadcasts have ended, for poll loops.
    int fd() { return broadcasts_.fd(); }

private:
    // Keeps the observation, and so the subscription, alive.
    std::shared_ptr<hidpp::WirelessDeviceStatus> feature_;
    hidpp::sync::Receiver<hidpp::WirelessDeviceStatusBroadcast> broadcasts_;
};

namespace reconnect {

// Whether a broadcast says that the mouse reconnected or needs configuring again.
bool is_back(const hidpp::WirelessDeviceStatusBroadcast& broadcast);

// Fails with Unsupported 0x1d4b when the mouse has no WirelessDeviceStatus.
std::expected<ReconnectWatcher, DeviceError> watch(const Link& link);

}  // namespace reconnect
}  // namespace orvel_device
