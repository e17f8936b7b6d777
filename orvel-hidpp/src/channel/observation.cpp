#include "observation.h"

#include "orvel_log/log.h"

namespace hidpp {

using detail::ObserverSlot;

namespace detail {

void notify(ChannelObserver* hook, ChannelEvent event) noexcept {
    if (!hook) return;
    try {
        hook->observe(std::move(event));
    } catch (...) {
        ORVEL_TRACE("hidpp::channel::observation", "channel observer panicked — observation ignored");
    }
}

}  // namespace detail

ObserverRegistration::ObserverRegistration(ObserverRegistration&& other) noexcept
    : map_(std::move(other.map_)), id_(other.id_) {
    other.map_.reset();
}

ObserverRegistration& ObserverRegistration::operator=(ObserverRegistration&& other) noexcept {
    if (this != &other) {
        reset();
        map_ = std::move(other.map_);
        id_ = other.id_;
        other.map_.reset();
    }
    return *this;
}

ObserverRegistration::~ObserverRegistration() { reset(); }

void ObserverRegistration::reset() noexcept {
    auto map = map_.lock();  // gone with the channel and its reader: nothing to remove
    map_.reset();
    if (!map) return;
    std::shared_ptr<ObserverSlot> removed;
    {
        auto observers = map->lock();
        if (auto it = observers->find(id_); it != observers->end()) {
            removed = std::move(it->second);
            observers->erase(it);
        }
    }
    if (!removed) return;
    // Outside the map's lock, so that the running observer may itself touch the map; on the
    // reader thread the observer running is the caller, which must not wait for itself.
    std::unique_lock lock(removed->mutex);
    removed->removed = true;
    if (removed->running != std::this_thread::get_id())
        removed->idle.wait(lock, [&] { return removed->running == std::thread::id{}; });
}

ObserverRegistration Channel::observe(Observer observer) {
    const auto id = observer_ids_.fetch_add(1, std::memory_order_relaxed);
    auto shared = std::make_shared<ObserverSlot>(std::move(observer));
    observers_->lock()->insert_or_assign(id, std::move(shared));
    return ObserverRegistration(observers_, id);
}

}  // namespace hidpp
