/*
 * Pairs each ActionKind with the name config.toml writes and the label shown to people, using one
 * table kept in the enum's order, and builds Action values whose held fields match their kind.
 * Reading an action takes a TOML table, finds its kind by the "action" key, then reads that kind's
 * fields, if it has any, into the matching constructor. The name found is turned into an
 * ActionKind by its position in the table, so the table, the names list and the enum must stay in
 * the same order.
 */
#include "orvel_core/action.h"

#include <array>
#include <cassert>
#include <string_view>

#include "detail/read.h"

namespace orvel_core {
namespace {

struct ActionText {
    std::string_view name;   // as config.toml writes it
    std::string_view label;  // fixed label; empty for the kinds whose label is built
};

// In ActionKind's order. The written names are not derived from the variant names
// (toggle_smartshift, prev_tab beside previous_desktop), so each is spelled out.
constexpr std::array<ActionText, action_kind_count> texts{{
    {"nothing", "Do Nothing"},
    {"left_click", "Left Click"},
    {"right_click", "Right Click"},
    {"middle_click", "Middle Click"},
    {"mouse_back", "Back (Button 4)"},
    {"mouse_forward", "Forward (Button 5)"},
    {"copy", "Copy"},
    {"paste", "Paste"},
    {"cut", "Cut"},
    {"undo", "Undo"},
    {"redo", "Redo"},
    {"select_all", "Select All"},
    {"find", "Find"},
    {"save", "Save"},
    {"browser_back", "Browser Back"},
    {"browser_forward", "Browser Forward"},
    {"new_tab", "New Tab"},
    {"close_tab", "Close Tab"},
    {"reopen_tab", "Reopen Tab"},
    {"next_tab", "Next Tab"},
    {"prev_tab", "Previous Tab"},
    {"reload_page", "Reload Page"},
    {"previous_desktop", "Previous Desktop"},
    {"next_desktop", "Next Desktop"},
    {"show_desktop", "Show Desktop"},
    {"overview", "Window Overview"},
    {"lock_screen", "Lock Screen"},
    {"screenshot", "Screenshot"},
    {"capture_region", "Capture Region"},
    {"show_actions_ring", "Actions Ring"},
    {"play_pause", "Play / Pause"},
    {"next_track", "Next Track"},
    {"prev_track", "Previous Track"},
    {"volume_up", "Volume Up"},
    {"volume_down", "Volume Down"},
    {"mute_volume", "Mute"},
    {"cycle_dpi", "Cycle DPI Presets"},
    {"toggle_smartshift", "Toggle SmartShift"},
    {"switch_host", {}},
    {"scroll_up", "Scroll Up"},
    {"scroll_down", "Scroll Down"},
    {"scroll_left", "Scroll Left"},
    {"scroll_right", "Scroll Right"},
    {"shortcut", {}},
    {"hold_shortcut", {}},
    {"launch", {}},
}};

// The name column alone, built at compile time, so that find_name's index can be cast straight to
// ActionKind.
constexpr std::array<std::string_view, action_kind_count> names = [] {
    std::array<std::string_view, action_kind_count> list{};
    for (std::size_t i = 0; i < list.size(); ++i) list[i] = texts[i].name;
    return list;
}();

// The program's file name: its last path piece other than "." and empty ones, unless that
// is ".."; without one, the whole text.
std::string_view file_name(std::string_view program) {
    // Example: "/usr/bin/firefox" gives pieces "", "usr", "bin", "firefox" and so "firefox";
    // "bin/./" keeps "bin"; "/opt/.." ends on ".." and returns the whole text; "" returns "".
    std::string_view last;
    // The loop runs while start <= size so that the piece after the last slash is visited even
    // when it is empty; once slash is the end, start passes size and the loop stops.
    for (std::size_t start = 0; start <= program.size();) {
        std::size_t slash = program.find('/', start);
        if (slash == std::string_view::npos) slash = program.size();
        const std::string_view piece = program.substr(start, slash - start);
        if (!piece.empty() && piece != ".") last = piece;
        start = slash + 1;
    }
    return last.empty() || last == ".." ? program : last;
}

}  // namespace

// The assert checks only in debug builds. A field-carrying kind built here would hold monostate,
// and its accessor would then throw.
Action::Action(ActionKind kind) : kind_(kind) { assert(!has_fields(kind)); }

Action::Action(ActionKind kind, Shortcut chord) : kind_(kind), fields_(std::move(chord)) {
    assert(kind == ActionKind::Shortcut || kind == ActionKind::HoldShortcut);
}

Action::Action(SwitchHost fields) : kind_(ActionKind::SwitchHost), fields_(fields) {}

Action::Action(Launch fields) : kind_(ActionKind::Launch), fields_(std::move(fields)) {}

// std::get throws std::bad_variant_access when fields_ holds another alternative, so host(),
// chord() and launch() are only for actions of their own kinds.
std::uint8_t Action::host() const { return std::get<SwitchHost>(fields_).host; }

const Shortcut& Action::chord() const { return std::get<Shortcut>(fields_); }

const Launch& Action::launch() const { return std::get<Launch>(fields_); }

// Example: a launch with no name and program "/usr/bin/firefox" gives "Run firefox"; a
// hold_shortcut with ctrl and key "c" gives "Hold ctrl+c".
std::string Action::label() const {
    switch (kind_) {
    case ActionKind::SwitchHost: return fmt::format("Switch to Computer {}", host());
    case ActionKind::Shortcut: return to_string(chord());
    case ActionKind::HoldShortcut: return "Hold " + to_string(chord());
    case ActionKind::Launch:
        if (launch().name) return *launch().name;
        return fmt::format("Run {}", file_name(launch().program));
    // The four kinds whose table label is empty are all handled above, so this never returns an
    // empty label.
    default: return std::string(texts[static_cast<std::size_t>(kind_)].label);
    }
}

namespace detail {
namespace {

// The fields of the variants that carry some; keys they do not know are ignored, the
// "action" key among them.
constexpr std::array<Field<SwitchHost>, 1> switch_host_fields{{
    field<&SwitchHost::host>("host", true),
}};

constexpr std::array<Field<Launch>, 3> launch_fields{{
    field<&Launch::program>("program", true),
    field<&Launch::args>("args"),
    field<&Launch::name>("name"),
}};

// A chord in its table form: the key is taken whole (not split on "+") and normalised.
constexpr std::array<Field<Shortcut>, 5> chord_fields{{
    {"key",
     [](const toml::node& value, Shortcut& chord) -> Outcome {
         // Example: a key written " PgDn " is stored as "next". A read failure is returned
         // unchanged, and the chord's key is then left as it was.
         std::string key;
         auto read = read_value(value, key);
         if (!read) return read;
         chord.key = shortcut::normalize_key(key);
         return {};
     },
     true},
    field<&Shortcut::ctrl>("ctrl"),
    field<&Shortcut::shift>("shift"),
    field<&Shortcut::alt>("alt"),
    field<&Shortcut::meta>("meta"),
}};

// The record starts value-initialised, so fields that are not written stay empty or false: no
// args, no name, no modifiers.
template <class T, std::size_t N>
Read<T> read_variant_fields(const toml::table& table, const std::array<Field<T>, N>& fields) {
    T record{};
    auto read = read_fields(table, fields, Others::Ignored, record);
    if (!read) return std::unexpected(std::move(read.error()));
    return record;
}

// The checks run in this order: a table, an "action" key, a string, a known name. Faults in the
// tag are placed within "action". For kinds without fields the table's other keys are never looked
// at.
Read<Action> read_action(const toml::node& node) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "internally tagged enum Action"));
    const toml::node* tag = table->get("action");
    if (!tag) return std::unexpected(missing_field(node, "action"));
    const auto* name = tag->as_string();
    if (!name) return std::unexpected(within("action", invalid_type(*tag, "variant identifier")));
    const auto index = find_name(name->get(), names);
    if (!index) return std::unexpected(within("action", unknown_variant(*tag, name->get(), names)));
    const auto kind = static_cast<ActionKind>(*index);
    switch (kind) {
    case ActionKind::SwitchHost: {
        auto fields = read_variant_fields(*table, switch_host_fields);
        if (!fields) return std::unexpected(std::move(fields.error()));
        return Action(*fields);
    }
    case ActionKind::Launch: {
        auto fields = read_variant_fields(*table, launch_fields);
        if (!fields) return std::unexpected(std::move(fields.error()));
        return Action(std::move(*fields));
    }
    case ActionKind::Shortcut:
    case ActionKind::HoldShortcut: {
        auto chord = read_variant_fields(*table, chord_fields);
        if (!chord) return std::unexpected(std::move(chord.error()));
        // The kind is passed on, so shortcut and hold_shortcut read the same fields yet stay
        // distinct.
        return Action(kind, std::move(*chord));
    }
    default: return Action(kind);
    }
}

}  // namespace

// out is assigned only after a successful read, so a failed read leaves the caller's action as it
// was.
Outcome read_value(const toml::node& node, Action& out) {
    auto action = read_action(node);
    if (!action) return std::unexpected(std::move(action.error()));
    out = std::move(*action);
    return {};
}

}  // namespace detail
}  // namespace orvel_core
