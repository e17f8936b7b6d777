/*
 * Parses chord text such as "Ctrl + Shift + T" into a Shortcut. The text is split on "+", and each
 * non-empty piece is trimmed and lowercased. Modifier words set one of four boolean flags through
 * a pointer-to-member, and the single other piece becomes the key, normalised through the alias
 * table. to_string writes the flags back in a fixed order followed by the key, and the two fmt
 * formatters route Shortcut and ShortcutError through to_string and message(). Faults come back as
 * a ShortcutError kind in std::expected rather than as exceptions.
 */
#include "orvel_core/shortcut.h"

#include <array>
#include <optional>
#include <utility>

#include "detail/text.h"

namespace orvel_core {
namespace {

// Short names users write for keys, and the key-symbol names they stand for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> aliases{{
    {"enter", "return"},
    {"pageup", "prior"},
    {"pagedown", "next"},
    {"back", "xf86back"},
    {"forward", "xf86forward"},
    {"cut", "xf86cut"},
    {"copy", "xf86copy"},
    {"paste", "xf86paste"},
    {"new", "xf86new"},
    {"open", "xf86open"},
    {"save", "xf86save"},
    {"esc", "escape"},
    {"del", "delete"},
    {"ins", "insert"},
    {"pgup", "prior"},
    {"pgdn", "next"},
}};

// The flag a modifier word sets, or nullptr for a key.
bool Shortcut::*modifier(std::string_view word) {
    // Matching is exact, so callers must pass lowercased words; parse does, which is how "Control"
    // and "CTRL" both reach the ctrl flag.
    if (word == "ctrl" || word == "control") return &Shortcut::ctrl;
    if (word == "shift") return &Shortcut::shift;
    if (word == "alt" || word == "option") return &Shortcut::alt;
    if (word == "meta" || word == "super" || word == "cmd" || word == "win") return &Shortcut::meta;
    // A null member pointer is how parse tells a key from a modifier without a second lookup.
    return nullptr;
}

}  // namespace

// The SecondKey text quotes the offending piece after passing it through detail::escaped.
std::string ShortcutError::message() const {
    switch (kind) {
    case Kind::NoKey: return "a shortcut needs a key, not only modifiers";
    case Kind::SecondKey:
        return fmt::format("a shortcut holds exactly one key, found `{}` after one already", detail::escaped(piece));
    }
    // Reached only for a kind value outside both enumerators, giving an empty message.
    return {};
}

// Example: "Ctrl++T" splits into "Ctrl", "" and "T". The empty middle piece is skipped, so the
// result is ctrl with key "t", and "+" itself can never be a key.
std::expected<Shortcut, ShortcutError> Shortcut::parse(std::string_view text) {
    Shortcut chord;
    std::optional<std::string> key;
    // Each pass takes the text up to the next '+', or the rest once none is left; substr clamps
    // the npos-based count, so the last piece needs no special case.
    for (std::size_t start = 0;;) {
        const std::size_t plus = text.find('+', start);
        const std::string_view raw = text.substr(start, plus - start);
        const std::string_view trimmed = detail::trim_space(raw);
        if (!trimmed.empty()) {
            std::string piece = detail::ascii_lower(trimmed);
            // Modifiers may repeat or follow the key, so "t+ctrl" gives the same chord as
            // "ctrl+t".
            if (bool Shortcut::*flag = modifier(piece)) {
                chord.*flag = true;
            } else if (key) {
                // A second non-modifier piece stops parsing at once and carries the lowercased
                // piece in the error.
                return std::unexpected(ShortcutError{ShortcutError::Kind::SecondKey, std::move(piece)});
            } else {
                key = std::move(piece);
            }
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Reached for an empty text and for modifiers only, such as "ctrl+shift".
    if (!key) return std::unexpected(ShortcutError{ShortcutError::Kind::NoKey, {}});
    // normalize_key trims and lowercases again, which leaves this already lowercased piece
    // unchanged; the alias step maps, for example, "pgup" to "prior".
    chord.key = shortcut::normalize_key(*key);
    return chord;
}

// Flags come out in a fixed order whatever the input order, so "shift+ctrl+t" reads back as
// "ctrl+shift+t"; key aliases are not reversed.
std::string to_string(const Shortcut& chord) {
    std::string text;
    if (chord.ctrl) text += "ctrl+";
    if (chord.shift) text += "shift+";
    if (chord.alt) text += "alt+";
    if (chord.meta) text += "meta+";
    text += chord.key;
    return text;
}

namespace shortcut {
// Only whole names are replaced: "enter" becomes "return", but "enter2" stays as it is.
std::string normalize_key(std::string_view name) {
    std::string key = detail::ascii_lower(detail::trim_space(name));
    for (const auto& [alias, replacement] : aliases)
        if (key == alias) return std::string(replacement);
    return key;
}
}  // namespace shortcut

}  // namespace orvel_core

// Formatting with "{}" yields exactly the text of to_string.
fmt::format_context::iterator fmt::formatter<orvel_core::Shortcut>::format(
    const orvel_core::Shortcut& chord, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(orvel_core::to_string(chord), ctx);
}

fmt::format_context::iterator fmt::formatter<orvel_core::ShortcutError>::format(
    const orvel_core::ShortcutError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
}
