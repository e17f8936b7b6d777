#include "orvel_device/capture.h"

#include <algorithm>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "hidpp/channel/observation.h"
#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/wireless_device_status.h"
#include "hidpp/receiver/bolt.h"
#include "orvel_core/gesture.h"
#include "orvel_device/ops.h"
#include "orvel_device/reconnect.h"
#include "orvel_log/log.h"

namespace orvel_device {
namespace {

using hidpp::sync::Sender;
using orvel_core::Control;
using orvel_core::Gesture;
using orvel_core::GestureTracker;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

constexpr std::string_view kTarget = "orvel_device::capture";

// What the buttons forwarding keeps between notifications.
//
// The tracker runs while exactly one diverted control is held: each new list of held controls
// restarts it, with a start when one control is held alone, idle otherwise. It decides a swipe
// at most once per start.
class Buttons {
public:
    explicit Buttons(Clock clock) : clock_(std::move(clock)) {}

    // The mouse lost what it held (its link was lost): nothing is held, nothing to decide.
    void forget() {
        held_.clear();
        tracker_ = GestureTracker();
    }

    // The events this notification yields, in the order they are to be pushed; valid until the
    // next call.
    std::span<const CaptureEvent> take(const hidpp::ReprogControlsEvent& notification) {
        const auto now = clock_();
        auto& events = events_;
        events.clear();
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
    // Reused, so a notification allocates nothing once the first few have been taken.
    std::vector<CaptureEvent> events_;
};

// One forwarding's way into the capture's queue. It ends when a push fails (the receiver is
// gone): it lets go of its sending end, and the stream ends once every forwarding has.
class Out {
public:
    explicit Out(Sender<CaptureEvent> sender) : sender_(std::move(sender)) {}

    bool push(CaptureEvent event) {
        if (!sender_) return false;
        if (sender_->send(event)) return true;
        sender_.reset();
        return false;
    }

private:
    std::optional<Sender<CaptureEvent>> sender_;
};

struct ButtonsForwarding {
    Out out;
    Buttons buttons;

    void operator()(const hidpp::ReprogControlsEvent& notification) {
        // Everything one report yields goes in back to back: the reader thread is the only one
        // pushing, and it takes the next report only after this.
        for (const CaptureEvent event : buttons.take(notification))
            if (!out.push(event)) return;
    }
};

struct ThumbwheelForwarding {
    Out out;
    bool touched = false;

    void operator()(const hidpp::ThumbwheelEvent& notification) {
        if (notification.touch != touched) {
            touched = notification.touch;
            if (!out.push(CaptureEvent::thumb_touched(touched))) return;
        }
        if (notification.rotation != 0) out.push(CaptureEvent::thumb_rotated(notification.rotation));
    }
};

struct WheelForwarding {
    Out out;

    void operator()(const hidpp::HiResWheelEvent& notification) {
        // Ratchet switches and still wheels say nothing to scroll by.
        const auto* movement = std::get_if<hidpp::HiResWheelEvent::WheelMovement>(&notification.event);
        if (movement && movement->delta != 0) out.push(CaptureEvent::wheel(movement->delta));
    }
};

// Runs `forwarding` on the channel's reader thread with every notification of `feature`,
// picked out and decoded as the feature's own observation does it. The forwarding is the
// caller's to keep until the registration is gone, which waits for a delivery in progress.
template <class F, class Forwarding>
hidpp::ObserverRegistration forward(const F& feature, Forwarding& forwarding) {
    const hidpp::Feature& handle = feature.handle();
    return hidpp::observe_notifications(handle.channel(), handle.device_index(), handle.feature_index(), &F::decode,
                                        [forwarding = &forwarding](const auto& notification) { (*forwarding)(notification); });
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
        case Kind::Forgotten: return woke() ? "Forgotten(wake)" : "Forgotten(link)";
    }
    return fmt::format("CaptureEvent({:#x})", word_);
}

// What a Capture runs: the features it holds (and with them the channel), the forwardings'
// state, and their registrations with the reader.
struct Capture::Forwardings {
    std::shared_ptr<hidpp::ReprogControls5> controls;
    std::shared_ptr<hidpp::Thumbwheel> thumbwheel_feature;
    std::shared_ptr<hidpp::HiResWheel> wheel_feature;
    std::optional<ButtonsForwarding> buttons;
    std::optional<ThumbwheelForwarding> thumbwheel;
    std::optional<WheelForwarding> wheel;
    // Declared last, so that they go before the state they point to in any case.
    hidpp::ObserverRegistration status_registration;
    hidpp::ObserverRegistration link_registration;
    hidpp::ObserverRegistration buttons_registration;
    hidpp::ObserverRegistration thumbwheel_registration;
    hidpp::ObserverRegistration wheel_registration;

    // Runs on the reader thread, in the stream's order: a press read after the mouse let go of
    // everything is a new press, and only what was held before goes. It is the buttons' news,
    // and goes in their way.
    void forget(bool woke) {
        buttons->buttons.forget();
        if (thumbwheel) thumbwheel->touched = false;
        buttons->out.push(CaptureEvent::forgotten(woke));
    }

    // After this no forwarding runs, and their state may go.
    void unregister() {
        status_registration = {};
        link_registration = {};
        buttons_registration = {};
        thumbwheel_registration = {};
        wheel_registration = {};
    }
};

namespace capture {

std::expected<Capture, DeviceError> start(const Link& link, CaptureOptions options) {
    auto controls = link.require<hidpp::ReprogControls5>();
    if (!controls) return std::unexpected(std::move(controls.error()));

    auto [sender, receiver] = hidpp::sync::make_queue<CaptureEvent>();
    auto run = std::make_unique<Capture::Forwardings>();
    run->controls = std::move(*controls);
    // Without a thumb wheel or a high-resolution wheel there is simply nothing of theirs to forward.
    if (auto thumbwheel = link.require<hidpp::Thumbwheel>()) {
        run->thumbwheel_feature = std::move(*thumbwheel);
        run->thumbwheel.emplace(ThumbwheelForwarding{Out(sender)});
        run->thumbwheel_registration = forward(*run->thumbwheel_feature, *run->thumbwheel);
    }
    if (auto wheel = link.require<hidpp::HiResWheel>()) {
        run->wheel_feature = std::move(*wheel);
        run->wheel.emplace(WheelForwarding{Out(sender)});
        run->wheel_registration = forward(*run->wheel_feature, *run->wheel);
    }
    run->buttons.emplace(ButtonsForwarding{Out(std::move(sender)), Buttons(std::move(options.clock))});
    run->buttons_registration = forward(*run->controls, *run->buttons);
    // What lets the mouse's held controls go is taken where their reports are, so that nothing
    // read before it is lost and nothing read after it is let go.
    Capture::Forwardings* forwardings = run.get();
    hidpp::Channel& channel = *link.device().channel();
    if (auto status = link.require<hidpp::WirelessDeviceStatus>()) {
        run->status_registration = hidpp::observe_notifications(
            channel, (*status)->device_index(), (*status)->feature_index(),
            &hidpp::WirelessDeviceStatus::decode,
            [forwardings](const hidpp::WirelessDeviceStatusBroadcast& broadcast) {
                if (reconnect::is_back(broadcast)) forwardings->forget(true);
            });
    }
    if (const auto* bolt = std::get_if<Route::Bolt>(&link.route().via)) {
        run->link_registration = channel.observe(
            [forwardings, slot = bolt->slot](const hidpp::Message& message, bool matched) {
                // Every report of the mouse passes here: only the receiver's word is decoded.
                if (matched || message.device_index() != slot ||
                    message.feature_index() != hidpp::receiver::bolt::kDeviceConnection)
                    return;
                const auto n = hidpp::receiver::bolt::decode_notification(message);
                const auto* connection = n ? std::get_if<hidpp::ReceiverNotification::DeviceConnection>(&n->notification)
                                           : nullptr;
                if (connection && !connection->link_established) forwardings->forget(false);
            });
    }
    return Capture(std::move(receiver), std::move(run));
}

}  // namespace capture

Capture::Capture(hidpp::sync::Receiver<CaptureEvent> events, std::unique_ptr<Forwardings> forwardings) noexcept
    : events_(std::move(events)), forwardings_(std::move(forwardings)) {}

Capture::Capture(Capture&&) noexcept = default;

Capture::~Capture() {
    // Closing the queue first makes every later push fail and discards what is queued.
    events_.reset();
    if (!forwardings_) return;  // moved from
    forwardings_->unregister();
    // The features go last, once nothing runs on the reader for us: the last share of the
    // channel, and with it the reader thread, may go with them.
    forwardings_.reset();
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
