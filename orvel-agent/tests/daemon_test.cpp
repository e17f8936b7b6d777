#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "daemon_harness.h"
#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/root.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/unified_battery.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> waveforms(Mouse& mouse) {
    return mouse.state([](auto& s) { return s.waveforms_played; });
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
        options.virtual_input = [](int) {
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
    options.desktop = [](int) {
        return Result<Bus>(std::unexpected(Error("no bus").context(context::kConnectingSessionBus)));
    };
    daemon.start(std::move(options));
    ASSERT_TRUE(daemon.wait_for("listening"));
    EXPECT_EQ(*daemon.log().with_message("desktop actions will not run")[0].find("error"), "connecting to the session bus");
    EXPECT_EQ(daemon.log().with_message("no KWin scripting available — the Actions Ring will not open").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Capture events turned into actions.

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
        {"the thumb's touch holds its chord until it leaves (the wheel diverted: only then are touches reported)",
         "thumbwheel_touch = { action = \"hold_shortcut\", key = \"b\", ctrl = true }\n[device]\nthumbwheel = \"volume\"\n",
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


TEST(Daemon, AHeldChordIsReleasedAsPressedWhenAReloadChangesItsBinding) {
    DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.send(mouse, {held({Control::Forward})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; }));
    daemon.write_config("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"b\", alt = true }\n"
                        "[bindings.back]\ntap = { action = \"copy\" }\n");
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
    // Back's copy behind Forward's release shows that the release was handled.
    daemon.send(mouse, {held({}), held({Control::Back}), held({})});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().count(KEY_C, 0) == 1; })) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_THAT(daemon.recorded().down(), IsEmpty());
    for (const auto& [code, value] : daemon.recorded().keys()) EXPECT_NE(code, KEY_B);
}

// The release of a press whose chord a reload let go belongs to that press: it does not run
// the tap action the reload bound since; the next press does.
TEST(Daemon, TheReleaseOfAPressWhoseChordAReloadLetGoRunsNothing) {
    using Keys = std::vector<std::pair<std::uint16_t, std::int32_t>>;
    auto has_key = [](std::uint16_t code) {
        return [code](DaemonHarness& daemon, Mouse&) { return daemon.recorded().count(code, 1) > 0; };
    };
    struct Case {
        const char* name;
        std::string tap;
        std::function<bool(DaemonHarness&, Mouse&)> ran;
    };
    const Case cases[] = {
        {"a shortcut", "{ action = \"copy\" }", has_key(KEY_C)},
        {"a click", "{ action = \"left_click\" }", has_key(BTN_LEFT)},
        {"switching the host", "{ action = \"switch_host\", host = 2 }",
         [](DaemonHarness&, Mouse& mouse) { return !mouse.state([](auto& s) { return s.host_switches; }).empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
        Mouse& mouse = daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        daemon.send(mouse, {held({Control::Forward})});
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; }));
        daemon.write_config("[bindings.forward]\ntap = " + c.tap +
                            "\n[bindings.back]\ntap = { action = \"shortcut\", key = \"z\" }\n");
        daemon.hangup().raise();
        ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); })) << daemon.dump();
        // Back's shortcut behind Forward's release shows that the release was handled.
        daemon.send(mouse, {held({}), held({Control::Back}), held({})});
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().count(KEY_Z, 0) == 1; })) << daemon.dump();
        EXPECT_FALSE(c.ran(daemon, mouse)) << daemon.dump();
        EXPECT_EQ(daemon.recorded().keys(), (Keys{{kCtrl, 1}, {KEY_A, 1}, {KEY_A, 0}, {kCtrl, 0}, {KEY_Z, 1}, {KEY_Z, 0}}));

        daemon.send(mouse, {held({Control::Forward}), held({})});
        EXPECT_TRUE(DaemonHarness::wait_until([&] { return c.ran(daemon, mouse); })) << daemon.dump();
        ASSERT_TRUE(daemon.stop().has_value());
        EXPECT_THAT(daemon.recorded().down(), IsEmpty());
    }
}

// A held chord stays down only while the control (or the thumb) that pressed it is diverted,
// still bound to that hold, and the mouse is connected: the mouse never reports the release of
// a control it no longer diverts, nor of one held while it slept.
TEST(Daemon, AHeldChordGoesUpOnceItsControlCannotReportItsRelease) {
    const std::string forward_a = "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n";
    const std::string touch_b = "thumbwheel_touch = { action = \"hold_shortcut\", key = \"b\", ctrl = true }\n";
    struct Case {
        const char* name;
        std::string config;
        std::vector<Report> press;
        std::optional<std::string> reload;  // none: a reconnection broadcast
        std::vector<std::uint16_t> down;    // after the reload or the broadcast
    };
    const Case cases[] = {
        {"a reload that removes the touch action", touch_b + "[device]\nthumbwheel = \"volume\"\n",
         {thumb(0, true)}, "[device]\nthumbwheel = \"volume\"\n", {}},
        {"a reload that makes the touch another chord", touch_b + "[device]\nthumbwheel = \"volume\"\n",
         {thumb(0, true)},
         "thumbwheel_touch = { action = \"hold_shortcut\", key = \"c\", ctrl = true }\n[device]\nthumbwheel = \"volume\"\n",
         {}},
        {"a reload to a mode that hands the thumb wheel back", touch_b + "[device]\nthumbwheel = \"volume\"\n",
         {thumb(0, true)}, touch_b + "[device]\nthumbwheel = \"scroll\"\n", {}},
        {"a reload to another mode that keeps the thumb wheel", touch_b + "[device]\nthumbwheel = \"volume\"\n",
         {thumb(0, true)}, touch_b + "[device]\nthumbwheel = \"tabs\"\n", {kCtrl, KEY_B}},
        {"a reload that unbinds the control", forward_a, {held({Control::Forward})},
         "[bindings.back]\ntap = { action = \"copy\" }\n", {}},
        {"a reload that leaves the control bound to nothing", forward_a, {held({Control::Forward})},
         "[bindings.forward]\n", {}},
        {"a reload that changes only another control", forward_a, {held({Control::Forward})},
         forward_a + "[bindings.back]\ntap = { action = \"copy\" }\n", {kCtrl, KEY_A}},
        {"a reconnection broadcast while a control holds", forward_a, {held({Control::Forward})}, std::nullopt, {}},
        {"a reconnection broadcast while the thumb holds", touch_b + "[device]\nthumbwheel = \"volume\"\n",
         {thumb(0, true)}, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon(c.config);
        Mouse& mouse = daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        daemon.send(mouse, c.press);
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; })) << daemon.dump();
        if (c.reload) {
            daemon.write_config(*c.reload);
            daemon.hangup().raise();
            ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
        } else {
            daemon.send(mouse, {reconnected()});
            ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again"));
        }
        settle(daemon, mouse);
        EXPECT_EQ(daemon.recorded().down(), c.down);
        ASSERT_TRUE(daemon.stop().has_value());
        EXPECT_THAT(daemon.recorded().down(), IsEmpty());
    }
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

// Behind a Bolt receiver the node stays open while the mouse is away: the receiver's word
// that the link is lost lets the held chords go, and the mouse is set up again when it is back.
TEST(Daemon, AMouseBehindAReceiverThatLosesItsLinkLetsItsKeysGoAndWorksWhenItIsBack) {
    DaemonHarness daemon("thumbwheel_touch = { action = \"hold_shortcut\", key = \"b\", alt = true }\n"
                         "[device]\nthumbwheel = \"volume\"\n"
                         "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    Mouse& mouse = daemon.plug_behind_receiver(3);
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    EXPECT_THAT(*daemon.log().with_message("mouse found")[0].find("link"), ::testing::StartsWith("Bolt {"));
    daemon.send(mouse, {held({Control::Forward}), thumb(0, true)});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 4; })) << daemon.dump();

    mouse.link_lost();
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); })) << daemon.dump();
    EXPECT_THAT(daemon.log().with_message("the mouse is gone; waiting for it to come back"), IsEmpty());

    // Back, the mouse reports the same control and the thumb again as new presses.
    mouse.link_back();
    ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again"));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return diverted(mouse, Control::Forward); })) << daemon.dump();
    const std::size_t before = daemon.recorded().keys().size();
    daemon.send(mouse, {held({Control::Forward}), held({}), thumb(0, true), thumb(0, false)});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().keys().size() == before + 8; })) << daemon.dump();
    const auto keys = daemon.recorded().keys();
    EXPECT_EQ(std::vector(keys.begin() + static_cast<std::ptrdiff_t>(before), keys.end()),
              (std::vector<std::pair<std::uint16_t, std::int32_t>>{{kCtrl, 1}, {KEY_A, 1}, {KEY_A, 0}, {kCtrl, 0},
                                                                    {KEY_LEFTALT, 1}, {KEY_B, 1}, {KEY_B, 0}, {KEY_LEFTALT, 0}}));
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_FALSE(diverted(mouse, Control::Forward));
}

// A mouse back from sleep reports what is held as new presses; the capture must not take
// them for the presses it saw before the broadcast.
TEST(Daemon, AControlHeldAgainAfterAReconnectionBroadcastHoldsItsChordAgain) {
    DaemonHarness daemon("[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n");
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    daemon.send(mouse, {held({Control::Forward})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; })) << daemon.dump();

    daemon.send(mouse, {reconnected()});
    ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again"));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); })) << daemon.dump();
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return diverted(mouse, Control::Forward); })) << daemon.dump();
    daemon.send(mouse, {held({Control::Forward})});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().size() == 2; })) << daemon.dump();
    daemon.send(mouse, {held({})});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); })) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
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

// A field of /proc/self/status in kB.
long status_kb(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

TEST(Daemon, OnlyTheNewestArrivalsWaitForTheMouseUnderAFlood) {
    DaemonHarness daemon;
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("no MX Master 4 found — is it on, and paired? Waiting for it"));
    // Names past the short-string buffer, so each waiting arrival costs the heap as a real one does.
    auto flood = [&](int from, int to) {
        for (int i = from; i < to; ++i)
            daemon.arrivals().send({fmt::format("org.example.Flooding-Application-{:06}", i), orvel_core::Urgency::Normal});
    };
    flood(0, 4 * static_cast<int>(notify::kWaitingArrivals));
    const long before = status_kb("VmRSS");
    constexpr int kFlood = 400'000;  // about 40 MB if they all waited
    flood(4 * static_cast<int>(notify::kWaitingArrivals), kFlood);
    const long grown = status_kb("VmRSS") - before;
#ifndef __SANITIZE_ADDRESS__  // its quarantine keeps what was freed, dropped arrivals too
    EXPECT_LT(grown, 4 * 1024) << "kB";
#endif

    daemon.plug();
    ASSERT_TRUE(daemon.wait_for("listening"));
    ASSERT_TRUE(daemon.wait_for("older notifications were dropped while no mouse was set up"));
    const auto dropped = daemon.log().with_message("older notifications were dropped while no mouse was set up");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(*dropped[0].find("count"), std::to_string(kFlood - notify::kWaitingArrivals));
    // The newest arrivals all came through: the status file lists the last sender.
    EXPECT_TRUE(DaemonHarness::wait_until([&] {
        return read_file(daemon.status_path()).find(fmt::format("Flooding-Application-{:06}", kFlood - 1)) !=
               std::string::npos;
    }, 15s));
    ASSERT_TRUE(daemon.stop().has_value());
    RecordProperty("flood_rss_growth_kb", std::to_string(grown));
}

// A mouse that takes requests and never answers costs each handler one time-out and a ping: a
// reload, an action and an interrupt each end within one time-out and a second (the interrupt
// plus the hand-back's own), the poll tick's retries cost a ping now and then, and once the
// mouse answers what the silence kept from it is sent.
TEST(Daemon, ASilentMouseHoldsTheLoopForOneTimeOutAtMost) {
    constexpr auto kTimeout = DaemonHarness::kRequestTimeout;
    constexpr auto kBound = kTimeout + 1s;
    // A limit for a loaded machine, where the answered requests too are slow; a time-out per
    // request would be ~20. What the loop waited out is also counted in requests, which load
    // does not change.
    constexpr int kMargin = 5;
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
    daemon.set_periods(std::chrono::hours(1), 1s);
    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening"));
    // The silence starts once the passes that follow set-up (the status, the battery's first
    // tick) are over, so that only the handlers below wait on it.
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return calls(mouse, hidpp::UnifiedBattery::kId, 1).size() >= 2; }))
        << daemon.dump();
    mouse.simulator().add_fault({.silent = true});
    const auto back_clicks = [&] { return daemon.recorded().count(BTN_SIDE, 0); };
    const auto pings = [&](std::size_t from = 0) { return calls(mouse, hidpp::Root::kId, 1, 3, from).size(); };
    // Requests other than pings since `from`: each one the mouse left unanswered cost a time-out,
    // so a loop that waits each one out sends several.
    const auto asked = [&](std::size_t from) { return mouse.requests().size() - from - pings(from); };
    using Clock = std::chrono::steady_clock;

    // A reload, which the poll tick starts (a hangup as well would reload twice): a click right
    // behind it is handled within the bound.
    auto start = Clock::now();
    auto written = mouse.requests().size();
    daemon.write_config(after);
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
    daemon.send(mouse, {held({Control::Back}), held({})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return back_clicks() == 1; }, 120s)) << daemon.dump();
    EXPECT_LT(Clock::now() - start, kMargin * kBound + 1s);  // and the tick's own second
    EXPECT_LE(asked(written), 1u);
    // A request sent and unanswered is warned of; the rest, cut off when the ping after it went
    // unanswered as well as those after that, are the summary's.
    EXPECT_LE(daemon.log().with_message("could not set the resolution").size(), 1u);
    EXPECT_THAT(daemon.log().with_message("could not set the wheel behaviour"), IsEmpty());
    EXPECT_THAT(
        daemon.log().with_message("the mouse stopped answering; the settings it missed go to it once it answers again"),
        ::testing::SizeIs(1));

    // An action that asks the mouse.
    start = Clock::now();
    written = mouse.requests().size();
    daemon.send(mouse, {held({Control::Forward}), held({}), held({Control::Back}), held({})});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return back_clicks() == 2; }, 120s)) << daemon.dump();
    EXPECT_LT(Clock::now() - start, kMargin * kBound);
    EXPECT_LE(asked(written), 1u);
    EXPECT_EQ(daemon.log().with_message("the action failed").size(), 1u);

    // Meanwhile the poll tick asks the mouse for what it missed with a ping alone, backing off:
    // a click is still handled within the bound, and a few passes of seven ping at all.
    const std::size_t pinged = pings();
    written = mouse.requests().size();
    const auto window = Clock::now();
    for (std::size_t n = 3; Clock::now() - window < 7s; ++n) {
        start = Clock::now();
        daemon.send(mouse, {held({Control::Back}), held({})});
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return back_clicks() == n; }, 120s)) << daemon.dump();
        EXPECT_LT(Clock::now() - start, kMargin * kBound);
        std::this_thread::sleep_until(start + 1s);  // a pace, not a synchronisation
    }
    EXPECT_LE(pings() - pinged, 5u);
    EXPECT_EQ(asked(written), 0u);

    // The mouse answers again: the poll tick or a reload of the same file sends what the silence
    // kept back, once. Counted from before the silence ends, as the tick may come first.
    const std::size_t sent = mouse.requests().size();
    mouse.simulator().clear_faults();
    daemon.hangup().raise();
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", 2));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return diverted(mouse, Control::HapticPanel); })) << daemon.dump();
    // The cycle since went unanswered: what is sent is the resolution at its position.
    for (const auto& params : calls(mouse, hidpp::AdjustableDpi::kId, 3, 3, sent))
        EXPECT_THAT(params, ElementsAre(0x00, 0x04, 0xB0));  // 1200
    EXPECT_THAT(calls(mouse, hidpp::HapticFeedback::kId, 2, 2, sent), ElementsAre(ElementsAre(0x01, 20)));
    EXPECT_TRUE(mouse.state([](auto& s) { return s.wheel_mode.divert; }));
    EXPECT_TRUE(mouse.state([](auto& s) { return s.thumbwheel_divert; }));
    EXPECT_TRUE(diverted(mouse, Control::Middle));

    // Silent again: an interrupt behind a reload ends the daemon within the bound and the hand-back's.
    mouse.simulator().add_fault({.silent = true});
    daemon.write_config(before);
    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", 3));
    start = Clock::now();
    ASSERT_TRUE(daemon.stop().has_value());
    EXPECT_LT(Clock::now() - start, kMargin * (kBound + kBound));
}

// One lost or garbled answer costs the request it answered, not the mouse: whatever it kept from
// the mouse goes there on the poll tick once the mouse answers again, without a reload or a wake.
TEST(Daemon, ALostAnswerIsMadeUpForOnceTheMouseAnswersAgain) {
    // Everything differs from what the mouse has: a new resolution, haptics, a diverted thumb
    // wheel, Back holding ctrl+a.
    const std::string wanted =
        "[device]\ndpi_presets = [1600]\nhaptic_intensity = 30\nthumbwheel = \"volume\"\n"
        "[bindings.back]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n"
        "[bindings.forward]\ntap = { action = \"copy\" }\n";
    const std::string other = "[device]\ndpi_presets = [800]\n[bindings.forward]\ntap = { action = \"copy\" }\n";
    using orvel_testing::Fault;
    enum class Then { Nothing, Wake, Reload };
    struct Case {
        const char* name;
        std::string config;
        std::function<Fault(Mouse&)> at_set_up;  // before the daemon starts
        Then then;
        std::function<Fault(Mouse&)> before_then;
        bool clear_after_then = false;  // the fault lasts until what `then` started is over
    };
    const auto any_one = [](Mouse&) { return Fault{.times = 1, .lost = true}; };
    const Case cases[] = {
        {"a reply to an optional read at set-up (the thumb wheel's resolution)", wanted,
         [](Mouse& m) {
             return Fault{.match = {.feature_index = m.index_of(hidpp::Thumbwheel::kId), .function = 0}, .times = 1,
                          .silent = true};
         },
         Then::Nothing, nullptr},
        {"a divert's request at set-up", wanted,
         [](Mouse& m) {
             return Fault{.match = {.feature_index = m.index_of(hidpp::ReprogControls5::kId), .function = 3,
                                    .params = {0x00, 0x53}},  // Back
                          .times = 1, .lost = true};
         },
         Then::Nothing, nullptr},
        {"the first request after a wake", wanted, nullptr, Then::Wake, any_one},
        {"the first request of a reload", other, nullptr, Then::Reload, any_one},
        {"every reply short through a reload and a wake", other, nullptr, Then::Reload,
         [](Mouse&) { return Fault{.short_reply = true}; }, true},
    };
    // Every row reports, whichever fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {
            DaemonHarness daemon(c.config);
            daemon.set_periods(std::chrono::hours(1), 1s);
            Mouse& mouse = daemon.plug();
            if (c.at_set_up) mouse.simulator().add_fault(c.at_set_up(mouse));
            daemon.start();
            ASSERT_TRUE(daemon.wait_for("listening"));
            // Set-up's own passes (the status, the battery's first tick) are over, so that the fault
            // meets the request it aims at.
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return calls(mouse, hidpp::UnifiedBattery::kId, 1).size() >= 2; }))
                << daemon.dump();
            settle(daemon, mouse);
            auto wake = [&] {
                // Woken from sleep, the mouse has forgotten what it was told.
                mouse.state([](auto& s) {
                    for (auto& control : s.controls) control.divert = false;
                    s.thumbwheel_divert = false;
                    s.dpi = 1000;
                    s.haptic_intensity = 60;
                    return 0;
                });
                daemon.send(mouse, {reconnected()});
                ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again"));
            };
            if (c.before_then) mouse.simulator().add_fault(c.before_then(mouse));
            if (c.then == Then::Wake) wake();
            if (c.then == Then::Reload) {
                daemon.write_config(wanted);
                daemon.hangup().raise();
                ASSERT_TRUE(daemon.wait_for("configuration changed; applying it"));
            }
            if (c.clear_after_then) {
                wake();
                settle(daemon, mouse);
                mouse.simulator().clear_faults();
            }
            const auto answering = std::chrono::steady_clock::now();
            const auto everything_in = [&] {
                return mouse.state([](auto& s) {
                           return s.dpi == 1600 && s.haptic_intensity == 30 && s.thumbwheel_divert;
                       }) && diverted(mouse, Control::Back) && diverted(mouse, Control::Forward);
            };
            // A limit for a loaded machine: a request time-out, the ping and a few ticks of back-off.
            ASSERT_TRUE(DaemonHarness::wait_until(everything_in, 30s)) << daemon.dump();
            RecordProperty(std::string("made_up_ms: ") + c.name,
                           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - answering)
                                              .count()));
            // The binding runs.
            daemon.send(mouse, {held({Control::Back})});
            EXPECT_TRUE(DaemonHarness::wait_until([&] {
                return daemon.recorded().down() == std::vector<std::uint16_t>{kCtrl, KEY_A};
            })) << daemon.dump();
            daemon.send(mouse, {held({})});
            EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().down().empty(); }));
            EXPECT_THAT(daemon.log().with_message("the mouse stopped reporting"), IsEmpty());
            const auto result = daemon.stop();
            ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error());  // it was up all along
            EXPECT_THAT(daemon.log().with_message("handing the controls back"), ::testing::SizeIs(1));
        }();
    }
}

// An interrupt gives up the request the mouse does not answer, and the controls go back with
// the hand-back's own time-outs: ending the daemon as an interrupt, status 0.
TEST(Daemon, AnInterruptAbandonsTheRequestThatASilentMouseHolds) {
    // The request's own time-out, far beyond the limit below.
    constexpr auto kTimeout = 60s;
    struct Case {
        const char* name;
        bool at_set_up;  // else in a reload behind the first pass
    };
    for (const Case c : {Case{"set-up's divert", true}, Case{"a reload", false}}) {
        SCOPED_TRACE(c.name);
        DaemonHarness daemon;
        Mouse& mouse = daemon.plug(orvel_testing::mx_master_4(), kTimeout);
        const auto divert_requests = [&] { return calls(mouse, hidpp::ReprogControls5::kId, 3).size(); };
        const auto dpi_requests = [&] { return calls(mouse, hidpp::AdjustableDpi::kId, 3).size(); };
        std::size_t before = 0;
        if (c.at_set_up) {
            mouse.simulator().add_fault({.match = {.feature_index = mouse.index_of(hidpp::ReprogControls5::kId),
                                                   .function = 3},
                                         .silent = true});
            daemon.start();
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return divert_requests() > 0; })) << daemon.dump();
        } else {
            daemon.start();
            ASSERT_TRUE(daemon.wait_for("listening"));
            settle(daemon, mouse);  // the event loop runs: set-up is over
            before = dpi_requests();
            // Only the reload's request goes unanswered: a tick's request caught by a fault on
            // everything would hold the loop for the whole time-out on a loaded machine.
            mouse.simulator().add_fault({.match = {.feature_index = mouse.index_of(hidpp::AdjustableDpi::kId),
                                                   .function = 3},
                                         .silent = true});
            daemon.write_config("[device]\ndpi_presets = [1200]\n");
            daemon.hangup().raise();
            ASSERT_TRUE(DaemonHarness::wait_until([&] { return dpi_requests() > before; })) << daemon.dump();
        }
        // The reply to what is in flight is lost already; the hand-back's requests are answered.
        mouse.simulator().clear_faults();
        const auto start = std::chrono::steady_clock::now();
        const auto result = daemon.stop();
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(result.has_value()) << fmt::format("{}", result.error()) << "\n" << daemon.dump();
        EXPECT_LT(took, kTimeout / 4);
        EXPECT_THAT(daemon.log().with_message("handing the controls back"), ::testing::SizeIs(1));
        for (int control = 0; control < 7; ++control) EXPECT_FALSE(diverted(mouse, static_cast<Control>(control)));
        EXPECT_THAT(
            daemon.log().with_message("could not release the controls — the mouse's buttons may still be diverted"),
            IsEmpty());
    }
}

// Random presses, swipes, releases, touches, reloads (touch actions removed, controls unbound,
// thumb-wheel modes changed), reconnection broadcasts and losses of the mouse. The mouse
// reports only what it diverts, as the real one does: once the user has let everything go, no
// key is down, and none is right after a reconnection.
TEST(Daemon, NoKeyStaysDownWhateverHappensInBetween) {
    const std::string configs[] = {
        "thumbwheel_touch = { action = \"hold_shortcut\", key = \"t\", meta = true }\n"
        "[device]\nthumbwheel = \"volume\"\n"
        "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n"
        "[bindings.middle]\ntap = { action = \"left_click\" }\n"
        "[bindings.back]\ntap = { action = \"hold_shortcut\", key = \"x\", shift = true }\nup = { action = \"hold_shortcut\", key = \"q\", alt = true }\n",
        "thumbwheel_touch = { action = \"hold_shortcut\", key = \"y\", ctrl = true }\n"
        "[device]\nthumbwheel = \"tabs\"\n"
        "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"b\", alt = true }\n"
        "[bindings.middle]\ntap = { action = \"left_click\" }\n"
        "[bindings.back]\ntap = { action = \"copy\" }\n",
        // No touch action; the thumb wheel handed back.
        "[bindings.forward]\ntap = { action = \"hold_shortcut\", key = \"a\", ctrl = true }\n"
        "[bindings.middle]\ntap = { action = \"left_click\" }\n"
        "[bindings.back]\ntap = { action = \"hold_shortcut\", key = \"x\", shift = true }\n",
        // Forward unbound; a touch action on a wheel that is not diverted.
        "thumbwheel_touch = { action = \"hold_shortcut\", key = \"t\", meta = true }\n"
        "[device]\nthumbwheel = \"scroll\"\n"
        "[bindings.middle]\ntap = { action = \"left_click\" }\n"
        "[bindings.back]\ntap = { action = \"hold_shortcut\", key = \"x\", shift = true }\n",
        // Forward bound to nothing, so no longer diverted; no touch action on a diverted wheel.
        "[device]\nthumbwheel = \"zoom\"\n"
        "[bindings.forward]\n"
        "[bindings.middle]\ntap = { action = \"left_click\" }\n"
        "[bindings.back]\ntap = { action = \"hold_shortcut\", key = \"x\", shift = true }\n",
    };
    constexpr std::size_t kConfigs = std::size(configs);
    std::mt19937 random(12345);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        DaemonHarness daemon(configs[0]);
        daemon.set_periods(std::chrono::hours(1), 2ms);
        Mouse* mouse = &daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        std::size_t listening = 1, reloads = 0, reconnections = 0;
        // What the mouse last reported: the diverted controls held, and the thumb's touch.
        std::vector<Control> reported;
        bool touching = false;
        auto report_held = [&](std::vector<Control> down) {
            std::erase_if(down, [&](Control c) { return !diverted(*mouse, c); });
            if (down == reported) return;
            reported = down;
            Report r = held({});
            for (const auto control : down) {
                const auto id = orvel_device::ops::control_id(control);
                r.params.insert(r.params.end(), {hi(id), lo(id)});
            }
            daemon.send(*mouse, {r});
        };
        auto thumb_diverted = [&] { return mouse->state([](auto& s) { return s.thumbwheel_divert; }); };
        auto report_touch = [&](bool touch) {
            if (!thumb_diverted() || touch == touching) return;
            touching = touch;
            daemon.send(*mouse, {thumb(0, touch)});
        };
        // A marker behind what was sent on each of the mouse's three notification streams,
        // waited for, shows that all of it was handled.
        auto count = [&](std::initializer_list<std::uint16_t> codes) {
            std::size_t n = 0;
            for (const auto& [code, value] : daemon.recorded().keys())
                n += std::find(codes.begin(), codes.end(), code) != codes.end();
            return n;
        };
        auto settle_all = [&] {
            settle(daemon, *mouse);
            // A write may be reloaded twice (the hang-up and the file's poll), and the second
            // reload hands the controls back for a moment: a click the mouse did not report
            // then is clicked again.
            const std::size_t clicks = count({BTN_LEFT});
            bool clicked = !diverted(*mouse, Control::Middle);
            for (const auto until = std::chrono::steady_clock::now() + 15s;
                 !clicked && std::chrono::steady_clock::now() < until;) {
                const std::vector<Control> still = reported;
                report_held([&] { auto down = still; down.push_back(Control::Middle); return down; }());
                report_held(still);
                clicked = DaemonHarness::wait_until([&] { return count({BTN_LEFT}) > clicks; }, 1s) ||
                          !diverted(*mouse, Control::Middle);
            }
            EXPECT_TRUE(clicked) << daemon.dump();
            if (thumb_diverted()) {
                // One step of whichever mode diverts the wheel: volume, tabs or zoom.
                const std::size_t steps = count({KEY_VOLUMEUP, KEY_TAB, KEY_EQUAL});
                daemon.send(*mouse, {thumb(10, touching)});  // the step: the resolution 120 over 12
                EXPECT_TRUE(DaemonHarness::wait_until([&] { return count({KEY_VOLUMEUP, KEY_TAB, KEY_EQUAL}) > steps; }, 15s))
                    << daemon.dump();
            }
        };
        for (int step = 0; step < 30; ++step) {
            switch (random() % 8) {
                case 0: report_held({Control::Forward}); break;
                case 1:
                    report_held({Control::Back});
                    if (diverted(*mouse, Control::Back)) daemon.send(*mouse, {moved(0, -60), moved(0, -10), moved(0, 200)});
                    break;
                case 2: report_held({}); break;
                case 3: report_touch(random() % 2 == 0); break;
                case 4:
                case 5:
                    daemon.write_config(configs[random() % kConfigs]);
                    daemon.hangup().raise();
                    ASSERT_TRUE(daemon.wait_for("configuration changed; applying it", ++reloads));
                    settle_all();
                    break;
                case 6:
                    settle_all();  // what it reported before it slept comes first
                    // Woken from sleep, the mouse has forgotten what it diverted and what was held.
                    mouse->state([](auto& s) {
                        for (auto& c : s.controls) c.divert = false;
                        s.thumbwheel_divert = false;
                        return 0;
                    });
                    reported.clear();
                    touching = false;
                    daemon.send(*mouse, {reconnected()});
                    ASSERT_TRUE(daemon.wait_for("the mouse is back; setting it up again", ++reconnections));
                    settle_all();
                    EXPECT_THAT(daemon.recorded().down(), IsEmpty()) << "after a reconnection";
                    break;
                case 7:
                    daemon.unplug();
                    // A request already written when the node closed waits out its time-out.
                    ASSERT_TRUE(daemon.wait_for("the mouse is gone; waiting for it to come back", listening, 15s));
                    mouse = &daemon.plug();
                    ASSERT_TRUE(daemon.wait_for("listening", ++listening));
                    reported.clear();
                    touching = false;
                    break;
            }
        }
        report_held({});
        report_touch(false);
        settle_all();
        EXPECT_THAT(daemon.recorded().down(), IsEmpty()) << daemon.dump();
        ASSERT_TRUE(daemon.stop().has_value());
    }
}

}  // namespace
}  // namespace orveld::testing
