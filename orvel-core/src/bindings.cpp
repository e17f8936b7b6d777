/*
 * Holds the bindings that apply when none are written and the action pair each thumb wheel mode
 * sends. It also reads the bindings table and the thumb wheel mode from TOML. Each names array
 * follows its enum's order, so an index found among the names is the enum value.
 */
#include "orvel_core/bindings.h"

#include <array>
#include <cassert>
#include <string_view>

#include "detail/read.h"

namespace orvel_core {
namespace {

// In Control's order; the index of a matched key becomes the Control.
constexpr std::array<std::string_view, 7> control_names{
    "middle", "back", "forward", "gesture_button", "mode_shift", "virtual_gesture", "haptic_panel",
};

// Matches Gesture's fixed numbers 0 to 4.
constexpr std::array<std::string_view, 5> gesture_names{"up", "down", "left", "right", "tap"};

constexpr std::array<std::string_view, 5> thumbwheel_mode_names{
    "scroll", "volume", "zoom", "tabs", "desktops",
};

// Only for fixed chord texts; the assert checks the parse in debug builds alone.
Action chord(std::string_view text) {
    auto parsed = Shortcut::parse(text);
    assert(parsed);
    return Action(ActionKind::Shortcut, std::move(*parsed));
}

}  // namespace

// Every control here gets only a tap. VirtualGesture gets no entry, so it is unbound.
Bindings default_bindings() {
    const auto tap = [](ActionKind kind) { return GestureMap{{Gesture::Tap, Action(kind)}}; };
    return {
        {Control::Middle, tap(ActionKind::MiddleClick)},
        {Control::Back, tap(ActionKind::MouseBack)},
        {Control::Forward, tap(ActionKind::MouseForward)},
        {Control::GestureButton, tap(ActionKind::Overview)},
        {Control::ModeShift, tap(ActionKind::ToggleSmartShift)},
        {Control::HapticPanel, tap(ActionKind::ShowActionsRing)},
    };
}

// Example: volume mode gives volume_up for positive rotation and volume_down for negative. Zoom
// has no ActionKind of its own, so it sends the ctrl+equal and ctrl+minus chords.
std::optional<std::pair<Action, Action>> actions(ThumbwheelMode mode) {
    const auto pair = [](ActionKind first, ActionKind second) {
        return std::pair(Action(first), Action(second));
    };
    switch (mode) {
    case ThumbwheelMode::Scroll: return std::nullopt;
    case ThumbwheelMode::Volume: return pair(ActionKind::VolumeUp, ActionKind::VolumeDown);
    case ThumbwheelMode::Zoom: return std::pair(chord("ctrl+equal"), chord("ctrl+minus"));
    case ThumbwheelMode::Tabs: return pair(ActionKind::NextTab, ActionKind::PrevTab);
    case ThumbwheelMode::Desktops: return pair(ActionKind::NextDesktop, ActionKind::PreviousDesktop);
    }
    // Reached only for a value outside the five enumerators.
    return std::nullopt;
}

namespace detail {

Outcome read_value(const toml::node& node, ThumbwheelMode& out) {
    return read_name(node, thumbwheel_mode_names, out);
}

// Reads into a fresh map and moves it into out only when every entry has been read, so a failure
// leaves out untouched. A written table replaces the defaults whole. A control written as an empty
// table still gets an empty map, which counts as unbound.
Outcome read_value(const toml::node& node, Bindings& out) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "a map"));
    Bindings bindings;
    for (const auto& [control_key, gestures_node] : in_file_order(*table)) {
        const auto control = read_key_name<Control>(*control_key, control_names);
        if (!control) return std::unexpected(control.error());
        const toml::table* gestures = gestures_node->as_table();
        if (!gestures) return std::unexpected(within(control_key->str(), invalid_type(*gestures_node, "a map")));
        GestureMap& map = bindings[*control];
        for (const auto& [gesture_key, action_node] : in_file_order(*gestures)) {
            const auto gesture = read_key_name<Gesture>(*gesture_key, gesture_names);
            if (!gesture) return std::unexpected(within(control_key->str(), gesture.error()));
            // map[*gesture] first inserts a nothing action, which the read then overwrites. Faults
            // are placed within the gesture key, and that within the control key.
            auto read = read_value(*action_node, map[*gesture]);
            if (!read)
                return std::unexpected(
                    within(control_key->str(), within(gesture_key->str(), std::move(read.error()))));
        }
    }
    out = std::move(bindings);
    return {};
}

}  // namespace detail
}  // namespace orvel_core
