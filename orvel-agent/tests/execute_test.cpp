/*
 * Tests orveld::execute with a simulated mouse and a recorded virtual input device. Executor
 * bundles a SimulatedMouse, a VirtualInput whose RecordingWriter copies every written input_event
 * into a shared Written log, and an ActionContext. run passes one Action through execute, and
 * requests() shows only the HID++ requests sent after identification. Key and scroll actions are
 * checked as batches closed by SYN_REPORT, mouse actions as requests and log records, desktop
 * actions without a bus as errors. Launch tests start a probe that reports over a FIFO on its
 * arguments, process group, streams, signal state, descriptors, start errors and reaping.
 */
#include "orveld/execute.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "orvel_log/log.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/simulated_mouse.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvel_core::Action;
using orvel_core::ActionKind;
using orvel_core::Shortcut;
using orvel_device::testing::SimulatedMouse;
using orvel_inject::InputEvent;
using orvel_inject::Keymap;
using orvel_inject::VirtualInput;
using orvel_testing::ScopedEnv;
using Batch = std::vector<InputEvent>;

// Build events in the form the expected batches list them: value 1 is a press, 0 a release.
InputEvent down(std::uint16_t key) { return {EV_KEY, key, 1}; }
InputEvent up(std::uint16_t key) { return {EV_KEY, key, 0}; }
InputEvent rel(std::uint16_t axis, std::int32_t value) { return {EV_REL, axis, value}; }

// What reached the virtual device, cut into the batches that SYN_REPORTs close; a write can be
// made to fail with an error instead.
struct Written {
    // Every event written, the SYN_REPORTs included, in write order.
    std::vector<InputEvent> events;
    // Each write pops the front entry and fails with it instead of recording, so pushing one errc
    // fails exactly the next write.
    std::deque<std::errc> failures;

    // Splits at each SYN_REPORT and drops the SYN itself: ctrl down, c down, c up, ctrl up, SYN
    // gives one batch of four. Events left after the last SYN fail the test.
    std::vector<Batch> batches() const {
        std::vector<Batch> out;
        Batch current;
        for (const auto& e : events) {
            if (e.type == EV_SYN && e.code == SYN_REPORT) {
                out.push_back(std::move(current));
                current.clear();
            } else {
                current.push_back(e);
            }
        }
        EXPECT_TRUE(current.empty()) << "a batch without its SYN_REPORT";
        return out;
    }
};

class RecordingWriter final : public orvel_inject::Writer {
public:
    explicit RecordingWriter(std::shared_ptr<Written> log) : log_(std::move(log)) {}
    // A queued failure consumes the whole write and records nothing. Otherwise the bytes are cut
    // into whole input_event structs, with memcpy instead of a cast so no alignment is assumed; a
    // trailing partial struct is skipped, yet the full size is reported as written.
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        if (!log_->failures.empty()) {
            const auto error = log_->failures.front();
            log_->failures.pop_front();
            return std::unexpected(std::make_error_code(error));
        }
        for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
            input_event ev;
            std::memcpy(&ev, bytes.data() + at, sizeof ev);
            log_->events.push_back({ev.type, ev.code, ev.value});
        }
        return bytes.size();
    }

private:
    std::shared_ptr<Written> log_;
};

// The full "us" layout, as a compositor hands it over.
Keymap us_layout() {
    // Compiles the us layout with libxkbcommon and hands its text to Keymap::from_text, the route
    // a compositor's keymap takes; the xkb objects and the string are freed before value(), which
    // throws if parsing failed.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    auto table = Keymap::from_text(text);
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return table.value();
}

// A layout with the key "a" alone: no "c", no media keys.
Keymap only_a() {
    // One keycode bound only to the keysym a, so looking up c or any media key finds nothing.
    return Keymap::from_text(
               "xkb_keymap {\n"
               "  xkb_keycodes \"test\" { <AC01> = 38; };\n"
               "  xkb_types \"test\" { include \"basic\" };\n"
               "  xkb_compat \"test\" { };\n"
               "  xkb_symbols \"test\" { key <AC01> { [ a ] }; };\n"
               "};\n")
        .value();
}

// value() throws on text that does not parse, failing the test.
Shortcut chord(const char* text) { return Shortcut::parse(text).value(); }

// The context with every field the executor does not use left at its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
orveld::ActionContext make_context(orvel_inject::VirtualInput input, orveld::Bus bus = {}) {
    return orveld::ActionContext{.input = std::move(input), .bus = std::move(bus)};
}
#pragma GCC diagnostic pop

// The executor with a simulated mouse and a recorded virtual device.
struct Executor {
    // Members start in declaration order: written first, so RecordingWriter gets the shared log;
    // then mouse, so identified reads its request count once identification is over; context last.
    explicit Executor(Keymap keymap = us_layout(), orvel_testing::MouseState state = orvel_testing::mx_master_4(),
                      hidpp::ChannelOptions options = {})
        : mouse(std::move(state), options),
          context(make_context(VirtualInput(std::move(keymap), std::make_unique<RecordingWriter>(written)))) {}

    orveld::Result<void> run(const Action& action) {
        return orveld::execute::execute(context, action, mouse.link());
    }

    // The requests the mouse received after identification.
    std::vector<hidpp::Message> requests() const {
        auto all = mouse.requests();
        // Drops the first identified entries, which the mouse received while being identified
        // during construction.
        return {all.begin() + static_cast<std::ptrdiff_t>(identified), all.end()};
    }

    std::shared_ptr<Written> written = std::make_shared<Written>();
    SimulatedMouse mouse;
    std::size_t identified = mouse.requests().size();
    orveld::ActionContext context;
};

// A fresh Executor per case keeps earlier writes out of the comparison. Each action writes at most
// one batch: chords press modifiers first and release them in reverse, and scrolls send the
// high-resolution value, 120 per step, before the one-step value. An empty Action writes nothing.
TEST(Execute, ActionsOnTheVirtualDeviceWriteOneBatchEach) {
    const Batch kNone{};
    struct Case {
        Action action;
        std::vector<Batch> expected;
    };
    const Case cases[] = {
        {Action(), {}},
        {Action(ActionKind::LeftClick), {{down(BTN_LEFT), up(BTN_LEFT)}}},
        {Action(ActionKind::RightClick), {{down(BTN_RIGHT), up(BTN_RIGHT)}}},
        {Action(ActionKind::MiddleClick), {{down(BTN_MIDDLE), up(BTN_MIDDLE)}}},
        {Action(ActionKind::MouseBack), {{down(275), up(275)}}},
        {Action(ActionKind::MouseForward), {{down(276), up(276)}}},
        {Action(ActionKind::Copy), {{down(KEY_LEFTCTRL), down(KEY_C), up(KEY_C), up(KEY_LEFTCTRL)}}},
        {Action(ActionKind::Paste), {{down(KEY_LEFTCTRL), down(KEY_V), up(KEY_V), up(KEY_LEFTCTRL)}}},
        {Action(ActionKind::Redo),
         {{down(KEY_LEFTCTRL), down(KEY_LEFTSHIFT), down(KEY_Z), up(KEY_Z), up(KEY_LEFTSHIFT), up(KEY_LEFTCTRL)}}},
        {Action(ActionKind::BrowserBack), {{down(KEY_LEFTALT), down(KEY_LEFT), up(KEY_LEFT), up(KEY_LEFTALT)}}},
        {Action(ActionKind::BrowserForward), {{down(KEY_LEFTALT), down(KEY_RIGHT), up(KEY_RIGHT), up(KEY_LEFTALT)}}},
        {Action(ActionKind::PrevTab),
         {{down(KEY_LEFTCTRL), down(KEY_LEFTSHIFT), down(KEY_TAB), up(KEY_TAB), up(KEY_LEFTSHIFT), up(KEY_LEFTCTRL)}}},
        {Action(ActionKind::ReloadPage), {{down(KEY_LEFTCTRL), down(KEY_R), up(KEY_R), up(KEY_LEFTCTRL)}}},
        {Action(ActionKind::PlayPause), {{down(KEY_PLAYPAUSE), up(KEY_PLAYPAUSE)}}},
        {Action(ActionKind::NextTrack), {{down(KEY_NEXTSONG), up(KEY_NEXTSONG)}}},
        {Action(ActionKind::PrevTrack), {{down(KEY_PREVIOUSSONG), up(KEY_PREVIOUSSONG)}}},
        {Action(ActionKind::VolumeUp), {{down(KEY_VOLUMEUP), up(KEY_VOLUMEUP)}}},
        {Action(ActionKind::VolumeDown), {{down(KEY_VOLUMEDOWN), up(KEY_VOLUMEDOWN)}}},
        {Action(ActionKind::MuteVolume), {{down(KEY_MUTE), up(KEY_MUTE)}}},
        {Action(ActionKind::ScrollUp), {{rel(REL_WHEEL_HI_RES, 120), rel(REL_WHEEL, 1)}}},
        {Action(ActionKind::ScrollDown), {{rel(REL_WHEEL_HI_RES, -120), rel(REL_WHEEL, -1)}}},
        {Action(ActionKind::ScrollLeft), {{rel(REL_HWHEEL_HI_RES, -120), rel(REL_HWHEEL, -1)}}},
        {Action(ActionKind::ScrollRight), {{rel(REL_HWHEEL_HI_RES, 120), rel(REL_HWHEEL, 1)}}},
        {Action(ActionKind::Shortcut, chord("meta+e")),
         {{down(KEY_LEFTMETA), down(KEY_E), up(KEY_E), up(KEY_LEFTMETA)}}},
        // Nothing would release a hold reached from a swipe or a ring slot, so it is tapped.
        {Action(ActionKind::HoldShortcut, chord("ctrl+alt+t")),
         {{down(KEY_LEFTCTRL), down(KEY_LEFTALT), down(KEY_T), up(KEY_T), up(KEY_LEFTALT), up(KEY_LEFTCTRL)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action.label());
        Executor executor;
        ASSERT_TRUE(executor.run(c.action)) << executor.run(c.action).error().alternate();
        EXPECT_EQ(executor.written->batches(), c.expected);
        // None of these actions sends anything to the mouse.
        EXPECT_TRUE(executor.requests().empty());
    }
}

// The layout has no c and no media keys. Built-in actions such as Copy and PlayPause log a warning
// naming the missing key and still succeed. Configured Shortcut and HoldShortcut chords fail with
// an error naming it. In neither case is any event written, not even a modifier.
TEST(Execute, MissingKeysWarnForBuiltInChordsAndFailForConfiguredOnes) {
    orvel_log::Capture log;
    Executor executor(only_a());

    struct Warned {
        Action action;
        const char* key;
    };
    for (const auto& [action, key] : {Warned{Action(ActionKind::Copy), "c"},
                                      Warned{Action(ActionKind::PlayPause), "xf86audioplay"}}) {
        log.clear();
        EXPECT_TRUE(executor.run(action)) << key;
        const auto warnings = log.with_message("the keyboard layout has no such key; skipping");
        ASSERT_EQ(warnings.size(), 1u) << key;
        EXPECT_EQ(warnings[0].level, orvel_log::Level::Warn);
        EXPECT_EQ(warnings[0].target, "orveld::execute");
        ASSERT_NE(warnings[0].find("key"), nullptr);
        EXPECT_EQ(*warnings[0].find("key"), key);
    }

    for (const auto kind : {ActionKind::Shortcut, ActionKind::HoldShortcut}) {
        const auto failed = executor.run(Action(kind, chord("ctrl+c")));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().alternate(), "the keyboard layout has no key for `c`");
    }
    EXPECT_TRUE(executor.written->events.empty());
}

// One queued io_error fails the action's single write. Keys, buttons, scrolls and configured
// chords all report the same fixed message, with the system error text as the only cause.
TEST(Execute, AFailedWriteIsAnErrorWithTheSystemErrorAsCause) {
    for (const auto& action : {Action(ActionKind::Copy), Action(ActionKind::LeftClick), Action(ActionKind::ScrollUp),
                               Action(ActionKind::Shortcut, chord("ctrl+a"))}) {
        Executor executor;
        executor.written->failures.push_back(std::errc::io_error);
        const auto failed = executor.run(action);
        ASSERT_FALSE(failed) << action.label();
        EXPECT_EQ(failed.error().message(), "could not write to the virtual input device");
        ASSERT_EQ(failed.error().causes().size(), 1u);
        EXPECT_EQ(failed.error().causes()[0], std::make_error_code(std::errc::io_error).message());
    }
}

// press with true holds the chord down as one batch; release_held writes the release batch for a
// HoldShortcut and writes nothing for other actions, which still return success, so exactly two
// batches result.
TEST(Execute, ReleaseHeldLetsGoOfAHeldChordOnly) {
    Executor executor;
    const Action hold(ActionKind::HoldShortcut, chord("ctrl+shift+x"));
    ASSERT_TRUE(executor.context.input.press(hold.chord(), true));
    ASSERT_TRUE(orveld::execute::release_held(executor.context.input, hold));
    for (const auto& other : {Action(ActionKind::Shortcut, chord("ctrl+shift+x")), Action(ActionKind::Copy), Action()})
        EXPECT_TRUE(orveld::execute::release_held(executor.context.input, other));
    const std::vector<Batch> expected{{down(KEY_LEFTCTRL), down(KEY_LEFTSHIFT), down(KEY_X)},
                                      {up(KEY_X), up(KEY_LEFTSHIFT), up(KEY_LEFTCTRL)}};
    EXPECT_EQ(executor.written->batches(), expected);
}

// The ring cannot be shown by the executor: it logs a warning with the action's label, touches
// neither device nor mouse, and still reports success.
TEST(Execute, ShowActionsRingOnlyWarns) {
    orvel_log::Capture log;
    Executor executor;
    EXPECT_TRUE(executor.run(Action(ActionKind::ShowActionsRing)));
    const auto warnings = log.with_message("this action cannot run from here");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, orvel_log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "orveld::execute");
    EXPECT_EQ(*warnings[0].find("action"), "Actions Ring");
    EXPECT_TRUE(executor.written->events.empty());
    EXPECT_TRUE(executor.requests().empty());
}

// make_context leaves the bus empty, so every desktop action fails before any call is made, and no
// event is written.
TEST(Execute, GlobalShortcutsWithoutASessionBusFail) {
    for (const auto kind : {ActionKind::PreviousDesktop, ActionKind::NextDesktop, ActionKind::ShowDesktop,
                            ActionKind::Overview, ActionKind::LockScreen, ActionKind::Screenshot,
                            ActionKind::CaptureRegion}) {
        Executor executor;
        const auto failed = executor.run(Action(kind));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().alternate(), "no session bus to ask the desktop with");
        EXPECT_TRUE(executor.written->events.empty());
    }
}

// Clamps to 200..8000, then rounds to the nearest multiple of 50 with exact halves going down: 225
// lies 25 from both 200 and 250 and gives 200, 226 gives 250, 1275 gives 1250. 0 and 100 clamp up
// to 200, and 9000 and 65535 clamp down to 8000.
TEST(SnapDpi, ClampsThenTakesTheNearestFiftyWithTiesGoingDown) {
    struct Case {
        std::uint16_t requested, sent;
    };
    for (const auto [requested, sent] : {Case{0, 200}, Case{100, 200}, Case{224, 200}, Case{225, 200},
                                         Case{226, 250}, Case{1225, 1200}, Case{1234, 1250}, Case{1275, 1250},
                                         Case{1600, 1600}, Case{7990, 8000}, Case{9000, 8000}, Case{65535, 8000}})
        EXPECT_EQ(orveld::execute::snap_dpi(requested), sent) << requested;
}

// AdjustableDpi function 3 on sensor 0 with the resolution, big-endian.
std::vector<std::uint8_t> dpi_params(std::uint16_t dpi) {
    // Sensor 0, then the resolution high byte first: 1250 is 0x04E2, giving {0, 4, 226}.
    return {0, static_cast<std::uint8_t>(dpi >> 8), static_cast<std::uint8_t>(dpi & 0xFF)};
}

// Only the first n parameter bytes are compared, so trailing bytes in the message do not matter.
std::vector<std::uint8_t> leading(const hidpp::Message& m, std::size_t n) {
    const auto p = m.params();
    return {p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The new index equals (index mod size + 1) mod size: index 2 of 3 wraps to 0, 7 gives 1 + 1 = 2,
// and UINT64_MAX, divisible by 3, gives 1. The chosen preset is snapped before it is sent, so 1234
// goes out as 1250 and 100 as 200.
TEST(Execute, CycleDpiStepsToTheNextPresetSnapped) {
    struct Case {
        std::vector<std::uint16_t> presets;
        std::uint64_t index;
        std::uint64_t next;
        std::uint16_t sent;
    };
    const Case cases[] = {
        {{800, 1600, 2400}, 2, 0, 800},
        {{800, 1600, 2400}, 0, 1, 1600},
        {{800, 1600, 2400}, 7, 2, 2400},  // an index beyond the list comes back in range
        {{800, 1600, 2400}, UINT64_MAX, 1, 1600},
        {{1234}, 0, 0, 1250},
        {{1225}, 0, 0, 1200},
        {{100}, 0, 0, 200},
        {{9000}, 0, 0, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " of " << c.presets.size());
        orvel_log::Capture log;
        Executor executor;
        executor.context.device.dpi_presets = c.presets;
        executor.context.device.dpi_preset = c.index;
        ASSERT_TRUE(executor.run(Action(ActionKind::CycleDpi)));
        EXPECT_EQ(executor.context.device.dpi_preset, c.next);

        const auto requests = executor.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The request is AdjustableDpi function 3, and the simulated mouse's own dpi afterwards
        // equals the snapped value.
        EXPECT_EQ(requests[0].feature_index(), executor.mouse.index_of(hidpp::AdjustableDpi::kId));
        EXPECT_EQ(requests[0].function(), 3);
        EXPECT_EQ(leading(requests[0], 3), dpi_params(c.sent));
        EXPECT_EQ(executor.mouse.state([](auto& s) { return s.dpi; }), c.sent);

        const auto info = log.with_message("stepped the resolution");
        ASSERT_EQ(info.size(), 1u);
        EXPECT_EQ(info[0].level, orvel_log::Level::Info);
        EXPECT_EQ(*info[0].find("dpi"), std::to_string(c.sent));
        EXPECT_EQ(*info[0].find("preset"), std::to_string(c.next));
    }
}

// With one preset the index stays at 0, and the same snapped 1250 goes out on every run; a repeat
// is not skipped as unchanged.
TEST(Execute, CycleDpiWithASinglePresetSendsItEachTime) {
    Executor executor;
    executor.context.device.dpi_presets = {1234};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(executor.run(Action(ActionKind::CycleDpi)));
    EXPECT_EQ(executor.context.device.dpi_preset, 0u);
    const auto requests = executor.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(leading(r, 3), dpi_params(1250));
}

// No presets is not an error: the run succeeds with a warning, sends nothing, and leaves the index
// of 4 as it was.
TEST(Execute, CycleDpiWithoutPresetsOnlyWarns) {
    orvel_log::Capture log;
    Executor executor;
    executor.context.device.dpi_presets.clear();
    executor.context.device.dpi_preset = 4;
    EXPECT_TRUE(executor.run(Action(ActionKind::CycleDpi)));
    EXPECT_EQ(executor.context.device.dpi_preset, 4u);
    EXPECT_TRUE(executor.requests().empty());
    const auto warnings = log.with_message("no DPI presets configured; nothing to cycle");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, orvel_log::Level::Warn);
}

// The fault makes the mouse ignore every AdjustableDpi request, so the 100 ms request limit fails
// the action; the index has already advanced from 0 to 1 and stays there after the failure.
TEST(Execute, CycleDpiKeepsTheNewIndexWhenTheMouseDoesNotAnswer) {
    hidpp::ChannelOptions options;
    options.request_timeout = 100ms;
    Executor executor(us_layout(), orvel_testing::mx_master_4(), options);
    executor.mouse.simulator().add_fault(
        {.match = {.feature_index = executor.mouse.index_of(hidpp::AdjustableDpi::kId)}, .silent = true});
    executor.context.device.dpi_preset = 0;
    const auto failed = executor.run(Action(ActionKind::CycleDpi));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("HID++ request failed: ")) << failed.error().alternate();
    EXPECT_EQ(executor.context.device.dpi_preset, 1u);
}

// Each toggle reads the mode (function 1) and writes it back flipped (function 2), with the
// auto-disengage and torque as read. From 2 the first write sends 1 and is logged as free spin;
// the second read sees 1 and sends 2. 0xFF is sent back unchanged.
TEST(Execute, ToggleSmartShiftFlipsWhatTheMouseReports) {
    orvel_log::Capture log;
    auto state = orvel_testing::mx_master_4();
    state.smartshift_mode = 2;  // ratchet
    state.auto_disengage = 0xFF;  // no threshold: sent back as none
    state.torque = 37;
    Executor executor(us_layout(), state);
    const auto index = executor.mouse.index_of(hidpp::SmartShiftWheelEnhanced::kId);

    ASSERT_TRUE(executor.run(Action(ActionKind::ToggleSmartShift)));
    ASSERT_TRUE(executor.run(Action(ActionKind::ToggleSmartShift)));

    const auto requests = executor.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const auto& r : requests) EXPECT_EQ(r.feature_index(), index);
    EXPECT_EQ(requests[0].function(), 1);
    EXPECT_EQ(requests[1].function(), 2);
    EXPECT_EQ(leading(requests[1], 3), (std::vector<std::uint8_t>{1, 0xFF, 37}));
    EXPECT_EQ(requests[2].function(), 1);
    EXPECT_EQ(leading(requests[3], 3), (std::vector<std::uint8_t>{2, 0xFF, 37}));

    const auto info = log.with_message("flipped the wheel mode");
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(*info[0].find("free_spin"), "true");
    EXPECT_EQ(*info[1].find("free_spin"), "false");
}

// Each case's error is the device layer's text as the whole alternate rendering, with no context
// added: a missing feature names its id, and wheel mode 3 fails as an unsupported response.
TEST(Execute, MouseActionsReturnTheDeviceLayersErrors) {
    struct Case {
        const char* what;
        orvel_testing::MouseState state;
        Action action;
        std::string message;
    };
    auto odd_mode = orvel_testing::mx_master_4();
    odd_mode.smartshift_mode = 3;
    const Case cases[] = {
        {"no SmartShift", orvel_device::testing::without_feature(hidpp::SmartShiftWheelEnhanced::kId),
         Action(ActionKind::ToggleSmartShift), "the device does not report feature 0x2111"},
        {"an unknown wheel mode", odd_mode, Action(ActionKind::ToggleSmartShift),
         "HID++ request failed: the received response from the device is (partly) unsupported"},
        {"no resolution feature", orvel_device::testing::without_feature(hidpp::AdjustableDpi::kId),
         Action(ActionKind::CycleDpi), "the device does not report feature 0x2201"},
        {"no host switching", orvel_device::testing::without_feature(hidpp::ChangeHost::kId),
         Action(orvel_core::SwitchHost{2}), "the device does not report feature 0x1814"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Executor executor(us_layout(), c.state);
        const auto failed = executor.run(c.action);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().alternate(), c.message);
        // Only the read of the wheel's mode may have gone out.
        for (const auto& r : executor.requests()) EXPECT_EQ(r.function(), 1);
    }
}

// Hosts count from 1 in the action and are sent from zero, so host 2 goes out as parameter 1 of
// ChangeHost function 1. wait_received blocks until the simulator holds identified + 1 requests
// before the list is read. Host 0 is refused without a request, leaving the count at one.
TEST(Execute, SwitchHostSendsTheComputerCountedFromZero) {
    orvel_log::Capture log;
    Executor executor;
    ASSERT_TRUE(executor.run(Action(orvel_core::SwitchHost{2})));
    ASSERT_TRUE(executor.mouse.simulator().wait_received(executor.identified + 1, 5s));
    const auto requests = executor.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].feature_index(), executor.mouse.index_of(hidpp::ChangeHost::kId));
    EXPECT_EQ(requests[0].function(), 1);
    EXPECT_EQ(requests[0].params()[0], 1);
    const auto info = log.with_message("handed the mouse to another computer");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].find("host"), "2");

    const auto refused = executor.run(Action(orvel_core::SwitchHost{0}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().alternate(), "there is no computer 0; they count from 1");
    EXPECT_EQ(executor.requests().size(), 1u);
}

// ---- launching programs

const fs::path kProbe = ORVELD_LAUNCH_PROBE;

// The probe's report, read from a FIFO that the probe finds through its environment.
class ProbeReport {
public:
    // A private directory holds the FIFO, mode 0600; O_NONBLOCK keeps this open from waiting for a
    // writer.
    ProbeReport() {
        char dir_template[] = "/tmp/orveld-launch-XXXXXX";
        dir_ = ::mkdtemp(dir_template);
        fifo_ = dir_ / "report";
        EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        // Open before the launch: the probe's blocking open then finds a reader.
        fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
    }
    ~ProbeReport() {
        if (fd_ >= 0) ::close(fd_);
        fs::remove_all(dir_);
    }

    // Every line the probe wrote, once it has closed its end.
    std::vector<std::string> lines(std::chrono::milliseconds timeout = 10s) {
        // Polls until the deadline and appends whatever arrives. A read of 0 means no writer:
        // before any data that only means the probe has not opened the FIFO yet, so the loop goes
        // on; after data it marks the end. A probe that never writes therefore ends as a time-out
        // failure.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string text;
        bool writer_seen = false;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) {
                ADD_FAILURE() << "the probe did not report; so far: " << text;
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                writer_seen = true;
                text.append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 && writer_seen) {
                break;
            }
        }
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // The value of the line "<key> <value>".
    static std::string value(const std::vector<std::string>& lines, std::string_view key) {
        // Matches the key only as a whole first word: "pid" finds "pid 123" but not "pidfd 5", and
        // a line holding just the key gives an empty value. A missing key fails the test and
        // returns empty.
        for (const auto& line : lines)
            if (line.starts_with(key) && (line.size() == key.size() || line[key.size()] == ' '))
                return line.size() == key.size() ? "" : line.substr(key.size() + 1);
        ADD_FAILURE() << "no line " << key;
        return {};
    }

    const char* path() const { return fifo_.c_str(); }

private:
    fs::path dir_;
    fs::path fifo_;
    int fd_ = -1;
};

// Blocks and ignores signals in the calling thread, as the daemon's main thread does, and opens
// a descriptor without close-on-exec, for one scope.
class DaemonLikeState {
public:
    // Sets up what a launched program must not inherit: four signals blocked, SIGPIPE and SIGUSR2
    // ignored, and a descriptor left open across exec. The old mask and actions are saved here and
    // put back in reverse order by the destructor.
    DaemonLikeState() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &old_pipe_);
        sigaction(SIGUSR2, &ignore, &old_usr2_);
        leaked_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    }
    ~DaemonLikeState() {
        ::close(leaked_);
        sigaction(SIGUSR2, &old_usr2_, nullptr);
        sigaction(SIGPIPE, &old_pipe_, nullptr);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }

private:
    sigset_t old_mask_;
    struct sigaction old_pipe_ {}, old_usr2_ {};
    int leaked_ = -1;
};

// The arguments hold an empty string, $HOME and shell metacharacters; each arrives verbatim as its
// own argv entry, and argc is 6, the program plus five. The probe leads a new process group, has
// /dev/null on all three streams, and reports no blocked or ignored signals and no extra
// descriptors.
TEST(Launch, StartsTheProgramCleanWithItsArgumentsAsTheyAre) {
    ProbeReport report;
    ScopedEnv env("ORVEL_PROBE_REPORT", report.path());
    {
        // The inner scope restores the signal state and closes the extra descriptor before the
        // report is read.
        DaemonLikeState daemon;
        const std::vector<std::string> args{"two words", "", "*", "$HOME", "a;b|c"};
        Executor executor;
        const Action launch(orvel_core::Launch{kProbe.string(), args, "Probe"});
        ASSERT_TRUE(executor.run(launch)) << executor.run(launch).error().alternate();
    }
    const auto lines = report.lines();
    EXPECT_EQ(ProbeReport::value(lines, "argc"), "6");
    // The probe writes its argc line first, then one line per argument.
    const std::vector<std::string> args(lines.begin() + 1, lines.begin() + 6);
    EXPECT_EQ(args, (std::vector<std::string>{"arg [two words]", "arg []", "arg [*]", "arg [$HOME]", "arg [a;b|c]"}));
    EXPECT_EQ(ProbeReport::value(lines, "pgid"), ProbeReport::value(lines, "pid"));
    EXPECT_NE(ProbeReport::value(lines, "pgid"), std::to_string(::getpgid(0)));
    EXPECT_EQ(ProbeReport::value(lines, "std0"), "null");
    EXPECT_EQ(ProbeReport::value(lines, "std1"), "null");
    EXPECT_EQ(ProbeReport::value(lines, "std2"), "null");
    EXPECT_EQ(ProbeReport::value(lines, "blocked"), "");
    EXPECT_EQ(ProbeReport::value(lines, "ignored"), "");
    EXPECT_EQ(ProbeReport::value(lines, "fds"), "");
}

TEST(Launch, FindsAProgramAlongPathAndPassesNoArgumentsWhenThereAreNone) {
    ProbeReport report;
    ScopedEnv env("ORVEL_PROBE_REPORT", report.path());
    // With PATH holding only the probe's directory, a bare file name is found by search; an empty
    // argument list gives argc 1, the program name alone.
    ScopedEnv path("PATH", kProbe.parent_path().c_str());
    ASSERT_TRUE(orveld::execute::launch(kProbe.filename().string(), {}));
    const auto lines = report.lines();
    EXPECT_EQ(ProbeReport::value(lines, "argc"), "1");
}

TEST(Launch, AProgramThatCannotStartIsAnErrorEveryTime) {
    char dir_template[] = "/tmp/orveld-launch-XXXXXX";
    const fs::path dir = ::mkdtemp(dir_template);
    const fs::path plain = dir / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    // The search's answer for a missing program is that of the last directory it could not
    // enter, if any: root's PATH kept by a plain user (runuser, su) would make it "Permission
    // denied". A PATH every user may search.
    ScopedEnv path("PATH", "/usr/bin:/bin");

    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string message;
    };
    // Each case runs twice and must fail with the same text both times: a missing program, a
    // missing absolute path, a file without an execute bit, and a NUL inside the program name or
    // an argument.
    const Case cases[] = {
        {"orvel-no-such-program", {}, "could not start `orvel-no-such-program`: No such file or directory"},
        {"/nonexistent/orvel", {}, "could not start `/nonexistent/orvel`: No such file or directory"},
        // Root may read anything, but not run a file without an execute bit.
        {plain.string(), {}, fmt::format("could not start `{}`: Permission denied", plain.string())},
        // A NUL would cut the text short and start something else.
        {std::string("true\0 rm", 8), {}, fmt::format("could not start `{}`: Invalid argument", std::string("true\0 rm", 8))},
        {"true", {std::string("a\0b", 3)}, "could not start `true`: Invalid argument"},
    };
    for (const auto& c : cases) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const auto failed = orveld::execute::launch(c.program, c.args);
            ASSERT_FALSE(failed) << c.message;
            EXPECT_EQ(failed.error().alternate(), c.message);
        }
    }
    fs::remove_all(dir);
}

// Whether `pid` is gone for good, not even a zombie.
bool reaped(pid_t pid) {
    // WNOWAIT leaves a zombie where it is, so this check reaps nothing itself; ECHILD means no
    // child with that pid remains, running or exited.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// own is waited on with WNOWAIT so it stays a zombie through the launch; the final waitpid must
// still find it with status 0, which shows the launcher's reaping took only the probe.
TEST(Launch, AnEndedProgramIsReapedAndNoOtherChildIs) {
    // A child of the test's own, started and ended before the launch: it must stay for us to wait.
    pid_t own = -1;
    char true_name[] = "true";
    char* own_argv[] = {true_name, nullptr};
    ASSERT_EQ(::posix_spawnp(&own, "true", nullptr, nullptr, own_argv, environ), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOWAIT), 0);

    ProbeReport report;
    ScopedEnv env("ORVEL_PROBE_REPORT", report.path());
    // reaped() gives a count taken before the launch; the loop raises the target by one each round
    // and calls wait_reaped with it until the probe's pid is gone, failing if any wait returns
    // false within 10 s.
    const auto before = orveld::execute::detail::reaped();
    ASSERT_TRUE(orveld::execute::launch(kProbe.string(), {}));
    const pid_t probe = std::stoi(ProbeReport::value(report.lines(), "pid"));
    // Earlier tests' programs may be counted first; wait until this one is among them.
    for (auto count = before + 1; !reaped(probe); ++count)
        ASSERT_TRUE(orveld::execute::detail::wait_reaped(count, 10s)) << "the probe was never reaped";

    int status = -1;
    EXPECT_EQ(::waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Launch, AProgramStartedWithoutAPidfdIsStillASuccessAndIsReaped) {
    // The replacement fails as if the process were out of descriptors; replace_pidfd_open returns
    // the previous function, which is put back before the ASSERT so an early return cannot leave
    // the failing one installed for later tests.
    const auto failing = [](pid_t) {
        errno = EMFILE;
        return -1;
    };
    const auto system = orveld::execute::detail::replace_pidfd_open(failing);
    ProbeReport report;
    ScopedEnv env("ORVEL_PROBE_REPORT", report.path());
    const auto before = orveld::execute::detail::reaped();
    const auto started = orveld::execute::launch(kProbe.string(), {});
    orveld::execute::detail::replace_pidfd_open(system);
    ASSERT_TRUE(started) << started.error().alternate();
    const pid_t probe = std::stoi(ProbeReport::value(report.lines(), "pid"));
    for (auto count = before + 1; !reaped(probe); ++count)
        ASSERT_TRUE(orveld::execute::detail::wait_reaped(count, 10s)) << "the probe was never reaped";
}

}  // namespace
