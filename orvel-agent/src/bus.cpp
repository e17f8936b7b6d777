#include "orveld/bus.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

namespace orveld {
namespace {

Error system_error(int r) { return Error(std::system_category().message(r < 0 ? -r : r)); }

// Milliseconds until sd-bus's next deadline (absolute, monotonic), for poll(); -1 without one.
int poll_timeout(sd_bus* bus) {
    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (deadline <= now_usec) return 0;
    const std::uint64_t ms = (deadline - now_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Hands sd-bus what has arrived and, when nothing was left to do, waits for the connection,
// its next deadline or the interrupt. Fails with "interrupted" once the interrupt is readable.
Result<void> step(sd_bus* bus, int interrupt) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return std::unexpected(system_error(r));
    if (r > 0) return {};
    const int events = sd_bus_get_events(bus);
    if (events < 0) return std::unexpected(system_error(events));
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {interrupt, POLLIN, 0}};
    const int timeout = poll_timeout(bus);
    do {
        r = ::poll(fds, 2, timeout);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(system_error(errno));
    if (fds[1].revents != 0) return std::unexpected(Error("interrupted"));
    return {};
}

struct Reply {
    BusMessage message;
};

int on_reply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    static_cast<Reply*>(userdata)->message.reset(sd_bus_message_ref(message));
    return 1;
}

}  // namespace

Result<void> await_ready(sd_bus* bus, int interrupt) {
    for (;;) {
        const int ready = sd_bus_is_ready(bus);
        if (ready > 0) return {};
        if (ready < 0) return std::unexpected(system_error(ready));
        if (auto stepped = step(bus, interrupt); !stepped) return stepped;
    }
}

Result<BusMessage> call(sd_bus* bus, sd_bus_message* message, std::chrono::microseconds timeout, int interrupt) {
    Reply reply;
    sd_bus_slot* raw = nullptr;
    // At least a microsecond: 0 would mean the library's default.
    const auto usec = static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 1));
    if (const int r = sd_bus_call_async(bus, &raw, message, on_reply, &reply, usec); r < 0)
        return std::unexpected(system_error(r));
    // Dropping the slot on the way out forgets a call that has not been answered.
    const BusSlot pending(raw);
    while (!reply.message) {
        if (auto stepped = step(bus, interrupt); !stepped) return std::unexpected(std::move(stepped.error()));
    }
    // A time-out comes as a synthetic error reply.
    if (const sd_bus_error* error = sd_bus_message_get_error(reply.message.get()))
        return std::unexpected(Error(fmt::format("{}: {}", error->name, error->message ? error->message : "")));
    return std::move(reply.message);
}

}  // namespace orveld
