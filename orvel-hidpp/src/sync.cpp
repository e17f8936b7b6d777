/*
 * POSIX helpers for coordinating threads. fatal prints a message and aborts. SignalsBlocked blocks
 * every signal on the calling thread for its lifetime and then restores the replaced mask, so a
 * thread started in its scope inherits the full mask. EventFd wraps a non-blocking eventfd that
 * one thread signals and another waits on or clears.
 */
#include "hidpp/sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hidpp::sync {

void fatal(std::string_view what) noexcept {
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

SignalsBlocked::SignalsBlocked() noexcept {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
}

SignalsBlocked::~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) fatal("cannot create an eventfd");
}

EventFd::~EventFd() { ::close(fd_); }

void EventFd::signal() const noexcept {
    const std::uint64_t one = 1;
    // Only a full counter can refuse, and a full counter is readable anyway.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

// Reading resets the counter to zero; as the descriptor is non-blocking, reading an unsignalled
// one fails at once instead of blocking.
void EventFd::clear() const noexcept {
    std::uint64_t value;
    [[maybe_unused]] auto n = ::read(fd_, &value, sizeof value);
}

bool EventFd::wait_for(std::chrono::milliseconds timeout) const noexcept {
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Recomputed on each pass so retries after EINTR do not stretch the total wait; rounding
        // up keeps 0.4 ms left from becoming a zero-time poll.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (r > 0) return true;
        if (r == 0) return false;
        // Any other poll error counts as not signalled.
        if (errno != EINTR) return false;
    }
}

}  // namespace hidpp::sync
