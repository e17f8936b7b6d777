// The ring's built-in icons: the published Lucide icons, embedded at build time, and three
// glyphs of our own in the same 24-unit form.
#include <algorithm>

#include "lucide_icons.h"
#include "ring/paint.h"

namespace orveld::ring::paint {

namespace {

// Lucide's mouse outline with the left (or right) button filled.
constexpr std::string_view kMouseLeft =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2a7 7 0 0 0-7 7v1h7z" fill="currentColor" stroke="none"/><rect x="5" y="2" width="14" height="20" rx="7"/><path d="M12 2v8"/></svg>)svg";
constexpr std::string_view kMouseRight =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M12 2a7 7 0 0 1 7 7v1h-7z" fill="currentColor" stroke="none"/><rect x="5" y="2" width="14" height="20" rx="7"/><path d="M12 2v8"/></svg>)svg";
// Two mirrored zigzag strokes side by side, on a 32-unit view box.
constexpr std::string_view kBolt =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="7 7 32 32" fill="none"><path fill="currentColor" fill-rule="evenodd" clip-rule="evenodd" d="M19.5 9h3l-5 10.5h4.5L14 37l2.5-12.5H12zM26.5 9h-3l5 10.5H24L32 37l-2.5-12.5H34z"/></svg>)svg";

// Indexed by the numeric value of an ActionKind, so the order here must follow that enumeration
// and the size must equal action_kind_count. Every name listed is present in ICONS. Two adjacent
// kinds share "keyboard", and ICONS's "mouse" is named by no kind.
constexpr std::array<std::string_view, orvel_core::action_kind_count> kIconNames = {
    "ban", "mouse-left", "mouse-right", "circle-dot", "circle-arrow-left", "circle-arrow-right",
    "copy", "clipboard-paste", "scissors", "undo-2", "redo-2", "list-checks", "search", "save",
    "arrow-left", "arrow-right", "square-plus", "square-x", "rotate-ccw", "chevron-right", "chevron-left",
    "refresh-cw", "square-arrow-left", "square-arrow-right", "monitor", "layout-grid", "lock", "camera",
    "maximize", "orbit", "play", "skip-forward", "skip-back", "volume-2", "volume-1", "volume-x", "gauge",
    "bolt", "laptop", "chevrons-up", "chevrons-down", "chevrons-left", "chevrons-right", "keyboard",
    "keyboard", "square-terminal",
};

}  // namespace

// The entries are in name order, but find_icon scans them linearly, so lookup does not depend on
// that order. The 46 in the type must match the entry count; names are unique, so the first match
// is the only one.
const std::array<Icon, 46> ICONS = {{
    {"arrow-left", lucide::arrow_left},
    {"arrow-right", lucide::arrow_right},
    {"ban", lucide::ban},
    {"bolt", kBolt},
    {"camera", lucide::camera},
    {"chevron-left", lucide::chevron_left},
    {"chevron-right", lucide::chevron_right},
    {"chevrons-down", lucide::chevrons_down},
    {"chevrons-left", lucide::chevrons_left},
    {"chevrons-right", lucide::chevrons_right},
    {"chevrons-up", lucide::chevrons_up},
    {"circle-arrow-left", lucide::circle_arrow_left},
    {"circle-arrow-right", lucide::circle_arrow_right},
    {"circle-dot", lucide::circle_dot},
    {"clipboard-paste", lucide::clipboard_paste},
    {"copy", lucide::copy},
    {"gauge", lucide::gauge},
    {"keyboard", lucide::keyboard},
    {"laptop", lucide::laptop},
    {"layout-grid", lucide::layout_grid},
    {"list-checks", lucide::list_checks},
    {"lock", lucide::lock},
    {"maximize", lucide::maximize},
    {"monitor", lucide::monitor},
    {"mouse", lucide::mouse},
    {"mouse-left", kMouseLeft},
    {"mouse-right", kMouseRight},
    {"orbit", lucide::orbit},
    {"play", lucide::play},
    {"redo-2", lucide::redo_2},
    {"refresh-cw", lucide::refresh_cw},
    {"rotate-ccw", lucide::rotate_ccw},
    {"save", lucide::save},
    {"scissors", lucide::scissors},
    {"search", lucide::search},
    {"skip-back", lucide::skip_back},
    {"skip-forward", lucide::skip_forward},
    {"square-arrow-left", lucide::square_arrow_left},
    {"square-arrow-right", lucide::square_arrow_right},
    {"square-plus", lucide::square_plus},
    {"square-terminal", lucide::square_terminal},
    {"square-x", lucide::square_x},
    {"undo-2", lucide::undo_2},
    {"volume-1", lucide::volume_1},
    {"volume-2", lucide::volume_2},
    {"volume-x", lucide::volume_x},
}};

// A kind whose value is beyond the table gives an empty view, which matches no name in ICONS, so
// paint_icon draws nothing for it.
std::string_view icon_name(orvel_core::ActionKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < kIconNames.size() ? kIconNames[index] : std::string_view{};
}

// The returned view points into the namespace-scope ICONS table rather than into a copy, and an
// unknown name gives nullopt rather than a default glyph.
std::optional<std::string_view> find_icon(std::string_view name) {
    const auto it = std::find_if(ICONS.begin(), ICONS.end(), [&](const Icon& icon) { return icon.name == name; });
    if (it == ICONS.end()) return std::nullopt;
    return it->svg;
}

}  // namespace orveld::ring::paint
