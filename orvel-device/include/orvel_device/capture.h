#pragma once
// The capture: turns the notifications of a found mouse into one stream of CaptureEvents for
// the daemon's event loop: presses, swipes and releases of the diverted controls, thumb-wheel
// touches and rotation, wheel movement, and the moments the mouse lets go of all it held.
//
// capture::start registers one forwarding per notification source (buttons always; thumb
// wheel and wheel when the mouse has them; the mouse's reconnection broadcasts and, behind a
// Bolt receiver, the receiver's word that the link is lost) with the mouse's channel. They run on the
// channel's reader thread, right where it decodes the report, and push into one unbounded
// queue that the Capture receives from: the receiver's wake-up is the only hand-off after the
// read. Pushes never wait, so a forwarding never holds the reader up. The Capture holds the
// feature objects, so the forwardings stay registered while it lives, even after the Link is
// gone; the stream ends only once every forwarding has ended. Which controls are diverted is
// set elsewhere (ops::set_diversion); the capture only listens.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "hidpp/sync.h"
#include "orvel_core/bindings.h"
#include "orvel_core/gesture_kind.h"
#include "orvel_device/error.h"
#include "orvel_device/link.h"

namespace orvel_device {

// One event, a 32-bit word: the kind in the low byte; a control (or, for a touch, the touch
// flag) in byte 1; a gesture in byte 2; or a signed 16-bit amount in the high half.
class CaptureEvent {
public:
    // In this order; the numbers are fixed.
    enum class Kind : std::uint8_t { Pressed, Swipe, Released, ThumbRotated, ThumbTouched, Wheel, Forgotten };

    static constexpr CaptureEvent pressed(orvel_core::Control control) noexcept {
        return CaptureEvent(Kind::Pressed, static_cast<std::uint8_t>(control), 0);
    }
    // `gesture` is a direction (up to right).
    static constexpr CaptureEvent swipe(orvel_core::Control control, orvel_core::Gesture gesture) noexcept {
        return CaptureEvent(Kind::Swipe, static_cast<std::uint8_t>(control), static_cast<std::uint8_t>(gesture));
    }
    // `gesture` is the direction decided while the control was held alone, or tap.
    static constexpr CaptureEvent released(orvel_core::Control control, orvel_core::Gesture gesture) noexcept {
        return CaptureEvent(Kind::Released, static_cast<std::uint8_t>(control), static_cast<std::uint8_t>(gesture));
    }
    static constexpr CaptureEvent thumb_rotated(std::int16_t amount) noexcept {
        return CaptureEvent(Kind::ThumbRotated, amount);
    }
    static constexpr CaptureEvent thumb_touched(bool touched) noexcept {
        return CaptureEvent(Kind::ThumbTouched, touched ? 1 : 0, 0);
    }
    // In the wheel's high-resolution units.
    static constexpr CaptureEvent wheel(std::int16_t amount) noexcept { return CaptureEvent(Kind::Wheel, amount); }
    // The mouse holds nothing any more (its link was lost, or it is back from sleep: `woke`): no
    // release comes for what it held before, and what it reports after are new presses and touches.
    static constexpr CaptureEvent forgotten(bool woke) noexcept { return CaptureEvent(Kind::Forgotten, woke ? 1 : 0, 0); }

    constexpr Kind kind() const noexcept { return static_cast<Kind>(word_ & 0xFF); }
    // Pressed, Swipe, Released.
    constexpr orvel_core::Control control() const noexcept {
        return static_cast<orvel_core::Control>(word_ >> 8 & 0xFF);
    }
    // Swipe, Released.
    constexpr orvel_core::Gesture gesture() const noexcept {
        return static_cast<orvel_core::Gesture>(word_ >> 16 & 0xFF);
    }
    // ThumbTouched.
    constexpr bool touched() const noexcept { return (word_ >> 8 & 0xFF) != 0; }
    // Forgotten: the mouse's own broadcast that it is back, which its reconnection watch sees too.
    constexpr bool woke() const noexcept { return (word_ >> 8 & 0xFF) != 0; }
    // ThumbRotated, Wheel.
    constexpr std::int16_t amount() const noexcept { return static_cast<std::int16_t>(word_ >> 16); }

    constexpr std::uint32_t word() const noexcept { return word_; }

    // "Pressed(1)", "Swipe(3, 0)", "Released(1, 4)", "ThumbRotated(-3)", "ThumbTouched(true)",
    // "Wheel(120)", "Forgotten(link)", "Forgotten(wake)": for test output and traces.
    std::string debug() const;

    constexpr bool operator==(const CaptureEvent&) const noexcept = default;

private:
    constexpr CaptureEvent(Kind kind, std::uint8_t byte1, std::uint8_t byte2) noexcept
        : word_(static_cast<std::uint32_t>(kind) | std::uint32_t{byte1} << 8 | std::uint32_t{byte2} << 16) {}
    constexpr CaptureEvent(Kind kind, std::int16_t amount) noexcept
        : word_(static_cast<std::uint32_t>(kind) | std::uint32_t{static_cast<std::uint16_t>(amount)} << 16) {}

    std::uint32_t word_;
};

struct CaptureOptions {
    // Read on the channel's reader thread as each controls notification is taken, for the swipe
    // classifier; it must not block.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
};

class Capture;

namespace capture {

// Fails with Unsupported 0x1b04, having registered nothing, when the mouse lacks
// ReprogControls5; a missing Thumbwheel or HiResWheel only leaves its forwarding out.
std::expected<Capture, DeviceError> start(const Link& link, CaptureOptions options = {});

}  // namespace capture

class Capture {
public:
    Capture(Capture&&) noexcept;
    Capture& operator=(Capture&&) = delete;
    // Closes the queue first (queued events are never delivered), then unregisters the
    // buttons, thumb-wheel and wheel forwardings, in that order, each once a delivery in
    // progress on the reader thread has returned: none runs after this returns.
    ~Capture();

    // Blocks until the next event (returned), the end of the stream, or `stop` (both: nothing).
    std::optional<CaptureEvent> next(std::stop_token stop = {});
    // The next event if one is queued.
    std::optional<CaptureEvent> try_next();
    // True once no event will ever come: every forwarding has ended and none is queued.
    bool ended();
    // Readable while an event is queued or the stream has ended, for poll loops.
    int fd();

private:
    friend std::expected<Capture, DeviceError> capture::start(const Link& link, CaptureOptions options);
    struct Forwardings;
    Capture(hidpp::sync::Receiver<CaptureEvent> events, std::unique_ptr<Forwardings> forwardings) noexcept;

    std::optional<hidpp::sync::Receiver<CaptureEvent>> events_;
    // Taken out of the queue by ended() while looking for the end.
    std::optional<CaptureEvent> peeked_;
    std::unique_ptr<Forwardings> forwardings_;
};

}  // namespace orvel_device
