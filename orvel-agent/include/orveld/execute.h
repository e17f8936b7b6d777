#pragma once
// Performs one action: chords, clicks and scrolling on the virtual input device, KDE global
// shortcuts, launched programs, and the mouse's own resolution, wheel mode and host. Errors are
// returned, never logged here; the callers log them and go on. Runs on the main thread and
// blocks it while the mouse or the desktop answers.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvel_core/action.h"
#include "orvel_device/link.h"
#include "orvel_inject/virtual_input.h"
#include "orveld/context.h"
#include "orveld/error.h"

namespace orveld::execute {

// Runs `action`. `cycle_dpi` advances the context's preset index (before the mouse is asked);
// nothing else of the context changes. `show_actions_ring` only warns: the callers open and
// close the ring themselves. A `hold_shortcut` that reaches here (a swipe, a ring slot) taps
// its chord, since nothing would release it; holding on a press is the capture handler's.
Result<void> execute(ActionContext& context, const orvel_core::Action& action, const orvel_device::Link& link);

// Clicks button `button` (0 left, 1 right, 2 middle, 3 side, 4 extra) in one batch.
Result<void> click(orvel_inject::VirtualInput& input, std::uint8_t button);

// Scrolls by amounts in 1/120 of a notch (vertical: positive is up; horizontal: positive is right).
Result<void> scroll(orvel_inject::VirtualInput& input, std::int32_t vertical, std::int32_t horizontal);

// Releases the chord of a `hold_shortcut`; any other action is left alone.
Result<void> release_held(orvel_inject::VirtualInput& input, const orvel_core::Action& action);

// Starts `program` (looked up along PATH when it has no slash) with `args` as they are, no
// shell: standard streams on /dev/null, a process group of its own, an empty signal mask and
// default signal dispositions, no descriptor of the daemon. Returns once it has started; it is
// never waited for by the caller, and it is reaped in the background when it ends.
Result<void> launch(std::string_view program, std::span<const std::string> args);

// The resolution the mouse is given for a configured one: clamped to 200 to 8000, then the
// nearest multiple of 50, a tie going to the lower. Applying the configuration uses it too.
std::uint16_t snap_dpi(std::uint16_t requested) noexcept;

namespace detail {
// How many launched programs the background reaper has collected so far, and a wait for the
// count to reach `count`; for tests that check no zombie is left.
std::uint64_t reaped();
bool wait_reaped(std::uint64_t count, std::chrono::milliseconds timeout);

// pidfd_open(2) for a started program: -1 with errno set on failure. Tests put a failing one in
// its place; returns the one replaced.
using PidfdOpen = int (*)(pid_t pid);
PidfdOpen replace_pidfd_open(PidfdOpen open);
}  // namespace detail

}  // namespace orveld::execute
