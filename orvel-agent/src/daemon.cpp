#include "orveld/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "orvel_core/paths.h"
#include "orvel_device/discover.h"
#include "orvel_device/ops.h"
#include "orvel_device/thumbwheel.h"
#include "orvel_inject/keymap.h"
#include "orvel_log/log.h"
#include "orveld/clicks.h"
#include "orveld/desktop.h"
#include "orveld/execute.h"
#include "orveld/lock.h"
#include "orveld/ring/client.h"
#include "orveld/ring/cursor.h"

namespace orveld {
namespace {

constexpr std::string_view kTarget = "orveld";
constexpr std::uint8_t kDemonstrationWaveform = 4;

using orvel_core::Action;
using orvel_core::ActionKind;
using orvel_core::Control;
using orvel_core::Gesture;
using orvel_device::CaptureEvent;
using orvel_device::Link;

bool is_direction(Gesture gesture) { return gesture != Gesture::Tap; }

bool has_direction(const orvel_core::GestureMap& gestures) {
    return std::ranges::any_of(gestures, [](const auto& entry) { return is_direction(entry.first); });
}

const Action* bound(const orvel_core::Bindings& bindings, Control control, Gesture gesture) {
    const auto entry = bindings.find(control);
    if (entry == bindings.end()) return nullptr;
    const auto action = entry->second.find(gesture);
    return action == entry->second.end() ? nullptr : &action->second;
}

bool valid_preset(const orvel_core::Device& device) { return device.dpi_preset < device.dpi_presets.size(); }

// The wheel behaviour is sent as configured, in ratchet mode, when these differ.
bool smartshift_changed(const orvel_core::Device& old, const orvel_core::Device& fresh) {
    return old.smartshift_threshold != fresh.smartshift_threshold || old.scroll_force != fresh.scroll_force;
}

// The mouse's channel, on which a handler's requests form one sequence: a lost reply costs its
// request, a silent mouse one time-out and a second, not one per request.
hidpp::Channel& channel(const Link& link) { return *link.device().channel(); }

// What a request not sent says, so that no warning claims that something went wrong on the way.
constexpr std::string_view kNotSent = "not sent, as the mouse stopped answering";

// How long the retry's ping waits: a silent mouse costs a pass of the loop this much.
constexpr auto kPingLimit = std::chrono::milliseconds(500);

// Replaces the context's copy of the settings; a new thumb-wheel mode drops the partial step.
void replace_device(ActionContext& context, orvel_core::Device device) {
    if (device.thumbwheel != context.device.thumbwheel) context.thumb_accumulator = 0;
    context.device = std::move(device);
}

void let_go(ActionContext& context, Control control, const orvel_core::Shortcut& chord) {
    if (auto up = context.input.press(chord, false); !up)
        ORVEL_WARN(kTarget, "could not end a held shortcut", orvel_log::field("control", display_name(control)),
                   orvel_log::field("error", up.error().message()));
}

void let_go_of_touch(ActionContext& context) {
    if (!context.touch_held) return;
    const orvel_core::Shortcut chord = *std::exchange(context.touch_held, std::nullopt);
    if (auto up = context.input.press(chord, false); !up)
        ORVEL_WARN(kTarget, "the thumb wheel's touch action failed", orvel_log::field("error", up.error().message()));
}

// Lets every chord that a control or the thumb holds go, so no key stays down. The mouse
// reports no release for them: it holds nothing any more, or the capture is gone.
void release_held(ActionContext& context) {
    for (const auto& [control, chord] : context.held) let_go(context, control, chord);
    context.held.clear();
    let_go_of_touch(context);
}

bool holds(const Action* action, const orvel_core::Shortcut& chord) {
    return action && action->kind() == ActionKind::HoldShortcut && action->chord() == chord;
}

// A chord stays down only while what pressed it can still report its release: the control
// still diverted and bound to that hold, the thumb wheel still diverted with that touch hold.
// The mouse says nothing of a control it no longer diverts.
void release_orphaned(ActionContext& context, const orvel_core::Bindings& diverted) {
    std::erase_if(context.held, [&](const auto& held) {
        if (holds(bound(diverted, held.first, Gesture::Tap), held.second)) return false;
        let_go(context, held.first, held.second);
        context.let_go_early.insert(held.first);
        return true;
    });
    if (context.touch_held && (context.device.thumbwheel == orvel_core::ThumbwheelMode::Scroll ||
                               !holds(context.thumbwheel_touch ? &*context.thumbwheel_touch : nullptr,
                                      *context.touch_held)))
        let_go_of_touch(context);
}

// After a divert that a reload or a retry made: a failure is the warning `failed`. True when it
// is to be sent again, as it failed for the mouse's silence.
bool divert_missed(const hidpp::Channel::Sequence& sequence, const Result<void>& diverted, unsigned unanswered_before,
                   std::string_view failed) {
    if (diverted) return false;
    ORVEL_WARN(kTarget, failed, orvel_log::field("error", diverted.error()));
    return sequence.unanswered() != unanswered_before || sequence.stalled();
}

// ---------------------------------------------------------------------------------------------
// The daemon's whole state while it runs, owned by the top-level task on the main thread.

class Daemon {
public:
    Daemon(Options options, ActionContext context, orvel_core::Bindings bindings, RingHandle ring, DaemonState state,
           notify::Notifier notifier, SignalInput interrupts)
        : options_(std::move(options)),
          context_(std::move(context)),
          bindings_(std::move(bindings)),
          ring_(std::move(ring)),
          state_(std::move(state)),
          notifier_(std::move(notifier)),
          interrupts_(std::move(interrupts)),
          interrupted_(interrupts_.fd()) {}

    Result<void> mouse_loop();

private:
    std::variant<Link, std::monostate, Error> find_mouse();
    Result<LoopExit> set_up(const Link& link);
    Result<LoopExit> event_loop(orvel_device::Capture& capture, const Link& link);

    void handle_capture(const Link& link, CaptureEvent event);
    void run_for_control(const Link& link, Control control, const Action& action);
    // Serves the capture's events up to its mark of the wake just taken.
    void catch_up_to_wake(orvel_device::Capture& capture, const Link& link);
    void on_reconnected(const Link& link);
    bool on_poll(const Link& link);  // false: the node is gone
    void on_hangup(const Link& link);
    void reload(const Link& link);
    // Sends what the mouse missed, once it answers again and the back-off allows.
    void resend_missed(const Link& link);

    Options options_;
    ActionContext context_;
    orvel_core::Bindings bindings_;
    RingHandle ring_;
    DaemonState state_;
    notify::Notifier notifier_;
    // Pending from whenever it came; the waits take it, and the steps of set-up look for it.
    SignalInput interrupts_;
    // Requested by the interrupt: the request in flight gives up at once. The hand-back runs
    // outside it, with its own time-outs.
    StopOnReadable interrupted_;
    std::minstd_rand random_{std::random_device{}()};
    // What the mouse missed because it did not answer: sent again on the poll tick once it
    // answers, and by a reload, a set-up or a reconnection, so the settings last applied never
    // claim more than the mouse has for long.
    Missed missed_;
    // Wakes taken from the reconnection watch, and the capture's marks of them served, since
    // set-up: both come of the same broadcast, read on the reader thread.
    std::uint64_t wakes_ = 0;
    std::uint64_t wakes_forgotten_ = 0;
};

Result<void> Daemon::mouse_loop() {
    for (;;) {
        auto found = find_mouse();
        if (auto* error = std::get_if<Error>(&found)) return std::unexpected(std::move(*error));
        if (std::holds_alternative<std::monostate>(found)) {
            state_.report.remove();
            return {};
        }
        Link& link = std::get<Link>(found);
        auto exit = set_up(link);
        state_.reconnect.reset();
        if (exit && *exit == LoopExit::Gone) {
            ORVEL_WARN(kTarget, "the mouse is gone; waiting for it to come back");
            release_held(context_);
            if (ring_.state().kind() != RingState::Kind::Closed) ring_.close();
            continue;  // the link goes with this pass
        }
        release_held(context_);
        hand_back(link, state_.device);
        state_.report.remove();
        if (!exit) return std::unexpected(std::move(exit.error()));
        return {};
    }
}

std::variant<Link, std::monostate, Error> Daemon::find_mouse() {
    bool reported = false;
    for (;;) {
        auto links = options_.scan();
        if (!links) return Error::from(links.error());
        if (interrupts_.pending()) return std::monostate{};  // came during the scan: nothing set up yet
        if (!links->empty()) {
            Link link = std::move(links->front());
            ORVEL_INFO(kTarget, "mouse found", orvel_log::field("link", link.route().debug()));
            return link;  // the others close as `links` goes
        }
        if (!reported) {
            ORVEL_INFO(kTarget, "no MX Master 4 found — is it on, and paired? Waiting for it");
            reported = true;
        }
        const auto deadline = std::chrono::steady_clock::now() + options_.search_interval;
        do {
            if (interrupts_.take()) return std::monostate{};
        } while (wait_readable(interrupts_.fd(), deadline));
    }
}

Result<LoopExit> Daemon::set_up(const Link& link) {
    // Each step is a sequence of its own: a reply lost in one costs that one request.
    const std::stop_token stop = interrupted_.token();
    missed_.clear();
    context_.chosen = {};
    context_.free_spin = false;
    wakes_ = wakes_forgotten_ = 0;
    {
        const hidpp::Channel::Sequence sequence(channel(link), stop);
        if (auto resolution = orvel_device::thumbwheel::resolution(link))
            context_.thumb_step = std::max<std::uint16_t>(*resolution / 12, 1);
        else
            context_.thumb_step = 10;
        context_.thumb_accumulator = 0;
        const std::uint8_t divisor = [&] {
            auto multiplier = orvel_device::ops::wheel_multiplier(link);
            return multiplier ? std::max<std::uint8_t>(*multiplier, 1) : std::uint8_t{15};
        }();
        // Movement counted in another mouse's units would come out as a burst of scrolling.
        if (divisor != context_.wheel_divisor)
            context_.wheel_total = context_.wheel_sent = context_.wheel_accumulator = 0;
        context_.wheel_divisor = divisor;
    }

    // An interrupt during set-up is taken between its steps, and ends a step that failed for
    // it: what was done is handed back.
    if (interrupts_.pending()) return LoopExit::Interrupted;
    {
        const hidpp::Channel::Sequence sequence(channel(link), stop);
        missed_.set_settings(apply(link, state_.device, nullptr));
    }
    replace_device(context_, state_.device);
    if (interrupts_.pending()) return LoopExit::Interrupted;

    auto capture = orvel_device::capture::start(link, options_.capture);
    if (!capture) {
        if (interrupts_.pending()) return LoopExit::Interrupted;
        return std::unexpected(Error::from(capture.error()).context(context::kStartingCapture));
    }
    {
        const hidpp::Channel::Sequence sequence(channel(link), stop);
        if (auto diverted = divert(link, bindings_); !diverted) {
            if (interrupts_.pending()) return LoopExit::Interrupted;
            return std::unexpected(std::move(diverted.error()));
        }
    }
    ORVEL_INFO(kTarget, "listening", orvel_log::field("controls", bindings_.size()));
    if (interrupts_.pending()) return LoopExit::Interrupted;

    {
        const hidpp::Channel::Sequence sequence(channel(link), stop);
        if (auto watcher = orvel_device::reconnect::watch(link))
            state_.reconnect.emplace(std::move(*watcher));
        else
            ORVEL_WARN(kTarget, "a reconnected mouse will not be set up again",
                       orvel_log::field("error", watcher.error().message()));
    }
    {
        const hidpp::Channel::Sequence sequence(channel(link), stop);
        report::refresh(state_.report, link, options_.hostname_file);
    }
    if (interrupts_.pending()) return LoopExit::Interrupted;
    missed_.attempted(Missed::Clock::now());
    return event_loop(*capture, link);
}

// ---------------------------------------------------------------------------------------------
// The event loop: ten inputs, one taken per pass, starting from a random one so that a busy
// input does not hold back the others.

enum class Input : std::uint8_t {
    Capture, Reconnect, Battery, Hangup, Poll, RingEvents, Clicks, Arrivals, PulseDue, Interrupt
};
constexpr std::size_t kInputs = 10;

Result<LoopExit> Daemon::event_loop(orvel_device::Capture& capture, const Link& link) {
    const notify::Attendance attended = notifier_.attend();
    for (;;) {
        SignalInput& interrupted = interrupts_;
        const auto due = notifier_.due();

        // What the winning input carries, taken while polling.
        std::optional<CaptureEvent> event;
        std::optional<RingEvent> ring_event;
        std::optional<notify::Arrival> arrival;
        bool capture_ended = false;
        bool ring_closed = false;

        std::array<bool, kInputs> done{};
        std::array<bool, kInputs> readable{};
        auto ready = [&](Input input) -> bool {
            switch (input) {
                case Input::Capture:
                    if ((event = capture.try_next())) return true;
                    return capture_ended = capture.ended();
                case Input::Reconnect: {
                    if (!state_.reconnect) return false;
                    const auto watch = state_.reconnect->try_next();
                    if (watch == orvel_device::ReconnectWatcher::Watch::Ended)
                        done[static_cast<std::size_t>(input)] = true;
                    return watch == orvel_device::ReconnectWatcher::Watch::Back;
                }
                case Input::Battery:
                    return (readable[static_cast<std::size_t>(input)] || state_.battery_interval.pending()) &&
                           state_.battery_interval.take();
                case Input::Hangup: return readable[static_cast<std::size_t>(input)] && state_.hangups.take();
                case Input::Poll:
                    return (readable[static_cast<std::size_t>(input)] || state_.poll_interval.pending()) &&
                           state_.poll_interval.take();
                case Input::RingEvents:
                    if ((ring_event = ring_.events().try_pop())) return true;
                    return ring_closed = ring_.events().closed();
                case Input::Clicks:
                    if (ring_.clicks().try_pop()) return true;
                    if (ring_.clicks().closed()) done[static_cast<std::size_t>(input)] = true;
                    return false;
                case Input::Arrivals:
                    if ((arrival = notifier_.next())) return true;
                    if (notifier_.ended()) done[static_cast<std::size_t>(input)] = true;
                    return false;
                case Input::PulseDue: return due && std::chrono::steady_clock::now() >= *due;
                case Input::Interrupt: return readable[static_cast<std::size_t>(input)] && interrupted.take();
            }
            return false;
        };

        // Queues are looked at directly; timers and signals only once poll says their
        // descriptor is readable, so an idle tick costs no reads that come back empty.
        std::optional<Input> winner;
        for (bool first = true; !winner; first = false) {
            std::array<pollfd, kInputs> fds;
            std::size_t watched = 0;
            std::array<int, kInputs> slot;
            slot.fill(-1);
            auto watch = [&](Input input, int fd) {
                const auto i = static_cast<std::size_t>(input);
                if (done[i]) return;
                slot[i] = static_cast<int>(watched);
                fds[watched++] = {fd, POLLIN, 0};
            };
            watch(Input::Capture, capture.fd());
            if (state_.reconnect) watch(Input::Reconnect, state_.reconnect->fd());
            watch(Input::Battery, state_.battery_interval.fd());
            watch(Input::Hangup, state_.hangups.fd());
            watch(Input::Poll, state_.poll_interval.fd());
            watch(Input::RingEvents, ring_.events().fd());
            watch(Input::Clicks, ring_.clicks().fd());
            watch(Input::Arrivals, notifier_.fd());
            watch(Input::Interrupt, interrupted.fd());
            int timeout = 0;
            if (!first) {
                timeout = -1;
                if (due) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
                    timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
                }
            }
            ::poll(fds.data(), watched, timeout);
            for (std::size_t i = 0; i < kInputs; ++i)
                readable[i] = slot[i] >= 0 && (fds[static_cast<std::size_t>(slot[i])].revents & (POLLIN | POLLHUP | POLLERR));

            // An interrupt goes first: behind a handler slowed by a silent mouse it waits one pass at most.
            if (ready(Input::Interrupt)) winner = Input::Interrupt;
            const std::size_t start = std::uniform_int_distribution<std::size_t>(0, kInputs - 1)(random_);
            for (std::size_t k = 0; k < kInputs && !winner; ++k) {
                const std::size_t i = (start + k) % kInputs;
                if (!done[i] && ready(static_cast<Input>(i))) winner = static_cast<Input>(i);
            }
        }

        const hidpp::Channel::Sequence sequence(channel(link), interrupted_.token());
        switch (*winner) {
            case Input::Capture:
                if (capture_ended) {
                    ORVEL_WARN(kTarget, "the mouse stopped reporting");
                    return LoopExit::Gone;
                }
                handle_capture(link, *event);
                break;
            case Input::Reconnect:
                catch_up_to_wake(capture, link);
                on_reconnected(link);
                break;
            case Input::Battery: report::refresh_battery(state_.report, link); break;
            case Input::Hangup: on_hangup(link); break;
            case Input::Poll:
                if (!on_poll(link)) return LoopExit::Gone;
                break;
            case Input::RingEvents:
                if (ring_closed) return LoopExit::Interrupted;
                on_ring_event(ring_, *ring_event, context_, link);
                break;
            case Input::Clicks: on_click_elsewhere(ring_); break;
            case Input::Arrivals:
                if (state_.report.status.note_notifier(arrival->app)) state_.report.write();
                notifier_.arrived(*arrival, link);
                break;
            case Input::PulseDue: notifier_.tick(link); break;
            case Input::Interrupt: return LoopExit::Interrupted;
        }
        // What an action set on the mouse since replaces what the mouse missed of it.
        missed_.chosen(std::exchange(context_.chosen, {}));
    }
}

// The mouse is back: what it held before goes up now, not once its set-up is over, which a
// slow or silent mouse makes long. The capture marked the wake in its stream, so the events
// before the mark are served first, in their order; a press after it stays queued and keeps
// its chord until its own release.
void Daemon::catch_up_to_wake(orvel_device::Capture& capture, const Link& link) {
    // The mark comes of the same report as the wake, on the reader thread: it is queued already
    // or about to be.
    constexpr auto kMarkWait = std::chrono::seconds(1);
    ++wakes_;
    const auto limit = std::chrono::steady_clock::now() + kMarkWait;
    while (wakes_forgotten_ < wakes_) {
        if (auto event = capture.try_next()) {
            handle_capture(link, *event);
            continue;
        }
        if (capture.ended() || !wait_readable(capture.fd(), limit)) return;
    }
}

void Daemon::on_reconnected(const Link& link) {
    ORVEL_INFO(kTarget, "the mouse is back; setting it up again");
    // A mouse back from sleep has forgotten everything: what it missed before is sent with the rest.
    missed_.clear();
    context_.chosen = {};
    context_.free_spin = false;
    const hidpp::Channel::Sequence sequence(channel(link));  // joins the handler's
    missed_.set_settings(apply(link, state_.device, nullptr));
    replace_device(context_, state_.device);
    const unsigned before = sequence.unanswered();
    if (auto diverted = divert(link, bindings_); !diverted) {
        ORVEL_WARN(kTarget, "could not divert the controls after the mouse came back",
                   orvel_log::field("error", diverted.error()));
        missed_.set_controls(false, sequence.unanswered() != before || sequence.stalled());
    }
    report::refresh(state_.report, link, options_.hostname_file);
    missed_.attempted(Missed::Clock::now());
}

bool Daemon::on_poll(const Link& link) {
    if (!link.is_connected()) return false;
    Modified now = modified_time(state_.config_path);
    if (now == state_.config_modified) {
        resend_missed(link);
        return true;
    }
    state_.config_modified = now;
    reload(link);
    return true;
}

void Daemon::resend_missed(const Link& link) {
    using Clock = Missed::Clock;
    if (!missed_.due(Clock::now())) return;
    const hidpp::Channel::Sequence sequence(channel(link));  // joins the handler's
    // A mouse still silent costs this pass the ping alone.
    if (!channel(link).ping(link.device().device_index(),
                            hidpp::Cancel{interrupted_.token(), Clock::now() + kPingLimit})) {
        missed_.unanswered(Clock::now());
        return;
    }
    ORVEL_INFO(kTarget, "the mouse answers again; sending what it missed");
    // Worked out from the settings as they are now, with what the user chose since: the
    // resolution at the preset cycle_dpi moved to, the wheel in the mode last toggled.
    const ApplySteps settings = missed_.settings();
    orvel_core::Device chosen = state_.device;
    chosen.dpi_preset = context_.device.dpi_preset;
    missed_.set_settings(settings.any() ? apply(link, chosen, &chosen, settings, context_.free_spin) : ApplySteps{});
    bool release = missed_.release();
    if (release) {
        const unsigned before = sequence.unanswered();
        if (auto released = orvel_device::ops::release_all(link); !released) {
            ORVEL_WARN(kTarget, "could not release the controls before reapplying",
                       orvel_log::field("error", released.error().message()));
            release = sequence.unanswered() != before;
        } else {
            release = false;
        }
    }
    // A release undoes the diversion: it is sent again with it.
    bool diversion = missed_.diversion();
    if (diversion && !release) {
        const unsigned before = sequence.unanswered();
        diversion = divert_missed(sequence, divert(link, bindings_), before, "could not divert the controls it missed");
    }
    missed_.set_controls(release, diversion);
    if (missed_.tried(Clock::now()))
        ORVEL_WARN(kTarget, "the mouse does not take what it missed; it is sent again at the next reload or wake",
                   orvel_log::field("missed", missed_.describe()));
}

void Daemon::on_hangup(const Link& link) {
    state_.config_modified = modified_time(state_.config_path);
    reload(link);
}

void Daemon::reload(const Link& link) {
    auto loaded = orvel_core::Config::load(state_.config_path);
    if (!loaded) {
        ORVEL_WARN(kTarget, "the configuration was not reloaded", orvel_log::field("error", loaded.error().message()));
        return;
    }
    orvel_core::Config& config = *loaded;
    ORVEL_INFO(kTarget, "configuration changed; applying it");
    const hidpp::Channel::Sequence sequence(channel(link));  // joins the handler's
    const orvel_core::Device& old = state_.device;
    const orvel_core::Device& fresh = config.device;
    // The preset that cycle_dpi moved survives unless the configured one changed.
    const bool preset_unchanged =
        (valid_preset(old) && valid_preset(fresh) &&
         old.dpi_presets[old.dpi_preset] == fresh.dpi_presets[fresh.dpi_preset]) ||
        (!valid_preset(old) && !valid_preset(fresh));
    const std::uint64_t current = context_.device.dpi_preset;
    const bool keeps_preset = preset_unchanged && current < fresh.dpi_presets.size();

    // What the mouse missed goes with the reload, even what the resend gave up on; a missed
    // resolution as the preset that survives, a missed wheel behaviour in the mode last toggled.
    missed_.reloading();
    const ApplySteps resend = missed_.settings();
    orvel_core::Device target = fresh;
    if (keeps_preset && resend[static_cast<std::size_t>(ApplyStep::Resolution)]) target.dpi_preset = current;
    const ApplySteps missed = apply(link, target, &old, resend, context_.free_spin);
    if (smartshift_changed(old, fresh)) context_.free_spin = false;

    context_.thumbwheel_touch = config.thumbwheel_touch;
    replace_device(context_, fresh);
    if (keeps_preset) context_.device.dpi_preset = current;

    if (fresh.haptic_intensity != 0 && fresh.haptic_intensity != old.haptic_intensity) {
        // Cut off by the ping that found the mouse silent, the request was never sent.
        const unsigned unsent = sequence.unsent();
        if (sequence.stalled())
            ORVEL_WARN(kTarget, "could not demonstrate the haptic strength", orvel_log::field("error", kNotSent));
        else if (auto played = orvel_device::ops::play_waveform(link, kDemonstrationWaveform); !played)
            ORVEL_WARN(kTarget, "could not demonstrate the haptic strength",
                       orvel_log::field("error", sequence.unsent() != unsent ? std::string(kNotSent)
                                                                              : played.error().message()));
    }
    state_.device = fresh;
    missed_.set_settings(missed);

    orvel_core::Bindings bindings = config.bindings_for(std::nullopt);
    if (bindings != bindings_ || missed_.diversion() || missed_.release()) {
        unsigned before = sequence.unanswered();
        bool release = false;
        if (sequence.stalled()) {
            ORVEL_WARN(kTarget, "could not release the controls before reapplying",
                       orvel_log::field("error", kNotSent));
            release = true;
        } else if (auto released = orvel_device::ops::release_all(link); !released) {
            ORVEL_WARN(kTarget, "could not release the controls before reapplying",
                       orvel_log::field("error", released.error().message()));
            release = sequence.unanswered() != before;
        }
        bindings_ = std::move(bindings);
        before = sequence.unanswered();
        std::vector<Control> confirmed;
        const auto diverted = divert(link, bindings_, &confirmed);
        const bool diversion = divert_missed(sequence, diverted, before, "could not divert the controls after reloading");
        if (!diverted) {
            // The controls the mouse confirmed report their releases; of the others it is not known.
            orvel_core::Bindings kept;
            for (const Control control : confirmed) kept.emplace(control, bindings_.at(control));
            release_orphaned(context_, kept);
        }
        missed_.set_controls(release, diversion);
    }
    release_orphaned(context_, bindings_);
    ring_.reconfigure(std::move(config.ring), std::move(config.ring_style), config.ring_size);
    notifier_.reconfigure(std::move(config.notifications), link);
    missed_.attempted(Missed::Clock::now());
}

// ---------------------------------------------------------------------------------------------
// Capture events.

void Daemon::run_for_control(const Link& link, Control control, const Action& action) {
    if (action.kind() == ActionKind::ShowActionsRing) {
        if (ring_.state().kind() == RingState::Kind::Closed)
            ring_.open();
        else
            ring_.close();
        return;
    }
    if (auto done = execute::execute(context_, action, link); !done)
        ORVEL_WARN(kTarget, "the action failed", orvel_log::field("control", display_name(control)),
                   orvel_log::field("action", action.label()), orvel_log::field("error", done.error()));
}

void Daemon::handle_capture(const Link& link, CaptureEvent event) {
    switch (event.kind()) {
        case CaptureEvent::Kind::Pressed: {
            const Control control = event.control();
            context_.let_go_early.erase(control);
            const auto entry = bindings_.find(control);
            if (entry == bindings_.end() || has_direction(entry->second)) return;
            const Action* tap = bound(bindings_, control, Gesture::Tap);
            if (!tap || tap->kind() != ActionKind::HoldShortcut) return;
            // A second press before a release would hold a second copy; let the first go.
            if (auto held = context_.held.find(control); held != context_.held.end()) {
                (void)context_.input.press(held->second, false);
                context_.held.erase(held);
            }
            if (auto down = context_.input.press(tap->chord(), true); !down) {
                ORVEL_WARN(kTarget, "the action failed", orvel_log::field("control", display_name(control)),
                           orvel_log::field("action", tap->label()),
                           orvel_log::field("error", Error::from(down.error())));
                return;
            }
            context_.held.emplace(control, tap->chord());
            return;
        }
        case CaptureEvent::Kind::Swipe: {
            if (const Action* action = bound(bindings_, event.control(), event.gesture()))
                run_for_control(link, event.control(), *action);
            return;
        }
        case CaptureEvent::Kind::Released: {
            const Control control = event.control();
            // The chord held since the press goes up as it went down, whatever the bindings say now.
            if (auto held = context_.held.find(control); held != context_.held.end()) {
                const orvel_core::Shortcut chord = held->second;
                context_.held.erase(held);
                let_go(context_, control, chord);
                return;
            }
            if (context_.let_go_early.erase(control) != 0) return;
            if (is_direction(event.gesture())) return;
            const Action* tap = bound(bindings_, control, Gesture::Tap);
            if (!tap) return;
            if (tap->kind() == ActionKind::HoldShortcut) {
                // A control that only holds had its chord let go already (a reload changed it).
                if (!has_direction(bindings_.at(control))) return;
                // Nothing went down with the press (the control also swipes): only the key-ups.
                let_go(context_, control, tap->chord());
                return;
            }
            run_for_control(link, control, *tap);
            return;
        }
        case CaptureEvent::Kind::ThumbRotated: {
            const auto pair = orvel_core::actions(context_.device.thumbwheel);
            if (!pair) return;
            std::int32_t value = event.amount();
            if (context_.device.invert_thumbwheel) value = -value;
            std::int32_t& accumulator = context_.thumb_accumulator;
            if (accumulator != 0 && value != 0 && (accumulator < 0) != (value < 0)) accumulator = 0;
            accumulator += value;
            const std::int32_t step = std::max<std::int32_t>(context_.thumb_step, 1);
            while (accumulator >= step) {
                accumulator -= step;
                if (auto done = execute::execute(context_, pair->first, link); !done) {
                    ORVEL_WARN(kTarget, "the thumb wheel's action failed", orvel_log::field("error", done.error()));
                    return;
                }
            }
            while (accumulator <= -step) {
                accumulator += step;
                if (auto done = execute::execute(context_, pair->second, link); !done) {
                    ORVEL_WARN(kTarget, "the thumb wheel's action failed", orvel_log::field("error", done.error()));
                    return;
                }
            }
            return;
        }
        case CaptureEvent::Kind::ThumbTouched: {
            // The chord held since the touch goes up whatever the touch action is now.
            if (!event.touched() && context_.touch_held) {
                let_go_of_touch(context_);
                return;
            }
            if (!context_.thumbwheel_touch) return;
            const Action& touch = *context_.thumbwheel_touch;
            if (event.touched()) {
                if (touch.kind() == ActionKind::HoldShortcut) {
                    // The wheel is handed back (a reload came after the touch): no release would follow.
                    if (context_.device.thumbwheel == orvel_core::ThumbwheelMode::Scroll) return;
                    if (context_.touch_held) {
                        (void)context_.input.press(*context_.touch_held, false);
                        context_.touch_held.reset();
                    }
                    if (auto down = context_.input.press(touch.chord(), true); !down) {
                        ORVEL_WARN(kTarget, "the thumb wheel's touch action failed",
                                   orvel_log::field("error", down.error().message()));
                        return;
                    }
                    context_.touch_held = touch.chord();
                    return;
                }
                if (auto done = execute::execute(context_, touch, link); !done)
                    ORVEL_WARN(kTarget, "the thumb wheel's touch action failed", orvel_log::field("error", done.error()));
                return;
            }
            return;
        }
        case CaptureEvent::Kind::Forgotten:
            // The mouse holds nothing any more (a lost link, a wake): no release comes for what
            // it held, and what it reports next are new presses.
            ORVEL_DEBUG(kTarget, "the mouse let go of what it held; letting its keys go");
            release_held(context_);
            if (event.woke()) ++wakes_forgotten_;
            return;
        case CaptureEvent::Kind::Wheel: {
            std::int64_t value = event.amount();
            if (context_.device.invert_scroll) value = -value;
            // The whole movement is kept, so what is sent never drifts from movement x 120 / divisor.
            const std::int64_t divisor = std::max<std::int64_t>(context_.wheel_divisor, 1);
            context_.wheel_total += value;
            const std::int64_t owed = context_.wheel_total * 120 / divisor;
            const std::int64_t n = owed - context_.wheel_sent;
            context_.wheel_accumulator = static_cast<std::int32_t>(context_.wheel_total * 120 - owed * divisor);
            if (n == 0) return;
            context_.wheel_sent = owed;
            if (auto scrolled = context_.input.scroll(static_cast<std::int32_t>(n), 0); !scrolled)
                ORVEL_WARN(kTarget, "could not pass the wheel on", orvel_log::field("error", scrolled.error().message()));
            return;
        }
    }
}

Result<orvel_inject::VirtualInput> system_virtual_input(int interrupt) {
    auto keymap = orvel_inject::Keymap::read(interrupt);
    if (!keymap) return std::unexpected(Error::from(keymap.error()).context(context::kReadingKeyboardLayout));
    ORVEL_INFO(kTarget, "keyboard layout read", orvel_log::field("keys", keymap->size()));
    auto input = orvel_inject::VirtualInput::create(std::move(*keymap));
    if (!input) return std::unexpected(Error::from(input.error()).context(context::kCreatingVirtualInput));
    return std::move(*input);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string_view to_string(LoopExit exit) { return exit == LoopExit::Interrupted ? "Interrupted" : "Gone"; }

std::string_view display_name(Control control) {
    switch (control) {
        case Control::Middle: return "Middle Click";
        case Control::Back: return "Back";
        case Control::Forward: return "Forward";
        case Control::GestureButton: return "Gesture Button";
        case Control::ModeShift: return "Wheel Mode Button";
        case Control::VirtualGesture: return "Virtual Gesture Button";
        case Control::HapticPanel: return "Haptic Panel";
    }
    return "?";
}

Modified modified_time(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return std::pair<std::int64_t, std::int64_t>{info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
}

ApplySteps apply(const Link& link, const orvel_core::Device& device, const orvel_core::Device* previous,
                 ApplySteps resend, bool free_spin) {
    namespace ops = orvel_device::ops;
    const hidpp::Channel::Sequence sequence(channel(link));
    ApplySteps unsent;
    std::size_t not_sent = 0;
    unsigned unsent_before_step = 0;
    // A request the mouse never saw (its sequence stopped as it was due) is counted with the
    // steps not sent, not warned of as a failure on the way.
    auto warn = [&](std::string_view message, const orvel_device::DeviceError& error) {
        if (sequence.unsent() != unsent_before_step) return;
        ORVEL_WARN(kTarget, message, orvel_log::field("error", error.message()));
    };
    // Runs a step when its setting exists and it changed or is to be sent again. One whose
    // requests went unanswered is not known to be in the mouse; once the mouse has stopped
    // answering the rest are not sent.
    auto step = [&](ApplyStep which, bool exists, bool changed, auto&& send) {
        const auto bit = static_cast<std::size_t>(which);
        if (!exists || (!changed && !resend[bit])) return;
        if (sequence.stalled()) {
            unsent.set(bit);
            ++not_sent;
            return;
        }
        const unsigned before = sequence.unanswered();
        unsent_before_step = sequence.unsent();
        send();
        if (sequence.unanswered() != before) unsent.set(bit);
        if (sequence.unsent() != unsent_before_step) ++not_sent;
    };

    const bool preset = valid_preset(device);
    step(ApplyStep::Resolution, preset,
         preset && (!previous || !valid_preset(*previous) ||
                    previous->dpi_presets[previous->dpi_preset] != device.dpi_presets[device.dpi_preset]),
         [&] {
             const std::uint16_t dpi = ops::round_dpi(device.dpi_presets[device.dpi_preset]);
             if (auto set = ops::set_dpi(link, dpi))
                 ORVEL_INFO(kTarget, "resolution applied", orvel_log::field("dpi", dpi));
             else
                 warn("could not set the resolution", set.error());
         });
    const bool smartshift = !previous || smartshift_changed(*previous, device);
    step(ApplyStep::SmartShift, true, smartshift, [&] {
        // Sent only again, it keeps the mode the user chose since; changed, it is ratchet.
        if (auto set = ops::set_smartshift(link, !smartshift && free_spin, device.smartshift_threshold.value_or(255),
                                           device.scroll_force.value_or(0));
            !set)
            warn("could not set the wheel behaviour", set.error());
    });
    step(ApplyStep::HapticIntensity, true, !previous || previous->haptic_intensity != device.haptic_intensity, [&] {
        if (auto set = ops::set_haptic_intensity(link, device.haptic_intensity); !set)
            warn("could not set the haptic intensity", set.error());
    });
    // A removed force sends nothing: the mouse keeps the one it has.
    step(ApplyStep::PanelForce, device.haptic_panel_force.has_value(),
         !previous || previous->haptic_panel_force != device.haptic_panel_force,
         [&] {
             if (auto set = ops::set_panel_force(link, 0, *device.haptic_panel_force); !set)
                 warn("could not set the haptic panel's press force", set.error());
         });
    step(ApplyStep::Name, true, previous ? previous->name != device.name : device.name.has_value(), [&] {
        std::optional<std::string_view> name;
        if (device.name) name = *device.name;
        if (auto set = ops::set_friendly_name(link, name); !set) warn("could not name the mouse", set.error());
    });
    step(ApplyStep::Wheel, true,
         !previous || previous->invert_scroll != device.invert_scroll || previous->smooth_scroll != device.smooth_scroll,
         [&] {
             if (auto set = ops::set_wheel_reporting(link, device.smooth_scroll); !set)
                 warn("could not set how the wheel reports", set.error());
             if (!device.smooth_scroll && !sequence.stalled()) {
                 if (auto set = ops::set_wheel_inverted(link, device.invert_scroll); !set)
                     warn("could not set the wheel direction", set.error());
             }
         });
    const bool diverts = device.thumbwheel != orvel_core::ThumbwheelMode::Scroll;
    step(ApplyStep::Thumbwheel, true,
         !previous || previous->invert_thumbwheel != device.invert_thumbwheel ||
             (previous->thumbwheel != orvel_core::ThumbwheelMode::Scroll) != diverts,
         [&] {
             if (auto set = ops::set_thumbwheel_reporting(link, diverts, device.invert_thumbwheel); !set)
                 warn("could not set up the thumb wheel", set.error());
         });
    if (not_sent > 0)
        ORVEL_WARN(kTarget, "the mouse stopped answering; the settings it missed go to it once it answers again",
                   orvel_log::field("settings", not_sent));
    return unsent;
}

Result<void> divert(const Link& link, const orvel_core::Bindings& bindings, std::vector<Control>* diverted) {
    using orvel_device::Diversion;
    const hidpp::Channel::Sequence sequence(channel(link));
    for (const auto& [control, gestures] : bindings) {
        if (gestures.empty()) continue;
        Diversion diversion = Diversion::Presses;
        const bool smartshift_tap = gestures.size() == 1 && gestures.begin()->first == Gesture::Tap &&
                                    gestures.begin()->second == Action(ActionKind::ToggleSmartShift);
        if (control == Control::ModeShift && smartshift_tap)
            diversion = Diversion::Native;
        else if (has_direction(gestures))
            diversion = Diversion::PressesAndMotion;
        if (sequence.stalled())
            return std::unexpected(Error(kNotSent).context(context::diverting(display_name(control))));
        const unsigned before = sequence.unanswered();
        auto set = orvel_device::ops::set_diversion(link, control, diversion);
        // A lost reply costs that request: asked again once the mouse answers the ping before it.
        if (!set && sequence.unanswered() != before && !sequence.stalled())
            set = orvel_device::ops::set_diversion(link, control, diversion);
        if (!set) return std::unexpected(Error::from(set.error()).context(context::diverting(display_name(control))));
        ORVEL_INFO(kTarget, "diverted", orvel_log::field("control", display_name(control)),
                   orvel_log::field("diversion", orvel_device::to_string(diversion)));
        if (diverted) diverted->push_back(control);
    }
    return {};
}

void hand_back(const Link& link, const orvel_core::Device& device) {
    // A sequence of its own, without the interrupt's stop: it has its own time-outs.
    const hidpp::Channel::Sequence sequence(channel(link));
    ORVEL_INFO(kTarget, "handing the controls back");
    auto step = [&](std::string_view failed, auto&& send) {
        if (sequence.stalled()) {
            ORVEL_WARN(kTarget, failed, orvel_log::field("error", kNotSent));
            return;
        }
        if (auto done = send(); !done) ORVEL_WARN(kTarget, failed, orvel_log::field("error", done.error().message()));
    };
    step("could not release the controls — the mouse's buttons may still be diverted",
         [&] { return orvel_device::ops::release_all(link); });
    step("could not hand the wheel back", [&] { return orvel_device::ops::set_wheel_reporting(link, false); });
    step("could not hand the thumb wheel back",
         [&] { return orvel_device::ops::set_thumbwheel_reporting(link, false, device.invert_thumbwheel); });
}

Options Options::system() {
    Options options;
    options.scan = [] { return orvel_device::discover::scan(); };
    options.virtual_input = system_virtual_input;
    options.desktop = desktop::connect;
    options.pointer_source = [](int interrupt) -> LocatePointer {
        auto source = ring::cursor::KwinCursor::create({.interrupt = interrupt});
        if (!source) return {};
        auto shared = std::make_shared<ring::cursor::KwinCursor>(std::move(*source));
        return [shared] { return shared->locate(); };
    };
    options.watch_clicks = [](ClickSender clicks) -> std::shared_ptr<void> {
        return std::make_shared<clicks::Watchers>(clicks::watch(std::move(clicks)));
    };
    options.notifier = [](const orvel_core::Notifications& settings) { return notify::Notifier::start(settings); };
    return options;
}

Result<void> run(ring::RequestSender requests, ring::EventReceiver events, SignalInput hangups,
                 SignalInput interrupts, Options options) {
    auto dir = orvel_core::paths::base_dir("XDG_CONFIG_HOME", ".config");
    if (!dir) return std::unexpected(Error(context::kLocatingConfiguration));
    const std::filesystem::path config_path = *dir / "config.toml";
    auto config = orvel_core::Config::load(config_path);
    if (!config) return std::unexpected(Error::from(config.error()).context(context::reading(config_path)));
    ORVEL_INFO(kTarget, "configuration loaded", orvel_log::field("path", config_path.string()));

    // An interrupt before the mouse loop ends the task once the step it came in is over (the
    // keymap read and the bus steps give up at once, rather than wait out a peer that never
    // answers): nothing is set up and nothing written yet.
    if (interrupts.pending()) return {};
    auto input = options.virtual_input(interrupts.fd());
    if (interrupts.pending()) return {};
    if (!input) return std::unexpected(std::move(input.error()));

    Bus bus;
    if (options.desktop) {
        if (auto connected = options.desktop(interrupts.fd()))
            bus = std::move(*connected);
        else if (!interrupts.pending())
            ORVEL_WARN(kTarget, "desktop actions will not run", orvel_log::field("error", connected.error()));
    }
    if (interrupts.pending()) return {};
    ActionContext context{std::move(*input), config->device, config->thumbwheel_touch, std::move(bus), 0, 0, 0, 0, 10, 15, {}, {}, {}, {}, false};

    LocatePointer locate;
    if (options.pointer_source) locate = options.pointer_source(interrupts.fd());
    if (interrupts.pending()) return {};
    if (!locate) ORVEL_WARN(kTarget, "no KWin scripting available — the Actions Ring will not open");

    orvel_core::Bindings bindings = config->bindings_for(std::nullopt);
    RingHandle ring(std::move(requests), config->ring_style, std::move(locate), options.watch_clicks, std::move(events),
                    config->ring, config->ring_size);
    Report report = Report::create();
    auto battery = IntervalTimer::start(options.battery_period);
    if (!battery) return std::unexpected(std::move(battery.error()));
    Modified modified = modified_time(config_path);
    auto poll = IntervalTimer::start(options.poll_period);
    if (!poll) return std::unexpected(std::move(poll.error()));
    DaemonState state{config_path,       config->device,    std::move(report), std::move(*battery),
                      std::move(*poll), modified,           std::move(hangups), std::nullopt};
    notify::Notifier notifier = options.notifier(config->notifications);

    Daemon daemon(std::move(options), std::move(context), std::move(bindings), std::move(ring), std::move(state),
                  std::move(notifier), std::move(interrupts));
    return daemon.mouse_loop();
}

namespace {

// A closed standard descriptor would be handed to the first file opened, and the log would
// write into it.
void open_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

}  // namespace

int main(Options options) {
    // Blocked before anything else, so that none of them ends the process by its default action
    // and every thread started later inherits the mask: they wait in the descriptors opened
    // below until the task can act on them.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signo : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&signals, signo);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    open_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    orvel_log::init_from_env();

    Result<void> result = [&]() -> Result<void> {
        auto hangups = SignalInput::listen({SIGHUP});
        if (!hangups) return std::unexpected(std::move(hangups.error()).context(context::kListeningForReload));
        // A session manager's SIGTERM is taken as a Ctrl-C, so neither leaves the controls diverted.
        auto interrupts = SignalInput::listen({SIGINT, SIGTERM});
        if (!interrupts) return std::unexpected(std::move(interrupts.error()).context(context::kWaitingForInterrupt));
        auto lock = Lock::claim();
        if (!lock) return std::unexpected(Error::from(lock.error()).context(context::kClaimingOwnership));

        auto [requests, request_receiver] = hidpp::sync::make_queue<ring::Request>();
        auto [event_sender, events] = hidpp::sync::make_queue<RingEvent>();
        std::thread ring_thread;
        try {
            const hidpp::sync::SignalsBlocked blocked;  // the ring thread starts with every signal blocked
            ring_thread = std::thread([receiver = std::move(request_receiver), sender = std::move(event_sender)]() mutable {
                ring::client::run(std::move(receiver), std::move(sender));
            });
            ::pthread_setname_np(ring_thread.native_handle(), "actions-ring");
        } catch (const std::system_error& e) {
            return std::unexpected(Error(e.what()).context(context::kStartingRingThread));
        }
        Result<void> ran =
            run(std::move(requests), std::move(events), std::move(*hangups), std::move(*interrupts), std::move(options));
        ring_thread.join();
        return ran;  // the lock goes here, removing its file
    }();
    return exit_status(result);
}

}  // namespace orveld
