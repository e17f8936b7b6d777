#pragma once
// A feature's notification hub. It registers an observer on the channel that picks out the
// notifications of one feature of one device (software id 0, not a reply), decodes them, and
// pushes each event, without waiting, to every subscriber's own unbounded queue.
//
// Subscribers see only events decoded after they subscribed. Dropping a receiver unsubscribes
// (pruned at the next event or subscribe). Destroying the Observation unregisters it; its
// subscribers then drain what is queued and see the end.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/protocol.h"
#include "hidpp/sync.h"

namespace hidpp {
namespace detail {

// The subscribers of one notification source, shared by the source and its observer.
template <class Event>
class Subscribers {
public:
    sync::Receiver<Event> subscribe() {
        auto list = list_.lock();
        std::erase_if(*list, [](const sync::Sender<Event>& s) { return s.closed(); });
        auto [sender, receiver] = sync::make_queue<Event>();
        list->push_back(std::move(sender));
        return std::move(receiver);
    }

    // Offers `event` to every subscriber, dropping those whose receiver is gone.
    void deliver(const Event& event) {
        auto list = list_.lock();
        std::erase_if(*list, [&](const sync::Sender<Event>& s) { return !s.send(event); });
    }

private:
    sync::Mutex<std::vector<sync::Sender<Event>>> list_;
};

}  // namespace detail

// Registers `handle` for the notifications of one feature of one device, decoded; it runs on
// the channel's reader thread. Replies are never events, and a request always carries a
// software id, so a late reply nobody waits for is not taken for a notification either.
template <class Event, class Handle>
ObserverRegistration observe_notifications(Channel& channel, std::uint8_t device_index, std::uint8_t feature_index,
                                          std::optional<Event> (*decode)(const Message& notification), Handle handle) {
    return channel.observe([device_index, feature_index, decode, handle = std::move(handle)](const Message& message,
                                                                                             bool matched) {
        if (matched || message.device_index() != device_index || message.feature_index() != feature_index ||
            message.software_id() != 0)
            return;
        if (auto event = decode(message)) handle(*event);
    });
}

template <class Event>
class Observation {
public:
    using Decoder = std::optional<Event> (*)(const Message& notification);

    Observation(Channel& channel, std::uint8_t device_index, std::uint8_t feature_index, Decoder decode)
        : subscribers_(std::make_shared<detail::Subscribers<Event>>()) {
        registration_ = observe_notifications(channel, device_index, feature_index, decode,
                                              [subscribers = subscribers_](const Event& event) { subscribers->deliver(event); });
    }

    // A new subscription: the events decoded from now on.
    sync::Receiver<Event> subscribe() const { return subscribers_->subscribe(); }

private:
    // Declared first so it goes last: the subscriber list is released before the observer
    // leaves the channel.
    ObserverRegistration registration_;
    std::shared_ptr<detail::Subscribers<Event>> subscribers_;
};

}  // namespace hidpp
