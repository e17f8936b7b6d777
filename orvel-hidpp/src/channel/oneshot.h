#pragma once
// A one-shot slot: one sender hands at most one value to one waiting receiver. Releasing the
// sender without a value closes the slot.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "hidpp/sync.h"

namespace hidpp::detail {

enum class WaitStatus { Value, Closed, Expired, Stopped };

template <class T>
struct OneShotState {
    struct Slot {
        std::optional<T> value;
        bool closed = false;
    };
    sync::Mutex<Slot> slot;
    std::condition_variable_any ready;
    // Set with `closed`, for a receiver that polls before it sleeps.
    std::atomic<bool> done{false};
};

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    ~OneShotSender() { close(); }

    // Delivers `value` (a receiver that has gone simply never sees it) and releases the sender.
    void send(T value) {
        if (!state_) return;
        auto slot = state_->slot.lock();
        slot->value.emplace(std::move(value));
        slot->closed = true;
        state_->done.store(true, std::memory_order_release);
        slot.unlock();
        state_->ready.notify_all();
        state_.reset();
    }

private:
    void close() noexcept {
        if (!state_) return;
        auto slot = state_->slot.lock();
        slot->closed = true;
        state_->done.store(true, std::memory_order_release);
        slot.unlock();
        state_->ready.notify_all();
        state_.reset();
    }

    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    struct Result {
        WaitStatus status;
        std::optional<T> value;  // with WaitStatus::Value
    };

    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state) : state_(std::move(state)) {}

    // Waits for the value, the sender's release, `deadline` or `stop`, whichever comes first; a
    // value already there wins over everything else. With a `poll` budget it first polls that
    // long, yielding its CPU, before it sleeps.
    Result wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop,
                      std::chrono::nanoseconds poll = {}) {
        if (poll.count() > 0) {
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + poll);
            while (!state_->done.load(std::memory_order_acquire) && !stop.stop_requested() &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
        }
        auto slot = state_->slot.lock();
        const auto done = [&] { return slot->closed; };
        if (deadline == std::chrono::steady_clock::time_point::max())
            state_->ready.wait(slot.native(), stop, done);
        else
            state_->ready.wait_until(slot.native(), stop, deadline, done);
        if (slot->value) return {WaitStatus::Value, std::move(slot->value)};
        if (slot->closed) return {WaitStatus::Closed, std::nullopt};
        if (stop.stop_requested()) return {WaitStatus::Stopped, std::nullopt};
        return {WaitStatus::Expired, std::nullopt};
    }

private:
    std::shared_ptr<OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto state = std::make_shared<OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace hidpp::detail
