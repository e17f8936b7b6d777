#pragma once
// Key chords: one key and the modifier flags ctrl, shift, alt and meta.
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace orvel_core {

// Why a chord's text form did not parse.
struct ShortcutError {
    enum class Kind { NoKey, SecondKey };
    Kind kind;
    std::string piece;  // SecondKey: the extra piece, trimmed and in lower case

    std::string message() const;
    bool operator==(const ShortcutError&) const = default;
};

struct Shortcut {
    // A key-symbol name in lower case or a single character, normalised by
    // shortcut::normalize_key; the keyboard layout resolves it when the chord is pressed.
    std::string key;
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;

    // Parses a text form such as "ctrl+shift+t"; modifiers may stand anywhere around the key.
    static std::expected<Shortcut, ShortcutError> parse(std::string_view text);

    bool operator==(const Shortcut&) const = default;
};

// The text form: the set modifiers in the order ctrl, shift, alt, meta, each followed by "+",
// then the key.
std::string to_string(const Shortcut& chord);

namespace shortcut {
// Trims Unicode white space, lower-cases ASCII letters and replaces a short name such as
// "pgdn" by its key-symbol name ("next").
std::string normalize_key(std::string_view name);
}  // namespace shortcut

}  // namespace orvel_core

template <>
struct fmt::formatter<orvel_core::Shortcut> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvel_core::Shortcut& chord,
                                         fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<orvel_core::ShortcutError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvel_core::ShortcutError& error,
                                         fmt::format_context& ctx) const;
};
