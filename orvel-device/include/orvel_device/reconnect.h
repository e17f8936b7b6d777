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
#include "hidpp/receiver/bolt.h"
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

// A mouse behind a Bolt receiver that drops its link (switched off, out of range, handed to
// another computer) leaves the receiver's node open: only the receiver's connection
// notification for the mouse's pairing slot tells.
class LinkWatcher {
public:
    LinkWatcher(hidpp::BoltReceiver receiver, hidpp::sync::Receiver<hidpp::ReceiverNotification> notifications,
                std::uint8_t slot)
        : receiver_(std::move(receiver)), notifications_(std::move(notifications)), slot_(slot) {}

    // Examines the notifications queued so far, without waiting: true when one of them said
    // that the mouse's link is lost.
    bool try_lost();
    // True once no notification will come.
    bool ended() const { return notifications_.closed(); }
    // Readable while a notification is queued or none will come, for poll loops.
    int fd() { return notifications_.fd(); }

private:
    // Keeps the receiver's observer, and so the subscription, registered.
    hidpp::BoltReceiver receiver_;
    hidpp::sync::Receiver<hidpp::ReceiverNotification> notifications_;
    std::uint8_t slot_;
};

namespace reconnect {

// Fails with Unsupported 0x1d4b when the mouse has no WirelessDeviceStatus.
std::expected<ReconnectWatcher, DeviceError> watch(const Link& link);

// None for a mouse that is not reached through a Bolt receiver.
std::optional<LinkWatcher> watch_link(const Link& link);

}  // namespace reconnect
}  // namespace orvel_device
