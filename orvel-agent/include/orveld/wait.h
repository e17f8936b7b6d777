#pragma once
// The pieces the daemon's poll loops wait on: interval timers that deliver every missed tick,
// and signals read through a descriptor.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stop_token>
#include <thread>

#include "hidpp/sync.h"
#include "orveld/error.h"

namespace orveld {

// A periodic timer whose first tick is due at once. Ticks not taken in time are kept, and
// handed out one at a time until the timer has caught up.
class IntervalTimer {
public:
    static Result<IntervalTimer> start(std::chrono::nanoseconds period);
    IntervalTimer(IntervalTimer&& other) noexcept;
    IntervalTimer& operator=(IntervalTimer&& other) noexcept;
    ~IntervalTimer();

    int fd() const { return fd_; }
    // Takes one tick when one is due; false otherwise. Never blocks.
    bool take();
    // Whether ticks read earlier are still waiting to be taken (the descriptor does not say so).
    bool pending() const { return backlog_ > 0; }

private:
    explicit IntervalTimer(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::uint64_t backlog_ = 0;
};

// Something that arrives as a readable descriptor: a signal through a signalfd, or in tests an
// eventfd written by the test.
class SignalInput {
public:
    // Blocks the signals in the calling thread and reads them through one signalfd from then
    // on; a signal that arrives while nobody reads stays pending and is taken later, several
    // as one.
    static Result<SignalInput> listen(std::initializer_list<int> signals);
    // Reads an eventfd that the caller owns no more.
    static SignalInput from_eventfd(int fd);

    SignalInput(SignalInput&& other) noexcept;
    SignalInput& operator=(SignalInput&& other) noexcept;
    ~SignalInput();

    int fd() const { return fd_; }
    // Whether the signal came since the last take; takes every pending one. Never blocks.
    bool take();
    // Whether a signal is waiting to be taken; leaves it there. Never blocks.
    bool pending() const;

private:
    SignalInput(int fd, bool is_signalfd) : fd_(fd), signalfd_(is_signalfd) {}
    int fd_ = -1;
    bool signalfd_ = true;
};

// Waits until `fd` is readable or `deadline` has come; false once it has come, without waiting.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline);

// A stop that is requested once a descriptor becomes readable (the interrupt's), so that the
// requests of a handler give up on it at once. The descriptor is only watched: what made it
// readable stays for its owner to take.
class StopOnReadable {
public:
    explicit StopOnReadable(int fd);
    ~StopOnReadable();
    StopOnReadable(const StopOnReadable&) = delete;
    StopOnReadable& operator=(const StopOnReadable&) = delete;

    std::stop_token token() const noexcept { return source_.get_token(); }

private:
    std::stop_source source_;
    hidpp::sync::EventFd quit_;
    std::jthread watcher_;
};

}  // namespace orveld
