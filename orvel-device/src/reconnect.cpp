/*
 * Watches a mouse's wireless status broadcasts for its return. watch subscribes to the
 * WirelessDeviceStatus feature and keeps the feature with its subscription in a ReconnectWatcher.
 * next blocks on the queue until a broadcast says the mouse is back, the stop token fires or the
 * queue ends. try_next drains what is already queued without blocking. Both log each broadcast
 * they pop.
 */
#include "orvel_device/reconnect.h"

#include "orvel_log/log.h"

namespace orvel_device {
namespace {

constexpr std::string_view kTarget = "orvel_device::reconnect";

// Logs every broadcast; true for one that says the mouse is back.
bool says_back(const hidpp::WirelessDeviceStatusBroadcast& broadcast) {
    ORVEL_DEBUG(kTarget, "the mouse broadcast its status", orvel_log::Field{"broadcast", hidpp::to_string(broadcast)});
    return reconnect::is_back(broadcast);
}

}  // namespace

ReconnectWatcher::Watch ReconnectWatcher::next(std::stop_token stop) {
    // Broadcasts that do not say back are consumed and the wait goes on.
    while (const auto broadcast = broadcasts_.pop(stop))
        if (says_back(*broadcast)) return Watch::Back;
    // When pop yields nothing, a requested stop means Waiting and anything else means Ended.
    return stop.stop_requested() ? Watch::Waiting : Watch::Ended;
}

ReconnectWatcher::Watch ReconnectWatcher::try_next() {
    for (;;) {
        // Asked before popping: once closed, an empty queue stays empty.
        const bool closed = broadcasts_.closed();
        const auto broadcast = broadcasts_.try_pop();
        if (!broadcast) return closed ? Watch::Ended : Watch::Waiting;
        if (says_back(*broadcast)) return Watch::Back;
    }
}

namespace reconnect {

bool is_back(const hidpp::WirelessDeviceStatusBroadcast& broadcast) {
    // A reconnection status or a request for software reconfiguration counts as back.
    return broadcast.status == hidpp::WirelessStatus::Reconnection ||
           broadcast.request == hidpp::WirelessRequest::SoftwareReconfigurationNeeded;
}

std::expected<ReconnectWatcher, DeviceError> watch(const Link& link) {
    auto feature = link.require<hidpp::WirelessDeviceStatus>();
    if (!feature) return std::unexpected(std::move(feature.error()));
    auto broadcasts = (*feature)->subscribe();
    // The feature is moved into the watcher together with its subscription.
    return ReconnectWatcher(std::move(*feature), std::move(broadcasts));
}

}  // namespace reconnect
}  // namespace orvel_device
