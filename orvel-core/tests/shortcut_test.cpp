/*
 * Tests Shortcut::parse and shortcut::normalize_key. Text is split on '+', pieces are trimmed of
 * Unicode white space, and modifier names in any case, order or alias become four flags. Exactly
 * one remaining piece must be the key, whose name is normalised. Parsed chords print as ctrl,
 * shift, alt, meta and then the key, through both to_string and the fmt formatter. Failures are
 * NoKey, or SecondKey with the extra piece.
 */
#include "orvel_core/shortcut.h"

#include <gtest/gtest.h>

namespace orvel_core {
namespace {

struct ParseCase {
    std::string text;
    std::expected<Shortcut, ShortcutError> parsed;
    // Left empty for failing cases, because it is only compared when parsing succeeds.
    std::string shown;  // the text form, for chords that parse
};

// The arguments follow the Shortcut field order: key, then ctrl, shift, alt and meta.
Shortcut chord(std::string key, bool ctrl, bool shift, bool alt, bool meta) {
    return Shortcut{std::move(key), ctrl, shift, alt, meta};
}

std::unexpected<ShortcutError> no_key() { return std::unexpected(ShortcutError{ShortcutError::Kind::NoKey, {}}); }
// The piece is given as stored, already lowercased, as "ctrl+a+B" reporting "b" shows.
std::unexpected<ShortcutError> second_key(std::string piece) {
    return std::unexpected(ShortcutError{ShortcutError::Kind::SecondKey, std::move(piece)});
}

// Aliases: control for ctrl, option for alt, and super, cmd and win for meta. Repeated modifiers
// collapse into one, and the key may come before them. "left ctrl" is no modifier, so it becomes
// the key and "c" is a second key.
TEST(Shortcut, ParsesTextForms) {
    const std::vector<ParseCase> cases{
        {"ctrl+shift+t", chord("t", true, true, false, false), "ctrl+shift+t"},
        {"shift+ctrl+t", chord("t", true, true, false, false), "ctrl+shift+t"},
        {" Ctrl + Alt + Del ", chord("delete", true, false, true, false), "ctrl+alt+delete"},
        {"Super+Enter", chord("return", false, false, false, true), "meta+return"},
        {"CMD+PgDn", chord("next", false, false, false, true), "meta+next"},
        {"option+win+x", chord("x", false, false, true, true), "alt+meta+x"},
        {"control+meta+shift+alt+f5", chord("f5", true, true, true, true), "ctrl+shift+alt+meta+f5"},
        {"t+ctrl", chord("t", true, false, false, false), "ctrl+t"},
        {"ctrl+ctrl+c", chord("c", true, false, false, false), "ctrl+c"},
        {"ctrl+page up", chord("page up", true, false, false, false), "ctrl+page up"},
        {"prior", chord("prior", false, false, false, false), "prior"},
        {"ctrl+next", chord("next", true, false, false, false), "ctrl+next"},
        {"xf86AudioPlay", chord("xf86audioplay", false, false, false, false), "xf86audioplay"},
        // Only ASCII letters change case.
        {"ctrl+\xC3\x89", chord("\xC3\x89", true, false, false, false), "ctrl+\xC3\x89"},
        // Unicode white space trims like blanks: no-break space, ideographic space, tab.
        {"\xC2\xA0" "ctrl\t+\xE3\x80\x80q\xC2\xA0", chord("q", true, false, false, false), "ctrl+q"},
        // U+200B is no White_Space character, so it stays in the key.
        {"ctrl+\xE2\x80\x8Bq", chord("\xE2\x80\x8Bq", true, false, false, false), "ctrl+\xE2\x80\x8Bq"},
        {"", no_key(), ""},
        {"+", no_key(), ""},
        {"ctrl", no_key(), ""},
        {"ctrl+", no_key(), ""},
        {"ctrl++", no_key(), ""},
        {"ctrl+ +shift", no_key(), ""},
        {"ctrl+a+B", second_key("b"), ""},
        {"left ctrl+c", second_key("c"), ""},
        // Short names apply to the one key only, after the last piece.
        {"enter+esc", second_key("esc"), ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Shortcut::parse(c.text);
        EXPECT_EQ(parsed, c.parsed);
        if (parsed) {
            // The text form and the fmt formatter must agree.
            EXPECT_EQ(to_string(*parsed), c.shown);
            EXPECT_EQ(fmt::format("{}", *parsed), c.shown);
        }
    }
}

TEST(Shortcut, ErrorMessages) {
    EXPECT_EQ(Shortcut::parse("ctrl+shift").error().message(), "a shortcut needs a key, not only modifiers");
    EXPECT_EQ(fmt::format("{}", Shortcut::parse("ctrl+a+B").error()),
              "a shortcut holds exactly one key, found `b` after one already");
}

// Short names map to full key names, such as pgup to prior and esc to escape, after trimming and
// lowercasing the ASCII letters.
TEST(Shortcut, NormalisesKeyNames) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"enter", "return"},    {"pageup", "prior"},      {"pagedown", "next"},   {"back", "xf86back"},
        {"forward", "xf86forward"}, {"cut", "xf86cut"},   {"copy", "xf86copy"},   {"paste", "xf86paste"},
        {"new", "xf86new"},     {"open", "xf86open"},     {"save", "xf86save"},   {"esc", "escape"},
        {"del", "delete"},      {"ins", "insert"},        {"pgup", "prior"},      {"pgdn", "next"},
        {" PgUp\xC2\xA0", "prior"},
        {"Return", "return"},
        // A replacement is not looked up again, and only whole names are short names.
        {"xf86back", "xf86back"}, {"page down", "page down"}, {"escape", "escape"},
        {"\xC3\x89T\xC3\xA9", "\xC3\x89t\xC3\xA9"},
        {" \t", ""},
    };
    for (const auto& [name, normalised] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(shortcut::normalize_key(name), normalised);
    }
}

TEST(Shortcut, TrimsEveryUnicodeWhiteSpaceCharacter) {
    const char* spaces[] = {
        "\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
        "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029",
        "\u202F", "\u205F", "\u3000",
    };
    // Each character is trimmed both from the key and from a modifier piece after the '+'.
    for (const char* space : spaces) {
        SCOPED_TRACE(space);
        const std::string padded = std::string(space) + "Esc" + space;
        EXPECT_EQ(shortcut::normalize_key(padded), "escape");
        // Only the key and ctrl are given, so the parse must set no other modifier.
        EXPECT_EQ(Shortcut::parse(padded + "+" + space + "ctrl"), (Shortcut{"escape", true}));
    }
}

}  // namespace
}  // namespace orvel_core
