#pragma once
// The vocabulary of what a control, a gesture, a ring slot or the thumb wheel does.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel_core/shortcut.h"

namespace orvel_core {

// The 46 actions in their fixed order; the ring's icon table is indexed by it.
enum class ActionKind : std::uint8_t {
    Nothing, LeftClick, RightClick, MiddleClick, MouseBack, MouseForward,
    Copy, Paste, Cut, Undo, Redo, SelectAll, Find, Save,
    BrowserBack, BrowserForward, NewTab, CloseTab, ReopenTab, NextTab, PrevTab, ReloadPage,
    PreviousDesktop, NextDesktop, ShowDesktop, Overview, LockScreen, Screenshot, CaptureRegion,
    ShowActionsRing, PlayPause, NextTrack, PrevTrack, VolumeUp, VolumeDown, MuteVolume,
    CycleDpi, ToggleSmartShift, SwitchHost, ScrollUp, ScrollDown, ScrollLeft, ScrollRight,
    Shortcut, HoldShortcut, Launch,
};
inline constexpr std::size_t action_kind_count = 46;

// Whether actions of this kind carry fields (a host, a chord or a program).
constexpr bool has_fields(ActionKind kind) noexcept {
    return kind == ActionKind::SwitchHost || kind == ActionKind::Shortcut ||
           kind == ActionKind::HoldShortcut || kind == ActionKind::Launch;
}

// The fields of `switch_host`: the computer to hand the mouse to, counted from 1 by the
// executor (0 is read but refused when run).
struct SwitchHost {
    std::uint8_t host = 0;
    bool operator==(const SwitchHost&) const = default;
};

// The fields of `launch`.
struct Launch {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> name;  // the label when present
    bool operator==(const Launch&) const = default;
};

class Action {
public:
    // `nothing`.
    Action() = default;
    // An action without fields.
    explicit Action(ActionKind kind);
    // `shortcut` or `hold_shortcut`.
    Action(ActionKind kind, Shortcut chord);
    explicit Action(SwitchHost fields);
    explicit Action(Launch fields);

    ActionKind kind() const noexcept { return kind_; }
    // The host of `switch_host`.
    std::uint8_t host() const;
    // The chord of `shortcut` and `hold_shortcut`.
    const Shortcut& chord() const;
    // The program of `launch`.
    const Launch& launch() const;

    // The human label, as the log and the ring show it.
    std::string label() const;

    bool operator==(const Action&) const = default;

private:
    ActionKind kind_ = ActionKind::Nothing;
    std::variant<std::monostate, SwitchHost, Shortcut, Launch> fields_;
};

}  // namespace orvel_core
