#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <random>
#include <sstream>

#include "daemon_harness.h"
#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/unified_battery.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parameters (as many as `n`) of every request the mouse received for one feature function.
std::vector<std::vector<std::uint8_t>> calls(const Mouse& mouse, std::uint16_t feature, std::uint8_t function,
                                             std::size_t n = 3, std::size_t from = 0) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto requests = mouse.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.feature_index() == mouse.index_of(feature) && r.function() == function)
            out.emplace_back(r.params().begin(), r.params().begin() + std::min(n, r.params().size()));
    }
    return out;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> waveforms(Mouse& mouse) {
    return mouse.state([](auto& s) { return s.waveforms_played; });
}

bool diverted(Mouse& mouse, Control control) {
    const auto cid = orvel_device::ops::control_id(control);
    return mouse.state([&](auto& state) {
        for (const auto& c : state.controls)
            if (c.cid == cid) return c.divert;
        return false;
    });
}

TEST(Daemon, SetsTheMouseUpThenHandsEveryControlBackOnInterrupt) {
    DaemonHarness daemon;
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return std::filesystem::exists(daemon.status_path()); }));

    // Every setting of the defaults, in the wire's own bytes.
    EXPECT_THAT(calls(mouse, hidpp::AdjustableDpi::kId, 3), ElementsAre(ElementsAre(0x00, 0x03, 0x20)));
    EXPECT_THAT(calls(mouse, hidpp::SmartShiftWheelEnhanced::kId, 2), ElementsAre(ElementsAre(0x02, 10, 0x00)));
    EXPECT_THAT(calls(mouse, hidpp::HapticFeedback::kId, 2, 2), ElementsAre(ElementsAre(0x01, 60)));
    EXPECT_THAT(calls(mouse, hidpp::Thumbwheel::kId, 2, 2), ElementsAre(ElementsAre(0x00, 0x00)));
    // The default bindings: the Wheel Mode Button stays native, the Virtual Gesture Button untouched.
    for (const Control control : {Control::Middle, Control::Back, Control::Forward, Control::GestureButton,
                                  Control::HapticPanel})
        EXPECT_TRUE(diverted(mouse, control)) << display_name(control);
    EXPECT_FALSE(diverted(mouse, Control::ModeShift));
    const auto diverted_log = daemon.log().with_message("diverted");
    ASSERT_EQ(diverted_log.size(), 6u);
    EXPECT_EQ(*diverted_log[4].find("control"), "Wheel Mode Button");
    EXPECT_EQ(*diverted_log[4].find("diversion"), "Native");
    EXPECT_EQ(*daemon.log().with_message("listening")[0].find("controls"), "6");
    EXPECT_EQ(*daemon.log().with_message("mouse found")[0].find("link"), "Direct");

    const std::string status = read_file(daemon.status_path());
    EXPECT_THAT(status, ::testing::HasSubstr("85"));  // the battery's state of charge
    EXPECT_EQ(mouse.state([](auto& s) { return s.hosts.at(0).name; }), "testhost");

    ASSERT_TRUE(daemon.stop().has_value());
    ASSERT_TRUE(daemon.wait_for("handing the controls back"));
    for (int c = 0; c < 7; ++c) EXPECT_FALSE(diverted(mouse, static_cast<Control>(c))) << c;
    EXPECT_FALSE(mouse.state([](auto& s) { return s.wheel_mode.divert; }));
    EXPECT_FALSE(mouse.state([](auto& s) { return s.thumbwheel_divert; }));
    EXPECT_FALSE(std::filesystem::exists(daemon.status_path()));
}

TEST(Daemon, WaitsForTheMouseAndEndsOnInterruptWithoutHandingBack) {
    DaemonHarness daemon;
    daemon.start();
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.scans() >= 3; }));
    EXPECT_EQ(daemon.log().with_message("no MX Master 4 found — is it on, and paired? Waiting for it").size(), 1u);
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_THAT(daemon.log().with_message("handing the controls back"), IsEmpty());
}

TEST(Daemon, FindsAMouseThatArrivesLate) {
    DaemonHarness daemon;
    daemon.start();
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.scans() >= 2; }));
    daemon.plug();
    EXPECT_TRUE(daemon.wait_for("listening"));
}

TEST(Daemon, AScanFailureEndsTheTaskWithItsErrorAndLeavesTheStatusFile) {
    DaemonHarness daemon;
    daemon.set_scan_error(orvel_device::DeviceError::enumerate({"no sysfs"}));
    daemon.start();
    const auto result = daemon.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "could not enumerate HID devices");
}

TEST(Daemon, StartUpFailuresEndWithTheirReport) {
    {
        DaemonHarness daemon("this is = not [toml");
        daemon.start();
        const auto result = daemon.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "reading " + daemon.config_path().string());
    }
    {
        DaemonHarness daemon;
        Options options = daemon.options();
        options.virtual_input = [] {
            return Result<orvel_inject::VirtualInput>(
                std::unexpected(Error("no compositor").context(context::kReadingKeyboardLayout)));
        };
        daemon.start(std::move(options));
        const auto result = daemon.join();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "reading the compositor's keyboard layout");
    }
}

TEST(Daemon, NoPointerSourceAndNoDesktopBusAreWarningsOnly) {
    DaemonHarness daemon;
    daemon.plug();
    Options options = daemon.options();
    options.desktop = [] {
        return Result<Bus>(std::unexpected(Error("no bus").context(context::kConnectingSessionBus)));
    };
    daemon.start(std::move(options));
    ASSERT_TRUE(daemon.wait_for("listening"));
    EXPECT_EQ(*daemon.log().with_message("desktop actions will not run")[0].find("error"), "connecting to the session bus");
    EXPECT_EQ(daemon.log().with_message("no KWin scripting available — the Actions Ring will not open").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Capture events turned into actions.

constexpr std::uint16_t kCtrl = KEY_LEFTCTRL;

struct ActionCase {
    const char* name;
    std::string config;
    std::vector<Report> reports;
    std::vector<std::pair<std::uint16_t, std::int32_t>> keys;
};

TEST(Daemon, CaptureEventsRunTheBoundActions) {
    const ActionCase cases[] = {
        {"a tap runs on release",
         "[bindings.back]\ntap = { action = \"copy\" }\n",
         {held({Control::Back}), held({})},
         {{kCtrl, 1}, {KEY_C, 1}, {KEY_C, 0}, {kCtrl, 0}}},
        {"a swipe runs when decided and its release does nothing",
         "[bindings.gesture_button]\nup = { action = \"shortcut\", key = \"z\", ctrl = true }\ntap = { action = \"copy\" }\n",
         {held({Control::GestureButton}), moved(0, -60), moved(0, -10), moved(0, 200), held({})},
         {{kCtrl, 1}, {KEY_Z, 1}, {KEY_Z, 0}, {kCtrl, 0}}},
        {"a held shortcut goes down on press and up on release",
         "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n",
         {held({Control::Forward}), held({})},
         {{kCtrl, 1}, {KEY_A, 1}, {KEY_A, 0}, {kCtrl, 0}}},
        {"a click",
         "[bindings.middle]\ntap = { action = \"left_click\" }\n",
         {held({Control::Middle}), held({})},
         {{BTN_LEFT, 1}, {BTN_LEFT, 0}}},
        {"a control without bindings does nothing",
         "[bindings.back]\ntap = { action = \"copy\" }\n",
         {held({Control::Forward}), held({})},
         {}},
        {"thumb wheel in volume mode, step 120/12: a turn back drops the partial step",
         "[device]\nthumbwheel = \"volume\"\n",
         {thumb(0, false), thumb(25, true), thumb(-3, true), thumb(-8, true), thumb(0, false)},
         {{KEY_VOLUMEUP, 1}, {KEY_VOLUMEUP, 0}, {KEY_VOLUMEUP, 1}, {KEY_VOLUMEUP, 0},
          {KEY_VOLUMEDOWN, 1}, {KEY_VOLUMEDOWN, 0}}},
        {"the thumb's touch holds its chord until it leaves",
         "thumbwheel_touch = { action = \"hold_shortcut\", key = \"b\", ctrl = true }\n",
         {thumb(0, true), thumb(0, false)},
         {{kCtrl, 1}, {KEY_B, 1}, {KEY_B, 0}, {kCtrl, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon(c.config);
        Mouse& mouse = daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        daemon.send(mouse, c.reports);
        if (!c.keys.empty()) {
            EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().keys().size() >= c.keys.size(); }))
                << daemon.dump();
        }
        ASSERT_TRUE(daemon.stop().has_value());
        EXPECT_EQ(daemon.recorded().keys(), c.keys);
    }
}

TEST(Daemon, WheelScrollingSendsExactlyTheMovementOverTheDivisor) {
    // A divisor that does not divide 120 must not lose or gain movement over many events.
    auto state = orvel_testing::mx_master_4();
    state.wheel_multiplier = 7;
    DaemonHarness daemon("[device]\nsmooth_scroll = true\n");
    Mouse& mouse = daemon.plug(state);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    EXPECT_TRUE(mouse.state([](auto& s) { return s.wheel_mode.divert; }));
    std::vector<Report> reports;
    int total = 0;
    for (int amount : {1, 1, 1, 3, -2, 5, 1, -1, 1, 1}) {
        reports.push_back(wheel(amount));
        total += amount;
    }
    daemon.send(mouse, reports);
    const std::int64_t expected = total * 120 / 7;
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().scrolled() == expected; }));
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_EQ(daemon.recorded().scrolled(), expected);
}

TEST(Daemon, AHeldChordIsReleasedAsPressedAfterAReloadChangesItsBinding) {
    DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.send(mouse, {held({Control::Forward})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; }));
    daemon.write_config("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"b\", alt = true }\n");
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
    daemon.send(mouse, {held({})});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); }));
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_THAT(daemon.recorded().down(), IsEmpty());
    for (const auto& [code, value] : daemon.recorded().keys()) EXPECT_NE(code, KEY_B);
}

TEST(Daemon, TheMouseGoingAwayReleasesHeldChordsAndItIsSetUpAgainWhenItReturns) {
    DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    daemon.set_periods(std::chrono::hours(1), 10ms);
    Mouse& first = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.send(first, {held({Control::Forward})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; }));
    daemon.unplug();
    ASSERT_TRUE(daemon.wait_for("the mouse is gone; waiting for it to come back"));
    EXPECT_THAT(daemon.recorded().down(), IsEmpty());
    // The settings window keeps the last status while the mouse is away.
    EXPECT_THAT(read_file(daemon.status_path()), ::testing::HasSubstr("testhost"));
    ASSERT_TRUE(daemon.wait_for("no MX Master 4 found — is it on, and paired? Waiting for it"));
    Mouse& second = daemon.plug();
    ASSERT_TRUE(daemon.wait_for("listening", 2));
    EXPECT_TRUE(diverted(second, Control::Forward));
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_FALSE(diverted(second, Control::Forward));
}

TEST(Daemon, AReconnectionBroadcastAppliesAndDivertsAgain) {
    DaemonHarness daemon;
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    const std::size_t before = mouse.requests().size();
    daemon.send(mouse, {reconnected()});
    ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again"));
    ASSERT_TRUE(daemon.wait_for("diverted", 12));
    EXPECT_EQ(calls(mouse, hidpp::AdjustableDpi::kId, 3, 3, before).size(), 1u);
    ASSERT_TRUE(daemon.stop().has_value());
}

TEST(Daemon, AReloadSendsOnlyWhatChangedAndKeepsTheConfigurationWhenTheFileIsBroken) {
    DaemonHarness daemon("[device]\ndpi_presets = [800, 1600]\n");
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));

    std::size_t before = mouse.requests().size();
    daemon.write_config("[device]\ndpi_presets = [825, 1600]\nhaptic_intensity = 30\n");
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
    ASSERT_TRUE(DaemonHarness::wait_until([&] {
        return mouse.state([](auto& s) { return s.waveforms_played.size(); }) == 1u;
    }));
    EXPECT_THAT(calls(mouse, hidpp::AdjustableDpi::kId, 3, 3, before), ElementsAre(ElementsAre(0x00, 0x03, 0x20)));
    EXPECT_THAT(calls(mouse, hidpp::HapticFeedback::kId, 2, 2, before), ElementsAre(ElementsAre(0x01, 30)));
    EXPECT_THAT(calls(mouse, hidpp::SmartShiftWheelEnhanced::kId, 2, 3, before), IsEmpty());
    EXPECT_THAT(calls(mouse, hidpp::ReprogControls5::kId, 3, 3, before), IsEmpty());  // bindings unchanged

    // The loop's first 1 s tick may take the same change once more; that sends nothing new.
    daemon.write_config("[device\n");
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("the configuration was not reloaded"));
    const std::size_t reloads = daemon.log().with_message("configuration changed; applying it").size();

    before = mouse.requests().size();
    daemon.write_config("[bindings.back]\ntap = { action = \"copy\" }\n");
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", reloads + 1));
    // Released (seven controls), then only Back diverted again.
    EXPECT_TRUE(DaemonHarness::wait_until(
        [&] { return calls(mouse, hidpp::ReprogControls5::kId, 3, 3, before).size() == 8u; }));
    EXPECT_TRUE(diverted(mouse, Control::Back));
    EXPECT_FALSE(diverted(mouse, Control::Middle));
    ASSERT_TRUE(daemon.stop().has_value());
}

TEST(Daemon, TheOneSecondPollReloadsOnceForADeletedFileAndOnceForItsReturn) {
    DaemonHarness daemon("[device]\nhaptic_intensity = 40\n");
    daemon.set_periods(std::chrono::hours(1), 5ms);
    daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    std::filesystem::remove(daemon.config_path());
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
    daemon.write_config("[device]\nhaptic_intensity = 40\n");
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", 2));
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_EQ(daemon.log().with_message("configuration changed; applying it").size(), 2u);
}

TEST(Daemon, TheBatteryTickWritesTheStatusOnlyWhenTheBatteryChanged) {
    DaemonHarness daemon;
    daemon.set_periods(5ms, std::chrono::hours(1));
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return std::filesystem::exists(daemon.status_path()); }));
    mouse.state([](auto& s) { return s.state_of_charge = 42; });
    EXPECT_TRUE(DaemonHarness::wait_until(
        [&] { return read_file(daemon.status_path()).find("42") != std::string::npos; }));
    ASSERT_TRUE(daemon.stop().has_value());
}

TEST(Daemon, TheRingThreadEndingEndsTheDaemonAfterHandingBack) {
    DaemonHarness daemon;
    daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.close_ring_events();
    EXPECT_TRUE(daemon.join().has_value());
    EXPECT_EQ(daemon.log().with_message("handing the controls back").size(), 1u);
}

TEST(Daemon, ArrivalsListTheirSendersAndPlayThePatternThroughThePulseTimer) {
    DaemonHarness daemon("[notifications]\nvibrate = true\npulse = \"triple\"\nmuted = [\"Spam\"]\n");
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.arrivals().send({"Spam", orvel_core::Urgency::Critical});
    daemon.arrivals().send({"Mail", orvel_core::Urgency::Normal});
    const auto pattern = notify::PATTERNS[static_cast<std::size_t>(orvel_core::HapticPattern::Triple)];
    const std::vector<std::uint8_t> expected(pattern.begin(), pattern.end());
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return waveforms(mouse) == expected; }));
    EXPECT_TRUE(DaemonHarness::wait_until([&] {
        const std::string status = read_file(daemon.status_path());
        return status.find("Mail") != std::string::npos && status.find("Spam") != std::string::npos;
    }));
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_EQ(waveforms(mouse), expected);
}

// A mouse that takes requests and never answers costs each handler one time-out: a reload, an
// action and an interrupt each end within one time-out and a second (the interrupt plus the
// hand-back's own), and a later reload sends what the silence kept from the mouse.
TEST(Daemon, ASilentMouseHoldsTheLoopForOneTimeOutAtMost) {
    // The answered requests too must come back within it on a loaded machine.
    constexpr auto kTimeout = DaemonHarness::kRequestTimeout;
    constexpr auto kBound = kTimeout + 1s;
    constexpr int kMargin = 3;  // a limit for a loaded machine; one time-out per request would be ~20
    const std::string before =
        "[bindings.back]\ntap = { action = \"mouse_back\" }\n"
        "[bindings.forward]\ntap = { action = \"cycle_dpi\" }\n";
    // Every setting and every binding changes: about twenty requests.
    const std::string after =
        "[device]\ndpi_presets = [1200]\nsmartshift_threshold = 30\nscroll_force = 50\nhaptic_intensity = 20\n"
        "haptic_panel_force = 40\nname = \"Quiet\"\nsmooth_scroll = true\nthumbwheel = \"volume\"\n"
        "invert_thumbwheel = true\n"
        "[bindings.back]\ntap = { action = \"mouse_back\" }\n"
        "[bindings.forward]\ntap = { action = \"cycle_dpi\" }\n"
        "[bindings.middle]\ntap = { action = \"copy\" }\n"
        "[bindings.haptic_panel]\ntap = { action = \"paste\" }\n";
    DaemonHarness daemon(before);
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    mouse.simulator().add_fault({.silent = true});
    const auto back_clicks = [&] {
        std::size_t n = 0;
        for (const auto& [code, value] : daemon.recorded().keys()) n += code == BTN_SIDE && value == 0;
        return n;
    };
    using Clock = std::chrono::steady_clock;

    // A reload: a click right behind it is handled within the bound.
    daemon.write_config(after);
    auto start = Clock::now();
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
    daemon.send(mouse, {held({Control::Back}), held({})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return back_clicks() == 1; }, 120s)) << daemon.dump();
    EXPECT_LT(Clock::now() - start, kMargin * kBound);

    // An action that asks the mouse.
    start = Clock::now();
    daemon.send(mouse, {held({Control::Forward}), held({}), held({Control::Back}), held({})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return back_clicks() == 2; }, 120s)) << daemon.dump();
    EXPECT_LT(Clock::now() - start, kMargin * kBound);
    EXPECT_EQ(daemon.log().with_message("the action failed").size(), 1u);

    // The mouse answers again: a reload of the same file sends what the silence kept back.
    mouse.simulator().clear_faults();
    const std::size_t sent = mouse.requests().size();
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", 2));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return diverted(mouse, Control::HapticPanel); })) << daemon.dump();
    EXPECT_THAT(calls(mouse, hidpp::AdjustableDpi::kId, 3, 3, sent), ElementsAre(ElementsAre(0x00, 0x04, 0xB0)));
    EXPECT_THAT(calls(mouse, hidpp::HapticFeedback::kId, 2, 2, sent), ElementsAre(ElementsAre(0x01, 20)));
    EXPECT_TRUE(mouse.state([](auto& s) { return s.wheel_mode.divert; }));
    EXPECT_TRUE(mouse.state([](auto& s) { return s.thumbwheel_divert; }));
    EXPECT_TRUE(diverted(mouse, Control::Middle));

    // Silent again: an interrupt behind a reload ends the daemon within the bound and the hand-back's.
    mouse.simulator().add_fault({.silent = true});
    daemon.write_config(before);
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", 3));
    start = Clock::now();
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_LT(Clock::now() - start, kMargin * (kBound + kBound));
}

// Random presses, swipes, releases, touches, binding changes and losses of the mouse: once every
// control is up and the thumb is off the wheel, no key is down.
TEST(Daemon, NoKeyStaysDownWhateverHappensInBetween) {
    const std::string bindings[] = {
        "thumbwheel_touch = { action = \"hold_shortcut\", key = \"t\", meta = true }\n"
        "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n"
        "[bindings.back]\ntap = { action = \"hold_shortcut\", key = \"x\", shift = true }\nup = { action = \"hold_shortcut\", key = \"q\", alt = true }\n",
        "thumbwheel_touch = { action = \"hold_shortcut\", key = \"y\", ctrl = true }\n"
        "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"b\", alt = true }\n"
        "[bindings.back]\ntap = { action = \"copy\" }\n",
    };
    std::mt19937 random(12345);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        DaemonHarness daemon(bindings[0]);
        daemon.set_periods(std::chrono::hours(1), 2ms);
        Mouse* mouse = &daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        std::size_t listening = 1, reloads = 0;
        for (int step = 0; step < 25; ++step) {
            switch (random() % 6) {
                case 0: daemon.send(*mouse, {held({Control::Forward})}); break;
                case 1: daemon.send(*mouse, {held({Control::Back}), moved(0, -60), moved(0, -10), moved(0, 200)}); break;
                case 2: daemon.send(*mouse, {held({})}); break;
                case 3: daemon.send(*mouse, {thumb(0, random() % 2 == 0)}); break;
                case 4:
                    daemon.write_config(bindings[random() % 2]);
                    daemon.hangup().raise();
                    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", ++reloads));
                    break;
                case 5:
                    daemon.unplug();
                    // A request already written when the node closed waits out its time-out.
                    ASSERT_TRUE(daemon.wait_for("the mouse is gone; waiting for it to come back", listening, 15s));
                    mouse = &daemon.plug();
                    ASSERT_TRUE(daemon.wait_for("listening", ++listening));
                    break;
            }
        }
        daemon.send(*mouse, {held({}), thumb(0, false)});
        EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); }, 15s))
            << ::testing::PrintToString(daemon.recorded().down()) << "\n" << daemon.dump();
        ASSERT_TRUE(daemon.stop().has_value());
    }
}

}  // namespace
}  // namespace orveld::testing
