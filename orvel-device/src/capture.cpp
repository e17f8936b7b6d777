#include "orvel_device/capture.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "orvel_core/gesture.h"
#include "orvel_device/ops.h"
#include "orvel_log/log.h"

namespace orvel_device {
namespace {

using hidpp::sync::Receiver;
using hidpp::sync::Sender;
using orvel_core::Control;
using orvel_core::Gesture;
using orvel_core::GestureTracker;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

constexpr std::string_view kTarget = "orvel_device::capture";

// Signals go to the threads that wait for them, never to a worker.
void block_signals() {
    sigset_t all;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

// What the buttons thread keeps between notifications.
//
// The tracker runs while exactly one diverted control is held: each new list of held controls
// restarts it, with a start when one control is held alone, idle otherwise. It decides a swipe
// at most once per start.
class Buttons {
public:
    explicit Buttons(Clock clock) : clock_(std::move(clock)) {}

    // The events this notification yields, in the order they are to be pushed.
    std::vector<CaptureEvent> take(const hidpp::ReprogControlsEvent& notification) {
        const auto now = clock_();
        std::vector<CaptureEvent> events;
        std::visit(
            [&](const auto& event) {
                using Event = std::decay_t<decltype(event)>;
                if constexpr (std::is_same_v<Event, hidpp::ReprogControlsEvent::DivertedButtons>)
                    held_changed(event, now, events);
                else if constexpr (std::is_same_v<Event, hidpp::ReprogControlsEvent::DivertedRawMouseXy>)
                    moved(event, now, events);
                else
                    ORVEL_DEBUG(kTarget, "unexpected 0x1b04 event",
                                orvel_log::Field{"other", hidpp::to_string(notification)});
            },
            notification.event);
        return events;
    }

private:
    void held_changed(const hidpp::ReprogControlsEvent::DivertedButtons& buttons, GestureTracker::Instant now,
                      std::vector<CaptureEvent>& events) {
        std::vector<Control> held;
        for (const auto id : buttons.controls)
            if (const auto control = ops::control_of(id)) held.push_back(*control);

        const Gesture gesture = tracker_.start() && tracker_.decided() ? *tracker_.decided() : Gesture::Tap;
        const auto in = [](const std::vector<Control>& list, Control control) {
            return std::find(list.begin(), list.end(), control) != list.end();
        };
        for (const Control control : held_)
            if (!in(held, control)) events.push_back(CaptureEvent::released(control, gesture));
        for (const Control control : held)
            if (!in(held_, control)) events.push_back(CaptureEvent::pressed(control));

        held_ = std::move(held);
        // The haptic panel's first movement report is the press itself, not a swipe.
        tracker_ = held_.size() == 1 ? GestureTracker(now, held_[0] == Control::HapticPanel) : GestureTracker();
    }

    void moved(const hidpp::ReprogControlsEvent::DivertedRawMouseXy& movement, GestureTracker::Instant now,
               std::vector<CaptureEvent>& events) {
        if (held_.size() != 1 || tracker_.idle()) return;
        if (const auto gesture = tracker_.feed(movement.dx, movement.dy, now))
            events.push_back(CaptureEvent::swipe(held_[0], *gesture));
    }

    Clock clock_;
    std::vector<Control> held_;
    GestureTracker tracker_;
};

// Each forwarding thread ends when its subscription ends, when the capture's queue has no
// receiver left, or when it is stopped. It holds its feature object, which keeps the
// subscription open.
void forward_buttons(std::stop_token stop, [[maybe_unused]] std::shared_ptr<hidpp::ReprogControls5> feature,
                     Receiver<hidpp::ReprogControlsEvent> notifications, Sender<CaptureEvent> out, Clock clock) {
    block_signals();
    Buttons buttons(std::move(clock));
    while (const auto notification = notifications.pop(stop))
        for (const CaptureEvent event : buttons.take(*notification))
            if (!out.send(event)) return;
}

void forward_thumbwheel(std::stop_token stop, [[maybe_unused]] std::shared_ptr<hidpp::Thumbwheel> feature,
                        Receiver<hidpp::ThumbwheelEvent> notifications, Sender<CaptureEvent> out) {
    block_signals();
    bool touched = false;
    while (const auto notification = notifications.pop(stop)) {
        if (notification->touch != touched) {
            touched = notification->touch;
            if (!out.send(CaptureEvent::thumb_touched(touched))) return;
        }
        if (notification->rotation != 0 && !out.send(CaptureEvent::thumb_rotated(notification->rotation))) return;
    }
}

void forward_wheel(std::stop_token stop, [[maybe_unused]] std::shared_ptr<hidpp::HiResWheel> feature,
                   Receiver<hidpp::HiResWheelEvent> notifications, Sender<CaptureEvent> out) {
    block_signals();
    while (const auto notification = notifications.pop(stop)) {
        // Ratchet switches and still wheels say nothing to scroll by.
        const auto* movement = std::get_if<hidpp::HiResWheelEvent::WheelMovement>(&notification->event);
        if (!movement || movement->delta == 0) continue;
        if (!out.send(CaptureEvent::wheel(movement->delta))) return;
    }
}

void stop_and_join(std::jthread& thread) {
    if (!thread.joinable()) return;
    thread.request_stop();
    thread.join();
}

}  // namespace

std::string CaptureEvent::debug() const {
    const auto number = [](auto value) { return static_cast<unsigned>(value); };
    switch (kind()) {
        case Kind::Pressed: return fmt::format("Pressed({})", number(control()));
        case Kind::Swipe: return fmt::format("Swipe({}, {})", number(control()), number(gesture()));
        case Kind::Released: return fmt::format("Released({}, {})", number(control()), number(gesture()));
        case Kind::ThumbRotated: return fmt::format("ThumbRotated({})", amount());
        case Kind::ThumbTouched: return fmt::format("ThumbTouched({})", touched());
        case Kind::Wheel: return fmt::format("Wheel({})", amount());
    }
    return fmt::format("CaptureEvent({:#x})", word_);
}

namespace capture {

std::expected<Capture, DeviceError> start(const Link& link, CaptureOptions options) {
    auto controls = link.require<hidpp::ReprogControls5>();
    if (!controls) return std::unexpected(std::move(controls.error()));
    auto button_notifications = (*controls)->subscribe();

    auto [sender, receiver] = hidpp::sync::make_queue<CaptureEvent>();
    Capture capture(std::move(receiver));
    // Without a thumb wheel or a high-resolution wheel there is simply nothing of theirs to forward.
    if (auto thumbwheel = link.require<hidpp::Thumbwheel>()) {
        auto notifications = (*thumbwheel)->subscribe();
        capture.thumbwheel_ = hidpp::sync::spawn(forward_thumbwheel, std::move(*thumbwheel), std::move(notifications), sender);
    }
    if (auto wheel = link.require<hidpp::HiResWheel>()) {
        auto notifications = (*wheel)->subscribe();
        capture.wheel_ = hidpp::sync::spawn(forward_wheel, std::move(*wheel), std::move(notifications), sender);
    }
    capture.buttons_ = hidpp::sync::spawn(forward_buttons, std::move(*controls), std::move(button_notifications),
                                    std::move(sender), std::move(options.clock));
    return capture;
}

}  // namespace capture

Capture::~Capture() {
    // Closing the queue first makes every later push fail, so no thread blocks on it.
    events_.reset();
    stop_and_join(buttons_);
    stop_and_join(thumbwheel_);
    stop_and_join(wheel_);
}

std::optional<CaptureEvent> Capture::next(std::stop_token stop) {
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return events_->pop(std::move(stop));
}

std::optional<CaptureEvent> Capture::try_next() {
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return events_->try_pop();
}

bool Capture::ended() {
    if (peeked_ || !events_->closed()) return false;
    // Every sender is gone; whatever is still queued comes first.
    peeked_ = events_->try_pop();
    return !peeked_;
}

int Capture::fd() {
    return events_->fd();
}

}  // namespace orvel_device
