#pragma once
// KDE's global shortcuts, run by name over the session bus instead of typing whatever keys the
// user bound to them. The connection is made once at start-up and kept in the ActionContext.
#include <chrono>
#include <string_view>

#include <systemd/sd-bus.h>

#include "orveld/bus.h"
#include "orveld/error.h"

namespace orveld::desktop {

// The bus library's own default for a method call; a hung desktop service cannot hold the
// main thread longer than this.
inline constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(25);

// A connection of its own to the session bus (DBUS_SESSION_BUS_ADDRESS honoured), ready once
// this returns; it gives up once `interrupt` is readable. The error's context is "connecting to
// the session bus".
Result<Bus> connect(int interrupt = -1);

// Asks kglobalaccel to run `name` of `component` and waits for its answer, at most `timeout`.
// The error's context is "asking Plasma for \"<name>\" (<component>)".
Result<void> invoke_shortcut(sd_bus* bus, std::string_view component, std::string_view name,
                             std::chrono::microseconds timeout = kCallTimeout);

}  // namespace orveld::desktop
