#pragma once
// What actions and capture events run with, owned by the top-level task on the main thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "orvel_core/action.h"
#include "orvel_core/bindings.h"
#include "orvel_core/config.h"
#include "orvel_core/shortcut.h"
#include "orvel_inject/virtual_input.h"
#include "orveld/bus.h"
#include "orveld/missed.h"

namespace orveld {

struct ActionContext {
    orvel_inject::VirtualInput input;
    // Its dpi_preset is the current resolution preset.
    orvel_core::Device device;
    std::optional<orvel_core::Action> thumbwheel_touch;
    // The desktop actions' connection; null when the session bus could not be reached.
    Bus bus;
    std::int32_t thumb_accumulator = 0;
    // Wheel movement not yet sent, in 1/120 of the wheel's units; the totals keep what is sent
    // equal to movement x 120 / divisor however the movement is split.
    std::int32_t wheel_accumulator = 0;
    std::int64_t wheel_total = 0;
    std::int64_t wheel_sent = 0;
    std::uint16_t thumb_step = 10;
    std::uint8_t wheel_divisor = 15;
    // Chords pressed by a control's press (and by the thumb's touch), released exactly as they
    // were pressed, so a reload or a lost mouse in between never leaves a key down.
    std::map<orvel_core::Control, orvel_core::Shortcut> held;
    std::optional<orvel_core::Shortcut> touch_held;
    // Controls whose chord a reload let go before their release came: that release belongs to
    // a press that is over and runs nothing.
    std::set<orvel_core::Control> let_go_early;
    // Settings that actions set on the mouse themselves (cycle_dpi) since the daemon last
    // looked, and the mouse took: a resend of what the mouse missed must not undo them.
    ApplySteps chosen;
    // The wheel's mode as toggle_smartshift last set it; a resend of a missed threshold or force
    // keeps it. Back to ratchet whenever the wheel behaviour is sent as configured.
    bool free_spin = false;
};

}  // namespace orveld
