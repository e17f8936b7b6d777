/*
 * Tests the tables that map each control to the actions of its gestures. Cases cover the built-in
 * defaults, a written [bindings] table that replaces them whole, and per-profile overrides
 * resolved by Config::bindings_for. They also cover the action pairs a thumbwheel mode stands for.
 * Bindings and GestureMap are compared as whole maps, so both a missing control and an extra
 * gesture fail the checks.
 */
#include "orvel_core/bindings.h"

#include <gtest/gtest.h>

#include "config_dir.h"
#include "orvel_core/config.h"

namespace orvel_core {
namespace {

using testing::ConfigDir;

// A one-entry map that binds only the tap gesture.
GestureMap taps(ActionKind kind) { return {{Gesture::Tap, Action(kind)}}; }

TEST(Bindings, BuiltInTable) {
    const Bindings expected{
        {Control::Middle, taps(ActionKind::MiddleClick)},
        {Control::Back, taps(ActionKind::MouseBack)},
        {Control::Forward, taps(ActionKind::MouseForward)},
        {Control::GestureButton, taps(ActionKind::Overview)},
        {Control::ModeShift, taps(ActionKind::ToggleSmartShift)},
        {Control::HapticPanel, taps(ActionKind::ShowActionsRing)},
    };
    EXPECT_EQ(default_bindings(), expected);
    // VirtualGesture has no default, so it is absent from the map rather than bound to Nothing.
    EXPECT_FALSE(default_bindings().contains(Control::VirtualGesture));
}

TEST(Bindings, AWrittenTableReplacesTheBuiltInOnesWhole) {
    const ConfigDir dir;
    // One gesture for one control drops all six built-in entries, not only gesture_button's.
    const auto one = dir.load("[bindings.gesture_button.up]\naction = \"overview\"\n");
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->bindings, (Bindings{{Control::GestureButton, {{Gesture::Up, Action(ActionKind::Overview)}}}}));

    // An explicit empty table leaves no bindings at all.
    const auto none = dir.load("bindings = {}");
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->bindings.empty());

    // A control written without gestures stays in the map, unbound.
    const auto empty = dir.load("[bindings.back]\n");
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(empty->bindings, (Bindings{{Control::Back, {}}}));
}

TEST(Bindings, ProfilesOverrideWholeControls) {
    Config config;
    config.bindings = {
        {Control::Back, {{Gesture::Tap, Action(ActionKind::MouseBack)}, {Gesture::Up, Action(ActionKind::Copy)}}},
        {Control::Middle, taps(ActionKind::MiddleClick)},
        {Control::GestureButton, taps(ActionKind::Overview)},
    };
    // The profile replaces Back, adds Forward and empties GestureButton, covering each way an
    // override can act.
    config.profiles["work"] = Profile{
        {
            {Control::Back, {{Gesture::Down, Action(ActionKind::Paste)}}},
            {Control::Forward, taps(ActionKind::NextTab)},
            {Control::GestureButton, {}},
        },
        Ring{},
    };

    // No profile name, or one that matches no profile, gives the base bindings unchanged.
    EXPECT_EQ(config.bindings_for(std::nullopt), config.bindings);
    EXPECT_EQ(config.bindings_for("nowhere"), config.bindings);
    EXPECT_EQ(config.bindings_for("Work"), config.bindings);  // names compare byte by byte
    const Bindings expected{
        {Control::Middle, taps(ActionKind::MiddleClick)},
        {Control::Back, {{Gesture::Down, Action(ActionKind::Paste)}}},
        {Control::Forward, taps(ActionKind::NextTab)},
        {Control::GestureButton, {}},
    };
    // A named control's whole gesture map is replaced, so Back keeps only Down and loses the base
    // Tap and Up. Controls the profile does not name, here Middle, come from the base, and an
    // empty map still replaces.
    EXPECT_EQ(config.bindings_for("work"), expected);
    // The configuration itself is left as it was.
    EXPECT_EQ(config.bindings.at(Control::Back).size(), 2u);

    const Config empty_base = [] {
        Config c;
        c.bindings.clear();
        c.profiles["p"] = Profile{};
        return c;
    }();
    // An empty base with an empty profile resolves to an empty map.
    EXPECT_TRUE(empty_base.bindings_for("p").empty());
}

TEST(Bindings, ThumbwheelModePairs) {
    // Scroll has no action pair; each other mode gives its increase and decrease actions as first
    // and second.
    EXPECT_EQ(actions(ThumbwheelMode::Scroll), std::nullopt);
    EXPECT_EQ(actions(ThumbwheelMode::Volume),
              std::pair(Action(ActionKind::VolumeUp), Action(ActionKind::VolumeDown)));
    EXPECT_EQ(actions(ThumbwheelMode::Tabs), std::pair(Action(ActionKind::NextTab), Action(ActionKind::PrevTab)));
    EXPECT_EQ(actions(ThumbwheelMode::Desktops),
              std::pair(Action(ActionKind::NextDesktop), Action(ActionKind::PreviousDesktop)));
    const auto zoom = actions(ThumbwheelMode::Zoom);
    ASSERT_TRUE(zoom);
    // Zoom uses shortcuts, and the labels below show the true flag as ctrl.
    EXPECT_EQ(zoom->first, Action(ActionKind::Shortcut, Shortcut{"equal", true}));
    EXPECT_EQ(zoom->second, Action(ActionKind::Shortcut, Shortcut{"minus", true}));
    EXPECT_EQ(zoom->first.label(), "ctrl+equal");
    EXPECT_EQ(zoom->second.label(), "ctrl+minus");
}

}  // namespace
}  // namespace orvel_core
