/*
 * Wraps Linux file descriptors for a poll-based event loop, and each wrapper closes the descriptor
 * it owns. IntervalTimer is a periodic timerfd whose take hands out one tick per call, keeping the
 * ticks not yet taken in backlog_. SignalInput reads either a signalfd or an eventfd, and take
 * drains whichever it holds. wait_readable blocks on a descriptor until a deadline, and
 * StopOnReadable runs a thread that requests a stop once a descriptor becomes readable. Moving any
 * wrapper sets the source's descriptor to -1, so only the new owner closes it.
 */
#include "orveld/wait.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace orveld {
namespace {

Error os_error(std::string_view what, int err) {
    return Error(fmt::format("{}: {}", what, std::error_code(err, std::generic_category()).message()));
}

}  // namespace

Result<IntervalTimer> IntervalTimer::start(std::chrono::nanoseconds period) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("could not create a timer", errno));
    // Splits the period, so 1.5 s gives 1 s and 500000000 ns. An it_value of zero would disarm the
    // timer, so 1 ns arms it to fire at once; a zero period gives that single tick only.
    itimerspec spec{};
    spec.it_interval.tv_sec = period.count() / 1'000'000'000;
    spec.it_interval.tv_nsec = period.count() % 1'000'000'000;
    spec.it_value.tv_nsec = 1;  // the first tick at once
    if (::timerfd_settime(fd, 0, &spec, nullptr) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error("could not start a timer", err));
    }
    return IntervalTimer(fd);
}

IntervalTimer::IntervalTimer(IntervalTimer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), backlog_(std::exchange(other.backlog_, 0)) {}

IntervalTimer& IntervalTimer::operator=(IntervalTimer&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        backlog_ = std::exchange(other.backlog_, 0);
    }
    return *this;
}

IntervalTimer::~IntervalTimer() {
    if (fd_ >= 0) ::close(fd_);
}

// The read is non-blocking and fails when no expirations are pending, and the backlog then answers
// alone. For example, if the read reports 3 expirations, this call returns true and the next two
// return true even with no new reads.
bool IntervalTimer::take() {
    std::uint64_t expirations = 0;
    if (::read(fd_, &expirations, sizeof expirations) == sizeof expirations) backlog_ += expirations;
    if (backlog_ == 0) return false;
    --backlog_;
    return true;
}

// The signals are blocked so they queue on the descriptor instead of taking their default action.
// pthread_sigmask changes only the calling thread's mask, which threads it starts later inherit.
Result<SignalInput> SignalInput::listen(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : signals) sigaddset(&set, signo);
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0)
        return std::unexpected(os_error("could not block the signal", err));
    const int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error("could not listen for the signal", errno));
    return SignalInput(fd, true);
}

// The eventfd becomes owned here and is closed by the destructor.
SignalInput SignalInput::from_eventfd(int fd) { return SignalInput(fd, false); }

SignalInput::SignalInput(SignalInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), signalfd_(other.signalfd_) {}

SignalInput& SignalInput::operator=(SignalInput&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        signalfd_ = other.signalfd_;
    }
    return *this;
}

SignalInput::~SignalInput() {
    if (fd_ >= 0) ::close(fd_);
}

// A signalfd is drained in batches of up to eight records until a read fails, so any number of
// queued signals counts as one true. Reading an eventfd resets its counter to zero.
bool SignalInput::take() {
    bool any = false;
    if (signalfd_) {
        signalfd_siginfo info[8];
        for (;;) {
            const ssize_t n = ::read(fd_, info, sizeof info);
            if (n <= 0) break;
            any = true;
        }
    } else {
        std::uint64_t count = 0;
        any = ::read(fd_, &count, sizeof count) == sizeof count && count > 0;
    }
    return any;
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    // Rounds the time left up to whole milliseconds, so poll never wakes before the deadline. The
    // function returns false only when the deadline has already passed; otherwise it returns true
    // whether the descriptor became ready, the wait timed out or poll failed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()));
    return true;
}

// A zero timeout only checks for input and consumes none of it.
bool SignalInput::pending() const {
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN);
}

// The thread copies the stop source and the quit descriptor, then waits on both with no timeout.
// It retries after EINTR, and any other poll error ends it without requesting a stop.
StopOnReadable::StopOnReadable(int fd)
    : watcher_(hidpp::sync::spawn([fd, source = source_, quit = quit_.fd()]() mutable {
          std::array<pollfd, 2> fds{pollfd{fd, POLLIN, 0}, pollfd{quit, POLLIN, 0}};
          for (;;) {
              if (::poll(fds.data(), fds.size(), -1) < 0) {
                  if (errno == EINTR) continue;
                  return;
              }
              // Quit is checked first, so shutting down wins when both descriptors are ready.
              if (fds[1].revents != 0) return;
              if (fds[0].revents != 0) {
                  source.request_stop();
                  return;
              }
          }
      })) {}

StopOnReadable::~StopOnReadable() {
    // Signalling quit before the join is required: the watcher's poll has no timeout and would
    // otherwise never return.
    quit_.signal();
    watcher_.join();
}

}  // namespace orveld
