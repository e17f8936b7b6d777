#include "orveld/execute.h"

namespace orveld::execute {

// Chords only, until the executor proper arrives.
Result<void> execute(ActionContext& context, const orvel_core::Action& action, const orvel_device::Link&) {
    using orvel_core::ActionKind;
    if (action.kind() == ActionKind::Shortcut || action.kind() == ActionKind::HoldShortcut) {
        if (auto tapped = context.input.tap(action.chord()); !tapped) return std::unexpected(Error::from(tapped.error()));
    }
    return {};
}

}  // namespace orveld::execute
