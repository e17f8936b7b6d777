#pragma once
// An owned sd-bus connection. Each thread that talks on the bus holds its own; none is the
// process-wide default bus.
#include <chrono>
#include <memory>

#include <systemd/sd-bus.h>

#include "orveld/error.h"

namespace orveld {

struct BusCloser {
    void operator()(sd_bus* bus) const noexcept {
        // A flush first waits for the connection to be ready, as long as the authentication
        // time-out: one that never got there has nothing worth the wait.
        if (bus && sd_bus_is_ready(bus) <= 0) sd_bus_close(bus);
        sd_bus_flush_close_unref(bus);
    }
};
using Bus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using BusSlot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Waits until `bus` has authenticated and been given its name, or `interrupt` (a descriptor
// that turns readable; -1 for none) comes first, which fails with "interrupted". sd-bus's own
// wait for readiness would hold the caller for its whole authentication time-out.
Result<void> await_ready(sd_bus* bus, int interrupt = -1);

// Sends `call` and waits for its reply, at most `timeout`, or until `interrupt` comes first
// ("interrupted"). An error reply fails with its name and message.
Result<BusMessage> call(sd_bus* bus, sd_bus_message* call, std::chrono::microseconds timeout, int interrupt = -1);

}  // namespace orveld
