/*
 * Keeps the Actions Ring's configuration and tracks whether it is closed, opening or shown,
 * driving a separate ring thread through a request queue. open locates the pointer, sends copies
 * of the ring and style with that position, marks the ring as opening and restarts the click
 * watchers. on_ring_event turns the thread's answers into state: Shown records the on-screen
 * square, while Pick and Dismiss close the ring and stop the watchers, and Pick also runs the
 * chosen action. on_click_elsewhere closes a shown ring when the pointer lies outside that square.
 * reconfigure only changes what the next open sends.
 */
#include "orveld/ring_handle.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "orvel_device/ops.h"
#include "orvel_log/log.h"
#include "orveld/execute.h"

namespace orveld {
namespace {

constexpr std::string_view kTarget = "orveld";
constexpr std::uint8_t kHoverWaveform = 4;
constexpr std::uint8_t kPickWaveform = 1;

// Calls the locator once and logs how long it took, in milliseconds at debug level, then passes
// its result on unchanged, including an empty one.
std::optional<GlobalCursor> timed_locate(const LocatePointer& locate) {
    const auto start = std::chrono::steady_clock::now();
    auto position = locate();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    ORVEL_DEBUG(kTarget, "located the pointer", orvel_log::field("elapsed", fmt::format("{:.3f}ms", elapsed.count())));
    return position;
}

}  // namespace

std::string RingState::to_string() const {
    switch (kind_) {
        case Kind::Closed: return "Closed";
        case Kind::Opening: return "Opening";
        case Kind::Shown: return fmt::format("Shown {{ x: {}, y: {}, size: {} }}", square_.x, square_.y, square_.size);
    }
    // Reached only if kind_ holds a value outside the three enumerators.
    return "?";
}

// Makes a fresh click queue: its sender goes to each set of watchers, and its receiver is kept in
// clicks_.
RingHandle::RingHandle(ring::RequestSender requests, orvel_core::Style style, LocatePointer locate, WatchClicks watch,
                       ring::EventReceiver events, orvel_core::Ring ring, std::uint16_t size)
    : RingHandle(std::move(requests), std::move(style), std::move(locate), std::move(watch), std::move(events),
                 std::move(ring), size, hidpp::sync::make_queue<ClickElsewhere>()) {}

RingHandle::RingHandle(ring::RequestSender requests, orvel_core::Style style, LocatePointer locate, WatchClicks watch,
                       ring::EventReceiver events, orvel_core::Ring ring, std::uint16_t size,
                       std::pair<ClickSender, ClickReceiver> clicks)
    : requests_(std::move(requests)),
      style_(std::move(style)),
      locate_(std::move(locate)),
      watch_(std::move(watch)),
      events_(std::move(events)),
      clicks_sender_(std::move(clicks.first)),
      clicks_(std::move(clicks.second)),
      ring_(std::move(ring)),
      size_(size) {}

// A missing locator, an unreported pointer and an empty ring each return before anything is sent,
// so the state and the watchers stay as they were.
void RingHandle::open() {
    if (!locate_) {
        ORVEL_WARN(kTarget, "no pointer source; the Actions Ring cannot be placed");
        return;
    }
    const auto position = timed_locate(locate_);
    if (!position) {
        ORVEL_WARN(kTarget, "KWin did not report the pointer; not opening the ring");
        return;
    }
    if (ring_.empty()) {
        ORVEL_WARN(kTarget, "the Actions Ring is empty; nothing to show");
        return;
    }
    // The ring and style are copy-constructed into new heap objects, so a later reconfigure cannot
    // alter a request already queued.
    requests_.send(ring::Open{std::make_unique<orvel_core::Ring>(ring_), std::make_unique<orvel_core::Style>(style_),
                              size_, *position});
    // Stays Opening until the thread answers with Shown; until then on_click_elsewhere ignores
    // clicks.
    state_ = RingState::opening();
    // The old watchers go before the new ones start, so two never watch at once.
    stop_watching();
    // Without a watch_ callback nothing reports clicks, so only the ring thread's own events close
    // the ring.
    if (watch_) watchers_ = watch_(clicks_sender_);
}

// Sends Close even when the ring is already closed.
void RingHandle::close() {
    requests_.send(ring::Close{});
    state_ = RingState::closed();
    stop_watching();
}

void RingHandle::reconfigure(orvel_core::Ring ring, orvel_core::Style style, std::uint16_t size) {
    ring_ = std::move(ring);
    style_ = std::move(style);
    size_ = size;
}

// Hover gives haptic feedback only over a real slot. Pick closes the state and stops the watchers
// before the action runs; a picked slot with no entry still plays the pick waveform and then
// returns.
void on_ring_event(RingHandle& handle, const RingEvent& event, ActionContext& context, const orvel_device::Link& link) {
    if (const auto* hover = std::get_if<ring_event::Hover>(&event)) {
        if (hover->slot != kNoSlot) (void)orvel_device::ops::play_waveform(link, kHoverWaveform);
    } else if (const auto* pick = std::get_if<ring_event::Pick>(&event)) {
        handle.state_ = RingState::closed();
        handle.stop_watching();
        (void)orvel_device::ops::play_waveform(link, kPickWaveform);
        const auto entry = handle.ring_.find(static_cast<orvel_core::Slot>(pick->slot));
        if (entry == handle.ring_.end()) return;
        const orvel_core::Action action = entry->second.action;
        if (auto done = execute::execute(context, action, link); !done)
            ORVEL_WARN(kTarget, "the ring action failed", orvel_log::field("action", action.label()),
                       orvel_log::field("error", done.error()));
    } else if (std::holds_alternative<ring_event::Dismiss>(event)) {
        handle.state_ = RingState::closed();
        handle.stop_watching();
    } else if (const auto* shown = std::get_if<ring_event::Shown>(&event)) {
        // The square recorded here is what on_click_elsewhere tests against.
        handle.state_ = RingState::shown(*shown);
    }
}

void on_click_elsewhere(RingHandle& handle) {
    // Any state other than Shown, Opening included, ignores the click.
    if (handle.state_.kind() != RingState::Kind::Shown || !handle.locate_) return;
    const ring_event::Shown square = handle.state_.square();
    const auto position = timed_locate(handle.locate_);
    if (!position) {
        ORVEL_WARN(kTarget, "KWin did not report the pointer; leaving the ring up");
        return;
    }
    // Written so that a NaN anywhere counts as outside.
    const bool inside = square.x <= position->x && position->x < square.x + square.size && square.y <= position->y &&
                        position->y < square.y + square.size;
    if (inside) return;
    ORVEL_INFO(kTarget, "clicked outside the Actions Ring; closing it");
    handle.close();
}

}  // namespace orveld
