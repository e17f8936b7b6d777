/*
 * Drives the ops functions against a SimulatedMouse built from the mx_master_4 state. It checks
 * the exact HID++ requests that reach the mouse, the text rendered from each result and, where
 * asked, the simulated state afterwards. The main test runs every Case from cases() on a fresh
 * mouse. Setup is applied before the mouse is built, and requests are counted only after
 * construction, so identification traffic is excluded. Further tests cover a missing or too-old
 * feature failing as Unsupported before anything is sent, error replies becoming Protocol errors,
 * and release_all continuing past failures. They also cover DPI rounding and control-id round
 * trips.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/device_friendly_name.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/feature/force_sensing_button.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/hosts_info.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"
#include "orvel_device/ops.h"
#include "orvel_device/thumbwheel.h"
#include "orvel_testing/simulated_mouse.h"

namespace orvel_device {
namespace {

using namespace std::chrono_literals;
using orvel_core::Control;
using orvel_testing::MouseState;
using testing::SimulatedMouse;

// One request as the mouse should receive it: feature, function and parameters (every later
// parameter byte 0).
struct Sent {
    // Holds the feature id, not the index. The test maps it through mouse.index_of before
    // comparing it with the request's feature index.
    std::uint16_t feature;
    std::uint8_t function;
    // Lists only the leading bytes that matter. The test pads or cuts it to the request's
    // parameter length, so any missing trailing byte must be zero.
    std::vector<std::uint8_t> params;
};

// Renders a result as one comparable string: an error becomes "error: " plus its message, and a
// value goes through the given formatter. Callers name T explicitly because a lambda argument does
// not deduce T through std::function.
template <class T>
std::string show(const std::expected<T, DeviceError>& result, const std::function<std::string(const T&)>& value) {
    if (!result) return "error: " + result.error().message();
    return value(*result);
}

// Overload for operations without a value: "ok" on success.
std::string show(const std::expected<void, DeviceError>& result) {
    return result ? "ok" : "error: " + result.error().message();
}

// Each host becomes a bracketed name followed by the flags that are set. An unnamed, unpaired slot
// shows as "[]", as in "[workstation paired current][][laptop paired]".
std::string show_hosts(const std::vector<orvel_core::Host>& hosts) {
    std::string text;
    for (const auto& host : hosts)
        text += fmt::format("[{}{}{}]", host.name, host.paired ? " paired" : "", host.current ? " current" : "");
    return text;
}

// Copies the characters as raw bytes, without a terminator, to build name payloads.
std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Takes the prefix by value so a braced literal such as {0x00} can be extended and returned.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* name;
    std::function<void(MouseState&)> setup;  // before the mouse is identified
    // Runs the operation on the mouse's link and renders its result with show.
    std::function<std::string(const Link&)> run;
    // The requests expected after identification, in order. An empty list asserts that nothing is
    // sent, as for the haptic intensity of 101.
    std::vector<Sent> sent;
    std::string result;
    // Checks the mouse's state afterwards; empty when the result says enough.
    std::function<std::string(const MouseState&)> state = {};
    std::string state_after = {};
};

const auto keep = [](MouseState&) {};

std::vector<Case> cases() {
    using hidpp::AdjustableDpi;
    using hidpp::ChangeHost;
    using hidpp::DeviceFriendlyName;
    using hidpp::DeviceInformation;
    using hidpp::ForceSensingButton;
    using hidpp::HapticFeedback;
    using hidpp::HiResWheel;
    using hidpp::HostsInfo;
    using hidpp::ReprogControls5;
    using hidpp::SmartShiftWheelEnhanced;
    using hidpp::Thumbwheel;
    using hidpp::UnifiedBattery;
    // The ReprogControls5 function-3 request that returns a control to native handling: the cid
    // high byte, the cid low byte, then 0x22. For example, 0x1A0 gives {0x01, 0xA0, 0x22}.
    // Diverting sends 0x23 for presses and 0x33 for presses and motion in that third byte.
    const auto native = [](std::uint16_t cid) {
        return Sent{ReprogControls5::kId, 3, {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid), 0x22}};
    };
    // Replaces the mouse's force buttons with a single button having the given limits. The
    // initializer lists maximum before minimum.
    const auto force = [](std::uint16_t minimum, std::uint16_t maximum) {
        return [=](MouseState& s) { s.force_buttons = {{false, 0, maximum, minimum}}; };
    };
    // Renders device information as firmware|serial|model, with empty fields left empty.
    const auto about = [](const Link& l) {
        return show<orvel_core::About>(ops::device_information(l), [](const auto& a) {
            return fmt::format("{}|{}|{}", a.firmware, a.serial, a.model);
        });
    };
    // Renders the percentage, or "none" when absent, then the charging and low flags.
    const auto battery = [](const Link& l) {
        return show<orvel_core::Battery>(ops::battery(l), [](const auto& b) {
            return fmt::format("{} charging {} low {}", b.percentage ? std::to_string(*b.percentage) : "none",
                               b.charging, b.low);
        });
    };
    // set_dpi sends 1600 = 0x0640 big-endian after a leading zero byte, and the state check
    // confirms the mouse stored 1600.
    return {
        {"set_dpi", keep, [](const Link& l) { return show(ops::set_dpi(l, 1600)); },
         {{AdjustableDpi::kId, 3, {0x00, 0x06, 0x40}}}, "ok",
         [](const MouseState& s) { return std::to_string(s.dpi); }, "1600"},
        {"smartshift_mode", keep,
         [](const Link& l) {
             // The read uses function 1 with no parameters, and the values come from the
             // mx_master_4 state. In the set_smartshift rows below, ratchet is mode 2 and free
             // spin is mode 1. An omitted threshold is sent as 0xFF and an omitted torque as 0x00,
             // while 50 becomes 0x32 and 20 becomes 0x14.
             return show<hidpp::SmartShiftMode>(ops::smartshift_mode(l), [](const auto& m) {
                 return fmt::format("mode {} threshold {} torque {}", m.mode, m.auto_disengage, m.torque);
             });
         },
         {{SmartShiftWheelEnhanced::kId, 1, {}}}, "mode 2 threshold 10 torque 50"},
        {"set_smartshift ratchet, force only", keep,
         [](const Link& l) { return show(ops::set_smartshift(l, false, std::nullopt, 50)); },
         {{SmartShiftWheelEnhanced::kId, 2, {0x02, 0xFF, 0x32}}}, "ok"},
        {"set_smartshift free spin, threshold only", keep,
         [](const Link& l) { return show(ops::set_smartshift(l, true, 20, std::nullopt)); },
         {{SmartShiftWheelEnhanced::kId, 2, {0x01, 0x14, 0x00}}}, "ok",
         [](const MouseState& s) { return fmt::format("{} {}", s.smartshift_mode, s.auto_disengage); }, "1 20"},
        {"set_wheel_reporting keeps the inversion", [](MouseState& s) { s.wheel_mode = {false, false, true}; },
         [](const Link& l) { return show(ops::set_wheel_reporting(l, true)); },
         {{HiResWheel::kId, 1, {}}, {HiResWheel::kId, 2, {0x07}}}, "ok"},
        {"set_wheel_reporting off", [](MouseState& s) { s.wheel_mode = {true, true, false}; },
         [](const Link& l) { return show(ops::set_wheel_reporting(l, false)); },
         {{HiResWheel::kId, 1, {}}, {HiResWheel::kId, 2, {0x00}}}, "ok"},
        {"wheel_multiplier", keep,
         [](const Link& l) {
             // The wheel setters above read the mode (function 1) before writing it (function 2),
             // so the setting not being changed survives. For example, both the reporting and the
             // inversion setters end at 0x07 when the other setting was already on. The multiplier
             // itself is read with function 0 and is 8 in the default state.
             return show<std::uint8_t>(ops::wheel_multiplier(l), [](auto m) { return std::to_string(m); });
         },
         {{HiResWheel::kId, 0, {}}}, "8"},
        {"set_wheel_inverted keeps the reporting", [](MouseState& s) { s.wheel_mode = {true, true, false}; },
         [](const Link& l) { return show(ops::set_wheel_inverted(l, true)); },
         {{HiResWheel::kId, 1, {}}, {HiResWheel::kId, 2, {0x07}}}, "ok"},
        {"set_thumbwheel_reporting diverted is never inverted", keep,
         [](const Link& l) { return show(ops::set_thumbwheel_reporting(l, true, true)); },
         {{Thumbwheel::kId, 2, {0x01, 0x00}}}, "ok"},
        {"set_thumbwheel_reporting native inverted", keep,
         [](const Link& l) { return show(ops::set_thumbwheel_reporting(l, false, true)); },
         {{Thumbwheel::kId, 2, {0x00, 0x01}}}, "ok"},
        {"thumbwheel resolution is the diverted one", keep,
         [](const Link& l) {
             // In the reporting rows above, requesting inversion while diverted still sends {0x01,
             // 0x00}, while native with inversion sends {0x00, 0x01}. Resolution is read with
             // function 0 and gives 120.
             return show<std::uint16_t>(thumbwheel::resolution(l), [](auto r) { return std::to_string(r); });
         },
         {{Thumbwheel::kId, 0, {}}}, "120"},
        {"set_diversion presses", keep,
         [](const Link& l) { return show(ops::set_diversion(l, Control::GestureButton, Diversion::Presses)); },
         {{ReprogControls5::kId, 3, {0x00, 0xC3, 0x23}}}, "ok"},
        {"set_diversion presses and motion", keep,
         [](const Link& l) {
             // The request carries the control's cid big-endian, then the mode byte: GestureButton
             // is 0xC3 and HapticPanel is 0x1A0. The state check reads controls[6] for the panel
             // and expects both divert and raw_xy set. The rows that follow cover several cases.
             // release_all restores seven cids in a fixed order. Haptic intensity 0 sends {0x00,
             // 0x00} and 60 sends {0x01, 0x3C}. The panel force rows map a percentage between the
             // button's limits.
             return show(ops::set_diversion(l, Control::HapticPanel, Diversion::PressesAndMotion));
         },
         {{ReprogControls5::kId, 3, {0x01, 0xA0, 0x33}}}, "ok",
         [](const MouseState& s) { return fmt::format("{} {}", s.controls[6].divert, s.controls[6].raw_xy); },
         "true true"},
        {"set_diversion native", keep,
         [](const Link& l) { return show(ops::set_diversion(l, Control::Middle, Diversion::Native)); },
         {native(0x52)}, "ok"},
        {"release_all", keep, [](const Link& l) { return show(ops::release_all(l)); },
         {native(0x52), native(0x53), native(0x56), native(0xC3), native(0xC4), native(0xD7), native(0x1A0)}, "ok"},
        {"set_haptic_intensity off", keep, [](const Link& l) { return show(ops::set_haptic_intensity(l, 0)); },
         {{HapticFeedback::kId, 2, {0x00, 0x00}}}, "ok"},
        {"set_haptic_intensity 60", keep, [](const Link& l) { return show(ops::set_haptic_intensity(l, 60)); },
         {{HapticFeedback::kId, 2, {0x01, 0x3C}}}, "ok"},
        {"set_haptic_intensity above 100", keep, [](const Link& l) { return show(ops::set_haptic_intensity(l, 101)); },
         {}, "error: 101 is not a valid haptic intensity"},
        {"play_waveform", keep, [](const Link& l) { return show(ops::play_waveform(l, 4)); },
         {{HapticFeedback::kId, 4, {0x04}}}, "ok"},
        {"set_panel_force halfway", force(100, 400), [](const Link& l) { return show(ops::set_panel_force(l, 0, 50)); },
         {{ForceSensingButton::kId, 1, {0x00}}, {ForceSensingButton::kId, 3, {0x00, 0x00, 0xFA}}}, "ok"},
        {"set_panel_force above 100 percent", force(100, 400),
         [](const Link& l) { return show(ops::set_panel_force(l, 0, 200)); },
         {{ForceSensingButton::kId, 1, {0x00}}, {ForceSensingButton::kId, 3, {0x00, 0x01, 0x90}}}, "ok"},
        {"set_panel_force maximum below minimum", force(100, 50),
         [](const Link& l) { return show(ops::set_panel_force(l, 0, 80)); },
         {{ForceSensingButton::kId, 1, {0x00}}, {ForceSensingButton::kId, 3, {0x00, 0x00, 0x64}}}, "ok"},
        {"set_panel_force truncates", force(0, 1000), [](const Link& l) { return show(ops::set_panel_force(l, 0, 33)); },
         {{ForceSensingButton::kId, 1, {0x00}}, {ForceSensingButton::kId, 3, {0x00, 0x01, 0x4A}}}, "ok"},
        {"set_friendly_name default", keep,
         [](const Link& l) { return show(ops::set_friendly_name(l, std::nullopt)); },
         {{DeviceFriendlyName::kId, 4, {}}}, "ok"},
        {"set_friendly_name", keep, [](const Link& l) { return show(ops::set_friendly_name(l, "Desk mouse")); },
         {{DeviceFriendlyName::kId, 0, {}},
          {DeviceFriendlyName::kId, 0, {}},
          {DeviceFriendlyName::kId, 3, concat({0x00}, bytes("Desk mouse"))}},
         "ok", [](const MouseState& s) { return s.friendly_name; }, "Desk mouse"},
        {"set_friendly_name splits no character", [](MouseState& s) { s.friendly_name_max = 5; },
         [](const Link& l) { return show(ops::set_friendly_name(l, "abcd\xC3\xA9")); },
         {{DeviceFriendlyName::kId, 0, {}},
          {DeviceFriendlyName::kId, 0, {}},
          {DeviceFriendlyName::kId, 3, concat({0x00}, bytes("abcd"))}},
         "ok"},
        {"set_host_name when the mouse has it", keep,
         [](const Link& l) { return show(ops::set_host_name(l, "workstation")); },
         {{HostsInfo::kId, 0, {}}, {HostsInfo::kId, 1, {0x00}}, {HostsInfo::kId, 3, {0x00, 0x00}}}, "ok"},
        {"set_host_name writes a new name", keep, [](const Link& l) { return show(ops::set_host_name(l, "desk")); },
         {{HostsInfo::kId, 0, {}},
          {HostsInfo::kId, 1, {0x00}},
          {HostsInfo::kId, 3, {0x00, 0x00}},
          {HostsInfo::kId, 4, concat({0x00, 0x00}, bytes("desk"))}},
         "ok", [](const MouseState& s) { return s.hosts[0].name; }, "desk"},
        {"set_host_name without a current host", [](MouseState& s) { s.current_host.reset(); },
         [](const Link& l) { return show(ops::set_host_name(l, "desk")); }, {{HostsInfo::kId, 0, {}}}, "ok"},
        {"paired_hosts", keep,
         [](const Link& l) { return show<std::vector<orvel_core::Host>>(ops::paired_hosts(l), show_hosts); },
         {{HostsInfo::kId, 0, {}},
          {HostsInfo::kId, 1, {0x00}},
          {HostsInfo::kId, 3, {0x00, 0x00}},
          {HostsInfo::kId, 1, {0x01}},
          {HostsInfo::kId, 1, {0x02}},
          {HostsInfo::kId, 3, {0x02, 0x00}}},
         "[workstation paired current][][laptop paired]"},
        {"switch_host", keep, [](const Link& l) { return show(ops::switch_host(l, 2)); },
         {{ChangeHost::kId, 1, {0x02}}}, "ok"},
        {"device_information", keep, about,
         {{DeviceInformation::kId, 1, {0x00}}, {DeviceInformation::kId, 1, {0x01}}, {DeviceInformation::kId, 2, {}}},
         "MPM 29.00.0012|2447LZ0ABC12|b042"},
        {"device_information trims and pads",
         [](MouseState& s) {
             // Only entities 0 and 1 are queried. The first active entity, entity 1, supplies the
             // firmware text. Its prefix "AB " loses the trailing space, and the version parts
             // print as zero-padded hex of widths 2, 2 and 4, so 0x12, 0x05 and 0x0042 give
             // "12.05.0042". In the following rows, no active entity among three leaves the
             // firmware empty, and a serial that is not UTF-8 is reported as empty.
             s.entity_count = 2;
             // With no serial support, no function-2 request is sent and the serial field stays
             // empty.
             s.serial_supported = false;
             s.firmware = {{0, {'B', 'O', 'T'}, 0x01, 0x02, 0x0003, false, 0}, {1, {'A', 'B', ' '}, 0x12, 0x05, 0x0042, true, 0}};
         },
         about,
         {{DeviceInformation::kId, 1, {0x00}}, {DeviceInformation::kId, 1, {0x01}}}, "AB 12.05.0042||b042"},
        {"device_information without an active entity", [](MouseState& s) { s.firmware[1].active = false; },
         about,
         {{DeviceInformation::kId, 1, {0x00}},
          {DeviceInformation::kId, 1, {0x01}},
          {DeviceInformation::kId, 1, {0x02}},
          {DeviceInformation::kId, 2, {}}},
         "|2447LZ0ABC12|b042"},
        {"device_information with a serial that is not UTF-8", [](MouseState& s) { s.serial = "2447LZ0ABC\xFF\xFE"; },
         about,
         {{DeviceInformation::kId, 1, {0x00}}, {DeviceInformation::kId, 1, {0x01}}, {DeviceInformation::kId, 2, {}}},
         "MPM 29.00.0012||b042"},
        {"battery", keep, battery,
         {{UnifiedBattery::kId, 0, {}}, {UnifiedBattery::kId, 1, {}}}, "85 charging false low false"},
        {"battery without a state of charge, charging, low",
         [](MouseState& s) {
             // With these capabilities no state of charge is reported, so the percentage shows
             // "none".
             s.battery_capabilities = 0x000F;
             // A charging value of 2 reads as charging. The next case shows that 3 does not.
             s.charging = 2;
             // A battery level of 2 reads as low. The next case shows that 4 does not.
             s.battery_level = 2;
         },
         battery,
         {{UnifiedBattery::kId, 0, {}}, {UnifiedBattery::kId, 1, {}}}, "none charging true low true"},
        {"battery charging 3 is not charging, level 4 is not low",
         [](MouseState& s) {
             s.charging = 3;
             s.battery_level = 4;
         },
         battery, {{UnifiedBattery::kId, 0, {}}, {UnifiedBattery::kId, 1, {}}}, "85 charging false low false"},
    };
}

// A new state and mouse are built for every case, so the state changes and requests of one case
// cannot reach the next.
TEST(Ops, SendExactBytesAndDecodeReplies) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Setup must run on the state before SimulatedMouse is constructed, because construction
        // identifies the mouse from that state.
        MouseState state = orvel_testing::mx_master_4();
        c.setup(state);
        SimulatedMouse mouse(state);
        // The requests made during identification are counted here and skipped in the comparison
        // below.
        const std::size_t before = mouse.requests().size();

        EXPECT_EQ(c.run(mouse.link()), c.result);
        // Requests without a reply may still be on their way to the mouse.
        mouse.simulator().wait_received(before + c.sent.size(), 1s);
        const auto requests = mouse.requests();
        // A count mismatch ends the whole test, not just this case, because ASSERT returns from
        // the test body.
        ASSERT_EQ(requests.size() - before, c.sent.size());
        for (std::size_t i = 0; i < c.sent.size(); ++i) {
            const auto& request = requests[before + i];
            const auto& expected = c.sent[i];
            // Requests carry only the feature index, so the expected id is mapped to the index the
            // simulated mouse assigned.
            EXPECT_EQ(request.feature_index(), mouse.index_of(expected.feature)) << "request " << i;
            EXPECT_EQ(request.function(), expected.function) << "request " << i;
            std::vector<std::uint8_t> params = expected.params;
            // Zero-pads the expected bytes to the request's length, so trailing bytes beyond those
            // listed must be zero.
            params.resize(request.params().size());
            EXPECT_EQ(std::vector<std::uint8_t>(request.params().begin(), request.params().end()), params)
                << "request " << i << ": " << request.debug();
        }
        if (c.state) {
            // Reads the simulated state through a callback after the operation has finished.
            EXPECT_EQ(mouse.state([&](const MouseState& s) { return c.state(s); }), c.state_after);
        }
    }
}

// Each row removes one feature id from the mouse and expects Unsupported for exactly that id, with
// no request beyond identification.
TEST(Ops, MissingFeatureIsUnsupportedBeforeAnythingIsSent) {
    struct Missing {
        std::uint16_t feature;
        std::function<std::expected<void, DeviceError>(const Link&)> run;
    };
    // Drops the value of a successful result so every row can share one void signature.
    const auto voided = [](auto result) -> std::expected<void, DeviceError> {
        if (!result) return std::unexpected(result.error());
        return {};
    };
    const Missing cases[] = {
        {0x2201, [](const Link& l) { return ops::set_dpi(l, 1600); }},
        // The lookup comes before the range check.
        {0x19B0, [](const Link& l) { return ops::set_haptic_intensity(l, 101); }},
        {0x19C0, [](const Link& l) { return ops::set_panel_force(l, 0, 50); }},
        {0x1B04, [](const Link& l) { return ops::release_all(l); }},
        {0x1815, [&](const Link& l) { return voided(ops::paired_hosts(l)); }},
        {0x1814, [](const Link& l) { return ops::switch_host(l, 1); }},
        {0x1004, [&](const Link& l) { return voided(ops::battery(l)); }},
        {0x2150, [&](const Link& l) { return voided(thumbwheel::resolution(l)); }},
        {0x2121, [&](const Link& l) { return voided(ops::wheel_multiplier(l)); }},
        {0x2111, [&](const Link& l) { return voided(ops::smartshift_mode(l)); }},
        {0x0007, [](const Link& l) { return ops::set_friendly_name(l, "x"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:04x}", c.feature));
        // Builds the mouse from a state that lacks only the given feature.
        SimulatedMouse mouse(testing::without_feature(c.feature));
        const std::size_t before = mouse.requests().size();
        const auto result = c.run(mouse.link());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), DeviceError::unsupported(c.feature));
        EXPECT_EQ(mouse.requests().size(), before);
    }
}

TEST(Ops, HostsInfoBelowVersionTwoIsUnsupported) {
    MouseState state = orvel_testing::mx_master_4();
    // The feature stays listed but at version 1, and paired_hosts still refuses it as unreported.
    for (auto& slot : state.features)
        if (slot.id == hidpp::HostsInfo::kId) slot.version = 1;
    SimulatedMouse mouse(state);
    const auto hosts = ops::paired_hosts(mouse.link());
    ASSERT_FALSE(hosts);
    EXPECT_EQ(hosts.error().message(), "the device does not report feature 0x1815");
}

TEST(Ops, FailedRequestIsProtocolError) {
    SimulatedMouse mouse;
    // Every request to the AdjustableDpi index gets an invalid-argument error reply. set_dpi must
    // surface this as a Protocol error with the feature-error message.
    mouse.simulator().add_fault({.match = {.feature_index = mouse.index_of(hidpp::AdjustableDpi::kId)},
                                 .error = orvel_testing::ErrorReply{.code = orvel_testing::kErrorInvalidArgument}});
    const auto result = ops::set_dpi(mouse.link(), 1600);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DeviceError::Kind::Protocol);
    EXPECT_EQ(result.error().message(), "HID++ request failed: a HID++2.0 feature returned an error");
}

TEST(Ops, ReleaseAllTriesEveryControlAndReturnsTheFirstFailure) {
    SimulatedMouse mouse;
    // Forward (0x56) and the virtual gesture button (0xD7) refuse.
    const std::uint8_t reprog = mouse.index_of(hidpp::ReprogControls5::kId);
    for (const std::uint8_t cid : {0x56, 0xD7})
        mouse.simulator().add_fault({.match = {.feature_index = reprog, .params = {0x00, cid}},
                                     .error = orvel_testing::ErrorReply{.code = orvel_testing::kErrorInvalidArgument}});
    const std::size_t before = mouse.requests().size();

    const auto result = ops::release_all(mouse.link());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DeviceError::protocol("a HID++2.0 feature returned an error"));
    const auto requests = mouse.requests();
    // All seven restore requests must still go out even though two of them fail.
    ASSERT_EQ(requests.size() - before, 7u);
    const std::uint16_t order[] = {0x52, 0x53, 0x56, 0xC3, 0xC4, 0xD7, 0x1A0};
    // param_u16(0) reads the first two parameter bytes, which hold the cid.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(requests[before + i].param_u16(0), order[i]);
}

// Values round to the nearest multiple of 50, with a tie going down, and are clamped to 200
// through 8000. For example, 225 gives 200 and 226 gives 250, 1075 gives 1050, 150 is raised to
// 200, and 65535 is capped at 8000.
TEST(Ops, RoundDpi) {
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 200},     {150, 200},   {200, 200},   {201, 200},   {224, 200},    {225, 200},  {226, 250},
        {1025, 1000}, {1026, 1050}, {1075, 1050}, {7999, 8000}, {8000, 8000}, {12000, 8000}, {65535, 8000},
    };
    for (const auto& [requested, rounded] : cases) EXPECT_EQ(ops::round_dpi(requested), rounded) << requested;
}

TEST(Ops, ControlIdsAndDiversionNames) {
    // Enum values 0 through 6 must survive control_id followed by control_of.
    for (std::uint8_t n = 0; n <= 6; ++n) {
        const auto control = static_cast<Control>(n);
        EXPECT_EQ(ops::control_of(ops::control_id(control)), control);
    }
    // Cids that are not any control's id, such as 0 and 0x00C5, give nullopt.
    EXPECT_EQ(ops::control_of(0), std::nullopt);
    EXPECT_EQ(ops::control_of(0x00C5), std::nullopt);
    // to_string gives the enumerator names as they are spelled.
    EXPECT_EQ(to_string(Diversion::Native), "Native");
    EXPECT_EQ(to_string(Diversion::Presses), "Presses");
    EXPECT_EQ(to_string(Diversion::PressesAndMotion), "PressesAndMotion");
}

}  // namespace
}  // namespace orvel_device
