#include "orvel_device/reconnect.h"

#include "orvel_log/log.h"

namespace orvel_device {
namespace {

constexpr std::string_view kTarget = "orvel_device::reconnect";

// Logs every broadcast; true for one that says the mouse is back.
bool says_back(const hidpp::WirelessDeviceStatusBroadcast& broadcast) {
    ORVEL_DEBUG(kTarget, "the mouse broadcast its status", orvel_log::Field{"broadcast", hidpp::to_string(broadcast)});
    return broadcast.status == hidpp::WirelessStatus::Reconnection ||
           broadcast.request == hidpp::WirelessRequest::SoftwareReconfigurationNeeded;
}

}  // namespace

ReconnectWatcher::Watch ReconnectWatcher::next(std::stop_token stop) {
    while (const auto broadcast = broadcasts_.pop(stop))
        if (says_back(*broadcast)) return Watch::Back;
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

bool LinkWatcher::try_lost() {
    bool lost = false;
    while (const auto notification = notifications_.try_pop()) {
        const auto* connection = std::get_if<hidpp::ReceiverNotification::DeviceConnection>(&notification->notification);
        if (!connection || connection->index != slot_) continue;
        ORVEL_DEBUG(kTarget, "the receiver reported the mouse's link",
                    orvel_log::field("established", connection->link_established));
        // A link that is back already still lost what the mouse held meanwhile.
        if (!connection->link_established) lost = true;
    }
    return lost;
}

namespace reconnect {

std::expected<ReconnectWatcher, DeviceError> watch(const Link& link) {
    auto feature = link.require<hidpp::WirelessDeviceStatus>();
    if (!feature) return std::unexpected(std::move(feature.error()));
    auto broadcasts = (*feature)->subscribe();
    return ReconnectWatcher(std::move(*feature), std::move(broadcasts));
}

std::optional<LinkWatcher> watch_link(const Link& link) {
    const auto* bolt = std::get_if<Route::Bolt>(&link.route().via);
    if (!bolt) return std::nullopt;
    auto receiver = hidpp::BoltReceiver::open(link.device().channel());
    if (!receiver) return std::nullopt;
    auto notifications = receiver->subscribe();
    return LinkWatcher(std::move(*receiver), std::move(notifications), bolt->slot);
}

}  // namespace reconnect
}  // namespace orvel_device
