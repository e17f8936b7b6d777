/*
 * Gives the Actions Ring its default layout, parses colours and reads the Style and Ring sections
 * from parsed TOML. A Ring is read in two passes. First each entry goes into its slot with its
 * icon and action, noting where its action was written. Only then are all actions checked in slot
 * order, so the fault reported is the first bad slot in that order, not in the file. A date or
 * time value given as a colour is read as its text, so it fails with the colour message rather
 * than a type one.
 */
#include "orvel_core/ring/style.h"

#include <array>
#include <sstream>

#include <fmt/format.h>

#include "detail/read.h"
#include "detail/text.h"

namespace orvel_core {
namespace {

// The Slot value cast to an index picks its name here, so this order must follow the Slot enum.
constexpr std::array<std::string_view, 8> slot_names{
    "top", "top_right", "right", "bottom_right", "bottom", "bottom_left", "left", "top_left",
};

constexpr std::array<std::string_view, 3> animation_names{"none", "fade", "grow"};

// Returns -1 for any other character, which parse_colour() refuses.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Fills all eight slots, each without an icon.
Ring default_ring() {
    const auto entry = [](ActionKind kind) { return Entry{std::nullopt, Action(kind)}; };
    return {
        {Slot::Top, entry(ActionKind::Copy)},
        {Slot::TopRight, entry(ActionKind::Paste)},
        {Slot::Right, entry(ActionKind::NextDesktop)},
        {Slot::BottomRight, entry(ActionKind::Screenshot)},
        {Slot::Bottom, entry(ActionKind::PlayPause)},
        {Slot::BottomLeft, entry(ActionKind::LockScreen)},
        {Slot::Left, entry(ActionKind::PreviousDesktop)},
        {Slot::TopLeft, entry(ActionKind::Undo)},
    };
}

std::string ColourError::message() const {
    return fmt::format("a colour is written `#rgb`, `#rrggbb` or `#rrggbbaa`, not `{}`", detail::escaped(text));
}

std::expected<Colour, ColourError> parse_colour(std::string_view text) {
    const auto refuse = [&] { return std::unexpected(ColourError{std::string(text)}); };
    if (!text.starts_with('#')) return refuse();
    const std::string_view digits = text.substr(1);
    std::array<int, 8> values{};
    // The length is checked before the digits, so values never needs more than its eight entries.
    if (digits.size() != 3 && digits.size() != 6 && digits.size() != 8) return refuse();
    for (std::size_t i = 0; i < digits.size(); ++i) {
        values[i] = hex_digit(digits[i]);
        if (values[i] < 0) return refuse();
    }
    const auto byte = [&](std::size_t pair) {
        return static_cast<std::uint8_t>(values[2 * pair] * 16 + values[2 * pair + 1]);
    };
    if (digits.size() == 3) {
        // A short digit is spread by times 17, so `#f80` gives 255, 136, 0 with full alpha.
        const auto spread = [&](std::size_t i) { return static_cast<std::uint8_t>(values[i] * 17); };
        return Colour{spread(0), spread(1), spread(2), 255};
    }
    // Without an alpha pair the colour is opaque; `#11223380` gives alpha 128.
    return Colour{byte(0), byte(1), byte(2), digits.size() == 8 ? byte(3) : std::uint8_t{255}};
}

namespace detail {
namespace {

constexpr std::array<Field<Style>, 8> style_fields{{
    field<&Style::panel>("panel"),
    field<&Style::slot>("slot"),
    field<&Style::hovered>("hovered"),
    field<&Style::glyph>("glyph"),
    field<&Style::cancel>("cancel"),
    field<&Style::background>("background"),
    field<&Style::animation>("animation"),
    field<&Style::opening>("opening"),
}};

// A date or time where a colour stands is read as its text, which is never a colour.
std::optional<std::string> date_text(const toml::node& node) {
    std::ostringstream text;
    if (const auto* date = node.as_date()) text << *date;
    else if (const auto* time = node.as_time()) text << *time;
    else if (const auto* date_time = node.as_date_time()) text << *date_time;
    else return std::nullopt;
    return text.str();
}

}  // namespace

// out is written only once the whole text parses as a colour.
Outcome read_value(const toml::node& node, Colour& out) {
    std::string text;
    if (auto date = date_text(node)) {
        text = std::move(*date);
    } else {
        auto read = read_value(node, text);
        if (!read) return read;
    }
    auto colour = parse_colour(text);
    if (!colour) return std::unexpected(fault_at(node, colour.error().message()));
    out = *colour;
    return {};
}

Outcome read_value(const toml::node& node, Animation& out) {
    return read_name(node, animation_names, out);
}

Outcome read_value(const toml::node& node, Style& out) {
    return read_record_into(node, "struct Style", style_fields, out);
}

Outcome read_value(const toml::node& node, Ring& out) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "a map"));
    Ring ring;
    std::array<const toml::node*, slot_names.size()> action_nodes{};
    // Entries are read in file order, so the first reading fault reported is the first one
    // written.
    for (const auto& [slot_key, entry_node] : in_file_order(*table)) {
        const auto slot = read_key_name<Slot>(*slot_key, slot_names);
        if (!slot) return std::unexpected(slot.error());
        const toml::table* entry_table = entry_node->as_table();
        if (!entry_table)
            return std::unexpected(within(slot_key->str(), invalid_type(*entry_node, "struct Entry")));
        Entry entry;
        // The slot takes `icon` for itself; the rest of the table is the action's.
        if (const toml::node* icon = entry_table->get("icon")) {
            auto read = read_value(*icon, entry.icon);
            if (!read) return std::unexpected(within(slot_key->str(), within("icon", std::move(read.error()))));
        }
        // The action is read from the whole entry table, `icon` key included.
        auto read = read_value(*entry_node, entry.action);
        if (!read) return std::unexpected(within(slot_key->str(), std::move(read.error())));
        // Keeps the node of `action` so the check below can point its fault there.
        action_nodes[static_cast<std::size_t>(*slot)] = entry_table->get("action");
        ring.emplace(*slot, std::move(entry));
    }
    // Checked in slot order once every entry is read; the fault points at the action.
    for (const auto& [slot, entry] : ring) {
        const char* reason = nullptr;
        if (entry.action.kind() == ActionKind::Nothing)
            reason = "an empty Actions Ring slot is written by leaving it out";
        else if (entry.action.kind() == ActionKind::ShowActionsRing)
            reason = "an Actions Ring cannot open another Actions Ring";
        if (reason) {
            const auto index = static_cast<std::size_t>(slot);
            return std::unexpected(
                within(slot_names[index], within("action", fault_at(*action_nodes[index], reason))));
        }
    }
    // Any failing read returns before this, leaving out unchanged.
    out = std::move(ring);
    return {};
}

}  // namespace detail
}  // namespace orvel_core
