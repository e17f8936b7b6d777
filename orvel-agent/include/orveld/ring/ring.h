#pragma once
// The two messages between the daemon and the ring thread, and the pointer position they
// carry. Requests travel on a queue whose eventfd wakes the ring's poll loop; events travel
// back on a queue that the daemon's event loop watches.
#include <cstdint>
#include <memory>
#include <variant>

#include "hidpp/sync.h"
#include "orvel_core/ring/style.h"

namespace orveld {

// The pointer in the compositor's global logical coordinates.
struct GlobalCursor {
    double x = 0;
    double y = 0;
    bool operator==(const GlobalCursor&) const = default;
};

// Slot byte meaning "no slot".
inline constexpr std::uint8_t kNoSlot = 255;

namespace ring_event {
struct Hover {
    std::uint8_t slot = kNoSlot;  // 0 to 7, or kNoSlot
    bool operator==(const Hover&) const = default;
};
// The ring thread has already closed the ring.
struct Pick {
    std::uint8_t slot = 0;
    bool operator==(const Pick&) const = default;
};
struct Dismiss {
    bool operator==(const Dismiss&) const = default;
};
// The ring square's top-left corner and side, global logical coordinates.
struct Shown {
    double x = 0;
    double y = 0;
    double size = 0;
    bool operator==(const Shown&) const = default;
};
}  // namespace ring_event

using RingEvent = std::variant<ring_event::Hover, ring_event::Pick, ring_event::Dismiss, ring_event::Shown>;

namespace ring {

// Show a ring of `size` logical points centred on `cursor`. The slot map and the style travel
// behind owning pointers and move into the shown ring.
struct Open {
    std::unique_ptr<orvel_core::Ring> ring;
    std::unique_ptr<orvel_core::Style> style;
    std::uint16_t size = 360;
    GlobalCursor cursor;
};
// Hide the ring if one is shown.
struct Close {};

using Request = std::variant<Open, Close>;

using RequestSender = hidpp::sync::Sender<Request>;
using RequestReceiver = hidpp::sync::Receiver<Request>;
using EventSender = hidpp::sync::Sender<RingEvent>;
using EventReceiver = hidpp::sync::Receiver<RingEvent>;

}  // namespace ring
}  // namespace orveld
