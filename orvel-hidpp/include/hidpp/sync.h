#pragma once
// Locking, a wake-up descriptor, and the one queue type that carries values between threads,
// for the HID++ library and everything built on it.
//
// Mutex<T>
//   Every mutex of the library is locked through Mutex<T>::lock(). A guard released while an
//   exception unwinds poisons the mutex, since the value may be half updated; any later lock
//   is then a fatal programming error ("mutex poisoned").
//
// EventFd
//   An eventfd used as a level flag: readable from signal() until clear().
//
// Queue: make_queue<T>() returns the Sender and the Receiver of one unbounded queue.
//   - Both ends are copyable; the queue counts the live copies of each, so it is
//     multi-producer (and may be multi-consumer).
//   - It is closed once every Sender or every Receiver is gone. Items queued before the last
//     Sender went are still delivered, then pop() reports the end. Once the last Receiver is
//     gone, send() drops its item and returns false.
//   - send() never blocks and never fails for want of room. A Receiver may bound the queue with
//     keep_newest(n): each send beyond n items then drops the oldest, counted for dropped().
//   - Receiver::fd() is readable while items are queued or the queue is closed, for poll
//     loops; plain threads block in pop() until an item, the end, or a stop request.
//
// spawn()
//   Every thread the libraries start: it starts with every signal blocked.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

namespace hidpp::sync {

// Prints `what` to standard error and aborts: for broken invariants only.
[[noreturn]] void fatal(std::string_view what) noexcept;

// Blocks every signal in the calling thread until destroyed, then restores its mask.
class SignalsBlocked {
public:
    SignalsBlocked() noexcept;
    ~SignalsBlocked();
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

// A thread that starts with every signal blocked. The mask is set here, before the thread
// exists (it inherits it), so no signal can reach it in between: a signal that the program
// reads through a signalfd is never delivered to a library thread, where its default action
// would end the process.
template <class F, class... Args>
std::jthread spawn(F&& f, Args&&... args) {
    const SignalsBlocked blocked;
    return std::jthread(std::forward<F>(f), std::forward<Args>(args)...);
}

template <class T>
class Mutex {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        // The underlying lock, for waiting on a condition variable.
        std::unique_lock<std::mutex>& native() noexcept { return lock_; }
        // Releases the lock early (for example before notifying a waiter).
        void unlock() noexcept { lock_.unlock(); }

    private:
        friend class Mutex;
        explicit Guard(Mutex& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}

        Mutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    [[nodiscard]] Guard lock() noexcept {
        Guard guard(*this);
        if (poisoned_) fatal("mutex poisoned");
        return guard;
    }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

class EventFd {
public:
    // Fatal when the kernel refuses an eventfd: nothing of ours runs without one.
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    int fd() const noexcept { return fd_; }
    void signal() const noexcept;
    void clear() const noexcept;
    // Waits until the descriptor is readable or `timeout` has passed; true when readable.
    bool wait_for(std::chrono::milliseconds timeout) const noexcept;

private:
    int fd_;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct QueueShared {
    struct State {
        std::deque<T> items;
        std::optional<std::size_t> limit;
        std::size_t dropped = 0;
        std::size_t senders = 1;
        std::size_t receivers = 1;
        // Created on the first Receiver::fd(), so queues that no poll loop watches cost no
        // descriptor and no system calls.
        std::unique_ptr<EventFd> event;

        bool closed() const noexcept { return senders == 0 || receivers == 0; }
        void update_event() const noexcept {
            if (!event) return;
            if (!items.empty() || closed())
                event->signal();
            else
                event->clear();
        }
    };
    Mutex<State> state;
    std::condition_variable_any ready;
};

}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue();

template <class T>
class Sender {
public:
    Sender(const Sender& other) : shared_(other.shared_) {
        if (shared_) ++shared_->state.lock()->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Sender() {
        if (!shared_) return;
        auto state = shared_->state.lock();
        if (--state->senders != 0) return;
        state->update_event();
        state.unlock();
        shared_->ready.notify_all();
    }

    // Queues `item` without blocking. Returns false, dropping the item, when no Receiver is left.
    bool send(T item) const {
        std::optional<T> oldest;  // destroyed after the unlock
        auto state = shared_->state.lock();
        if (state->receivers == 0) return false;
        if (state->limit && state->items.size() >= *state->limit) {
            ++state->dropped;
            if (*state->limit == 0) return true;
            oldest.emplace(std::move(state->items.front()));
            state->items.pop_front();
        }
        state->items.push_back(std::move(item));
        if (state->items.size() == 1) state->update_event();
        state.unlock();
        shared_->ready.notify_one();
        return true;
    }

    // True once every Receiver is gone: nothing sent will ever be read.
    bool closed() const {
        return shared_->state.lock()->receivers == 0;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_queue<T>();
    explicit Sender(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
class Receiver {
public:
    using Clock = std::chrono::steady_clock;

    Receiver(const Receiver& other) : shared_(other.shared_) {
        if (shared_) ++shared_->state.lock()->receivers;
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Receiver() {
        if (!shared_) return;
        std::deque<T> dropped;
        auto state = shared_->state.lock();
        if (--state->receivers != 0) return;
        dropped.swap(state->items);  // destroyed after the unlock
        state->update_event();
    }

    // The oldest item, or nothing when none is queued.
    std::optional<T> try_pop() {
        auto state = shared_->state.lock();
        return take(state);
    }

    // Blocks until an item is queued (returned), or the queue is closed and empty, or `stop`
    // is requested (both: nothing).
    std::optional<T> pop(std::stop_token stop = {}) {
        auto state = shared_->state.lock();
        shared_->ready.wait(state.native(), stop, [&] { return ready(*state); });
        return take(state);
    }

    // As pop(), and also gives up at `deadline`.
    std::optional<T> pop_until(Clock::time_point deadline, std::stop_token stop = {}) {
        auto state = shared_->state.lock();
        shared_->ready.wait_until(state.native(), stop, deadline, [&] { return ready(*state); });
        return take(state);
    }

    // Readable while items are queued or the queue is closed.
    int fd() {
        auto state = shared_->state.lock();
        if (!state->event) {
            state->event = std::make_unique<EventFd>();
            state->update_event();
        }
        return state->event->fd();
    }

    // True once every Sender is gone; items still queued are delivered first.
    bool closed() const {
        return shared_->state.lock()->senders == 0;
    }

    // Keeps at most `limit` items from now on, the newest, dropping the oldest beyond it (those
    // queued already included); no limit lifts the bound.
    void keep_newest(std::optional<std::size_t> limit) {
        std::deque<T> oldest;  // destroyed after the unlock
        auto state = shared_->state.lock();
        state->limit = limit;
        if (!limit || state->items.size() <= *limit) return;
        const auto excess = static_cast<std::ptrdiff_t>(state->items.size() - *limit);
        state->dropped += static_cast<std::size_t>(excess);
        oldest.insert(oldest.end(), std::make_move_iterator(state->items.begin()),
                      std::make_move_iterator(state->items.begin() + excess));
        state->items.erase(state->items.begin(), state->items.begin() + excess);
        state->update_event();
    }

    // How many items the bound dropped since the last call.
    std::size_t dropped() {
        return std::exchange(shared_->state.lock()->dropped, 0);
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_queue<T>();
    explicit Receiver(std::shared_ptr<detail::QueueShared<T>> shared) : shared_(std::move(shared)) {}

    static bool ready(const typename detail::QueueShared<T>::State& state) noexcept {
        return !state.items.empty() || state.closed();
    }

    static std::optional<T> take(typename Mutex<typename detail::QueueShared<T>::State>::Guard& state) {
        if (state->items.empty()) return std::nullopt;
        std::optional<T> item(std::move(state->items.front()));
        state->items.pop_front();
        if (state->items.empty()) state->update_event();
        return item;
    }

    std::shared_ptr<detail::QueueShared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
    auto shared = std::make_shared<detail::QueueShared<T>>();
    return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace hidpp::sync
