#pragma once
// Which action each diverted control runs, per gesture made with it.
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "orvel_core/action.h"
#include "orvel_core/gesture_kind.h"

namespace orvel_core {

// A bindable control; the capture reports controls by these numbers.
enum class Control : std::uint8_t {
    Middle, Back, Forward, GestureButton, ModeShift, VirtualGesture, HapticPanel,
};

using GestureMap = std::map<Gesture, Action>;
// Ordered by control and gesture, so iteration runs from middle to haptic_panel and up to tap.
// A control with an empty gesture map counts as unbound.
using Bindings = std::map<Control, GestureMap>;

// The bindings that stand when the configuration writes none.
Bindings default_bindings();

// What rotating the thumb wheel does.
enum class ThumbwheelMode : std::uint8_t { Scroll, Volume, Zoom, Tabs, Desktops };

// The mode's pair of actions, for positive and negative rotation; none for `scroll`.
std::optional<std::pair<Action, Action>> actions(ThumbwheelMode mode);

}  // namespace orvel_core
