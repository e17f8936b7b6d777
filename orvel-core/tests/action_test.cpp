/*
 * Checks how actions are read from a configuration file. Each test writes a thumbwheel_touch table
 * into a ConfigDir, loads it through Config::load and compares the resulting Action's kind, fields
 * and label. The plain table lists every action name in ActionKind's order, so one loop checks the
 * name, the enum value's index and the label together. Further tests cover exact name matching,
 * the keys each variant takes or ignores, how launch labels come from the program path, and
 * equality.
 */
#include "orvel_core/action.h"

#include <gtest/gtest.h>

#include "config_dir.h"

namespace orvel_core {
namespace {

using testing::ConfigDir;

// Each written name, the variant it reads as and its label; in the fixed order.
struct Written {
    // The text written as the value of the action key.
    const char* name;
    // Each non-empty value starts with ", " so it can be spliced directly after the action key
    // inside the inline table.
    const char* fields;  // further keys of the action's table
    // The kind the name must read as; its numeric value must equal the row's index.
    ActionKind kind;
    // The exact text label() must return for this row.
    const char* label;
};

// Row i must hold the ActionKind whose numeric value is i, as the loop below checks, so a new kind
// needs its row at the matching position.
constexpr Written plain[] = {
    {"nothing", "", ActionKind::Nothing, "Do Nothing"},
    {"left_click", "", ActionKind::LeftClick, "Left Click"},
    {"right_click", "", ActionKind::RightClick, "Right Click"},
    {"middle_click", "", ActionKind::MiddleClick, "Middle Click"},
    {"mouse_back", "", ActionKind::MouseBack, "Back (Button 4)"},
    {"mouse_forward", "", ActionKind::MouseForward, "Forward (Button 5)"},
    {"copy", "", ActionKind::Copy, "Copy"},
    {"paste", "", ActionKind::Paste, "Paste"},
    {"cut", "", ActionKind::Cut, "Cut"},
    {"undo", "", ActionKind::Undo, "Undo"},
    {"redo", "", ActionKind::Redo, "Redo"},
    {"select_all", "", ActionKind::SelectAll, "Select All"},
    {"find", "", ActionKind::Find, "Find"},
    {"save", "", ActionKind::Save, "Save"},
    {"browser_back", "", ActionKind::BrowserBack, "Browser Back"},
    {"browser_forward", "", ActionKind::BrowserForward, "Browser Forward"},
    {"new_tab", "", ActionKind::NewTab, "New Tab"},
    {"close_tab", "", ActionKind::CloseTab, "Close Tab"},
    {"reopen_tab", "", ActionKind::ReopenTab, "Reopen Tab"},
    {"next_tab", "", ActionKind::NextTab, "Next Tab"},
    {"prev_tab", "", ActionKind::PrevTab, "Previous Tab"},
    {"reload_page", "", ActionKind::ReloadPage, "Reload Page"},
    {"previous_desktop", "", ActionKind::PreviousDesktop, "Previous Desktop"},
    {"next_desktop", "", ActionKind::NextDesktop, "Next Desktop"},
    {"show_desktop", "", ActionKind::ShowDesktop, "Show Desktop"},
    {"overview", "", ActionKind::Overview, "Window Overview"},
    {"lock_screen", "", ActionKind::LockScreen, "Lock Screen"},
    {"screenshot", "", ActionKind::Screenshot, "Screenshot"},
    {"capture_region", "", ActionKind::CaptureRegion, "Capture Region"},
    {"show_actions_ring", "", ActionKind::ShowActionsRing, "Actions Ring"},
    {"play_pause", "", ActionKind::PlayPause, "Play / Pause"},
    {"next_track", "", ActionKind::NextTrack, "Next Track"},
    {"prev_track", "", ActionKind::PrevTrack, "Previous Track"},
    {"volume_up", "", ActionKind::VolumeUp, "Volume Up"},
    {"volume_down", "", ActionKind::VolumeDown, "Volume Down"},
    {"mute_volume", "", ActionKind::MuteVolume, "Mute"},
    {"cycle_dpi", "", ActionKind::CycleDpi, "Cycle DPI Presets"},
    {"toggle_smartshift", "", ActionKind::ToggleSmartShift, "Toggle SmartShift"},
    {"switch_host", ", host = 7", ActionKind::SwitchHost, "Switch to Computer 7"},
    {"scroll_up", "", ActionKind::ScrollUp, "Scroll Up"},
    {"scroll_down", "", ActionKind::ScrollDown, "Scroll Down"},
    {"scroll_left", "", ActionKind::ScrollLeft, "Scroll Left"},
    {"scroll_right", "", ActionKind::ScrollRight, "Scroll Right"},
    {"shortcut", R"(, key = "T", shift = true, ctrl = true)", ActionKind::Shortcut, "ctrl+shift+t"},
    {"hold_shortcut", R"(, key = "f5")", ActionKind::HoldShortcut, "Hold f5"},
    {"launch", R"(, program = "/usr/bin/firefox")", ActionKind::Launch, "Run firefox"},
};
// Fails the build when the count of rows and the count of kinds differ.
static_assert(std::size(plain) == action_kind_count);

// Records a non-fatal failure and returns a default Action instead of aborting, so a caller's loop
// goes on to the next row.
Action read(const ConfigDir& dir, const std::string& table) {
    const auto loaded = dir.load("thumbwheel_touch = " + table);
    if (!loaded) {
        ADD_FAILURE() << loaded.error().message();
        return {};
    }
    // A table that loads but leaves thumbwheel_touch unset also counts as a failure.
    if (!loaded->thumbwheel_touch) {
        ADD_FAILURE() << "no action read";
        return {};
    }
    return *loaded->thumbwheel_touch;
}

TEST(Action, EveryWrittenNameReadsAndLabels) {
    const ConfigDir dir;
    for (std::size_t i = 0; i < std::size(plain); ++i) {
        const Written& w = plain[i];
        SCOPED_TRACE(w.name);
        // Example: the switch_host row builds { action = "switch_host", host = 7 }, whose label is
        // "Switch to Computer 7".
        const Action action = read(dir, std::string("{ action = \"") + w.name + '"' + w.fields + " }");
        EXPECT_EQ(action.kind(), w.kind);
        // Ties each name to its enum position, so a row out of order fails even when kind and
        // label match.
        EXPECT_EQ(static_cast<std::size_t>(action.kind()), i);
        EXPECT_EQ(action.label(), w.label);
    }
}

// Each name differs from a valid one only by case, word split, a synonym or a leading space. Each
// must be refused with the full list of accepted names in declaration order, ending in a line
// feed.
TEST(Action, NamesAreExact) {
    const ConfigDir dir;
    for (const char* name : {"Middle_Click", "toggle_smart_shift", "previous_tab", "prev_desktop", " copy"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(dir.fault(std::string("thumbwheel_touch = { action = \"") + name + "\" }")
                        .ends_with(std::string("unknown variant `") + name + "`, expected one of `nothing`, "
                                   "`left_click`, `right_click`, `middle_click`, `mouse_back`, `mouse_forward`, "
                                   "`copy`, `paste`, `cut`, `undo`, `redo`, `select_all`, `find`, `save`, "
                                   "`browser_back`, `browser_forward`, `new_tab`, `close_tab`, `reopen_tab`, "
                                   "`next_tab`, `prev_tab`, `reload_page`, `previous_desktop`, `next_desktop`, "
                                   "`show_desktop`, `overview`, `lock_screen`, `screenshot`, `capture_region`, "
                                   "`show_actions_ring`, `play_pause`, `next_track`, `prev_track`, `volume_up`, "
                                   "`volume_down`, `mute_volume`, `cycle_dpi`, `toggle_smartshift`, "
                                   "`switch_host`, `scroll_up`, `scroll_down`, `scroll_left`, `scroll_right`, "
                                   "`shortcut`, `hold_shortcut`, `launch`\n"));
    }
}

// Each variant takes its own keys: host as a u8 from 0 to 255, program with optional args, and a
// chord key. A key that belongs to no field of the variant does not fail the load, even with a
// type that field would refuse, such as program = 1 under switch_host.
TEST(Action, FieldsOfEachVariant) {
    const ConfigDir dir;
    // Keys that mean nothing for the variant are ignored.
    EXPECT_EQ(read(dir, R"({ action = "middle_click", icon = "x.svg", colour = 3 })"), Action(ActionKind::MiddleClick));
    // host = 0 is accepted, so the lowest host number is not refused here.
    EXPECT_EQ(read(dir, R"({ action = "switch_host", host = 0, program = 1 })"), Action(SwitchHost{0}));
    EXPECT_EQ(read(dir, R"({ action = "switch_host", host = 255 })").label(), "Switch to Computer 255");
    // The empty argument is kept in place, and host = "x" is not read as a launch field.
    EXPECT_EQ(read(dir, R"({ action = "launch", program = "kitty", args = ["-e", "", "top"], host = "x" })"),
              Action(Launch{"kitty", {"-e", "", "top"}, std::nullopt}));
    // The chord's key is taken whole, not split on "+", and normalised.
    EXPECT_EQ(read(dir, R"({ action = "shortcut", key = "ctrl+c", program = 1 })"),
              Action(ActionKind::Shortcut, Shortcut{"ctrl+c"}));
    // Trimmed and lowercased first, after which the alias table turns "enter" into "return".
    EXPECT_EQ(read(dir, R"({ action = "shortcut", key = " Enter " })").chord(), Shortcut{"return"});
    // An empty key is still accepted, and the label shows the ctrl flag followed by nothing.
    EXPECT_EQ(read(dir, R"({ action = "hold_shortcut", key = "", ctrl = true })").label(), "Hold ctrl+");
}

// A given name wins, even an empty one. Without one, the label is "Run " plus a name taken from
// the path: trailing slashes and "." pieces are dropped ("a//b/." gives "b"). A path ending in
// "..", a lone "/" or "." and an empty path are shown whole.
TEST(Action, LaunchLabels) {
    struct Case {
        Launch launch;
        std::string label;
    };
    const std::vector<Case> cases{
        {{"/usr/bin/firefox", {"--new-window"}, std::nullopt}, "Run firefox"},
        {{"firefox", {}, "Browser"}, "Browser"},
        {{"firefox", {}, ""}, ""},
        {{"/opt/tools/", {}, std::nullopt}, "Run tools"},
        {{"./start.sh", {}, std::nullopt}, "Run start.sh"},
        {{"a/./b", {}, std::nullopt}, "Run b"},
        {{"a//b/.", {}, std::nullopt}, "Run b"},
        {{"..", {}, std::nullopt}, "Run .."},
        {{"a/..", {}, std::nullopt}, "Run a/.."},
        {{"/", {}, std::nullopt}, "Run /"},
        {{".", {}, std::nullopt}, "Run ."},
        {{"", {}, std::nullopt}, "Run "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.launch.program);
        // The trace shows the program path of the case that failed.
        EXPECT_EQ(Action(c.launch).label(), c.label);
    }
}

// Two actions are equal only when both kind and every field match. The same chord under Shortcut
// and HoldShortcut differs, and a launch name of nullopt differs from an empty name.
TEST(Action, EqualityComparesVariantAndFields) {
    EXPECT_EQ(Action(), Action(ActionKind::Nothing));
    EXPECT_NE(Action(ActionKind::Copy), Action(ActionKind::Paste));
    EXPECT_NE(Action(SwitchHost{1}), Action(SwitchHost{2}));
    EXPECT_NE(Action(ActionKind::Shortcut, Shortcut{"c", true}), Action(ActionKind::HoldShortcut, Shortcut{"c", true}));
    EXPECT_NE(Action(Launch{"a", {}, std::nullopt}), Action(Launch{"a", {}, ""}));
    EXPECT_NE(Action(Launch{"a", {"x"}, std::nullopt}), Action(Launch{"a", {}, std::nullopt}));
}

}  // namespace
}  // namespace orvel_core
