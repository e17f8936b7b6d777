#pragma once
// The Actions Ring as configured: its slots and its appearance.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "orvel_core/action.h"

namespace orvel_core {

// A ring position, clockwise from the top.
enum class Slot : std::uint8_t { Top, TopRight, Right, BottomRight, Bottom, BottomLeft, Left, TopLeft };

// What one slot holds.
struct Entry {
    std::optional<std::filesystem::path> icon;  // drawn in place of the action's built-in icon
    Action action;
    bool operator==(const Entry&) const = default;
};

// Configured slots only; no entry holds `nothing` or `show_actions_ring`.
using Ring = std::map<Slot, Entry>;

// The ring that stands when the configuration writes none: all eight slots.
Ring default_ring();

// Straight (not premultiplied) alpha; alpha 255 is opaque.
struct Colour {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 255;
    bool operator==(const Colour&) const = default;
};

// A colour text that is none of `#rgb`, `#rrggbb` and `#rrggbbaa`.
struct ColourError {
    std::string text;  // as written
    std::string message() const;
    bool operator==(const ColourError&) const = default;
};

std::expected<Colour, ColourError> parse_colour(std::string_view text);

// How the ring opens.
enum class Animation : std::uint8_t { None, Fade, Grow };

struct Style {
    Colour panel{15, 15, 15, 209};
    Colour slot{41, 41, 41, 250};
    Colour hovered{87, 87, 87, 255};
    Colour glyph{250, 250, 250, 255};
    Colour cancel{51, 51, 51, 250};
    std::optional<std::filesystem::path> background;
    Animation animation = Animation::Grow;
    std::uint16_t opening = 120;  // milliseconds
    bool operator==(const Style&) const = default;
};

}  // namespace orvel_core
