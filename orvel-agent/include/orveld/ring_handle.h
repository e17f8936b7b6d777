#pragma once
// The daemon's side of the Actions Ring: its view of the ring, the requests it sends to the
// ring thread, the events and clicks it takes back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hidpp/sync.h"
#include "orvel_core/ring/style.h"
#include "orvel_device/link.h"
#include "orveld/context.h"
#include "orveld/ring/ring.h"

namespace orveld {

// A button press on some pointing device while the ring is up.
struct ClickElsewhere {};

using ClickSender = hidpp::sync::Sender<ClickElsewhere>;
using ClickReceiver = hidpp::sync::Receiver<ClickElsewhere>;

// Where the pointer is, asked of the desktop; nothing when no position came in time.
using LocatePointer = std::function<std::optional<GlobalCursor>()>;
// Starts watching for clicks; dropping what it returns stops the watching.
using WatchClicks = std::function<std::shared_ptr<void>(ClickSender)>;

//   Closed --open--> Opening --Shown--> Shown
//   any --close / Pick / Dismiss--> Closed;  any --Shown--> Shown
class RingState {
public:
    enum class Kind : std::uint8_t { Closed, Opening, Shown };
    static RingState closed() { return RingState(Kind::Closed, {}); }
    static RingState opening() { return RingState(Kind::Opening, {}); }
    static RingState shown(ring_event::Shown square) { return RingState(Kind::Shown, square); }

    Kind kind() const { return kind_; }
    // The placed square, while shown.
    const ring_event::Shown& square() const { return square_; }
    std::string to_string() const;
    bool operator==(const RingState&) const = default;

private:
    RingState(Kind kind, ring_event::Shown square) : kind_(kind), square_(square) {}
    Kind kind_;
    ring_event::Shown square_;
};

class RingHandle {
public:
    // `locate` empty: no pointer source.
    RingHandle(ring::RequestSender requests, orvel_core::Style style, LocatePointer locate, WatchClicks watch,
               ring::EventReceiver events, orvel_core::Ring ring, std::uint16_t size);

    // Asks where the pointer is and opens the ring around it.
    void open();
    // Asks the ring thread to close the ring; never waits.
    void close();

    const RingState& state() const { return state_; }
    ring::EventReceiver& events() { return events_; }
    ClickReceiver& clicks() { return clicks_; }

    // What a reload replaces.
    void reconfigure(orvel_core::Ring ring, orvel_core::Style style, std::uint16_t size);

    friend void on_ring_event(RingHandle& handle, const RingEvent& event, ActionContext& context,
                              const orvel_device::Link& link);
    friend void on_click_elsewhere(RingHandle& handle);

private:
    RingHandle(ring::RequestSender requests, orvel_core::Style style, LocatePointer locate, WatchClicks watch,
               ring::EventReceiver events, orvel_core::Ring ring, std::uint16_t size,
               std::pair<ClickSender, ClickReceiver> clicks);
    void stop_watching() { watchers_.reset(); }

    ring::RequestSender requests_;
    RingState state_ = RingState::closed();
    orvel_core::Style style_;
    LocatePointer locate_;
    WatchClicks watch_;
    std::shared_ptr<void> watchers_;
    ring::EventReceiver events_;
    ClickSender clicks_sender_;
    ClickReceiver clicks_;
    orvel_core::Ring ring_;
    std::uint16_t size_;
};

// The event loop's handlers of ring events and of clicks elsewhere.
void on_ring_event(RingHandle& handle, const RingEvent& event, ActionContext& context, const orvel_device::Link& link);
void on_click_elsewhere(RingHandle& handle);

}  // namespace orveld
