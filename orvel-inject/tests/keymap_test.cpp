/*
 * Checks that Keymap::from_text turns XKB keymap text into a table from key names and characters
 * to codes. Real layouts are compiled by name, small hand-written keymaps are compared entry by
 * entry, and text that does not compile must give the unreadable error. Each code is the XKB key
 * code minus 8, so 38 gives 30. The last test pins the message, cause and debug text of every
 * KeymapError kind.
 */
#include "orvel_inject/keymap.h"

#include <gtest/gtest.h>

#include "printers.h"
#include "orvel_testing/xkb_text.h"

namespace {

using orvel_inject::Keymap;
using orvel_inject::KeymapError;
using orvel_inject_test::hand_keymap;
using orvel_inject_test::layout_text;

// Marks the names a layout must not resolve, so they sit in the case table beside the names that
// do.
constexpr std::optional<std::uint16_t> kNone = std::nullopt;

// The cases are grouped by layout, and the loop compiles a keymap only when the layout string
// changes. The same name gives a different code in each layout: "a" is 30 on us and 16 on fr,
// because the lookup follows each layout's own key positions.
TEST(KeymapTable, LayoutsCompiledFromTheirNames) {
    struct Case {
        const char* layout;
        const char* name;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {"us", "a", 30},              // name and character are one entry
        {"us", "A", 30},              // looked up in lower case
        {"us", "minus", 12},          {"us", "-", 12},  // a symbol name and its character
        {"us", "equal", 13},          {"us", "=", 13},
        {"us", "bracketleft", 26},    {"us", "[", 26},
        {"us", "semicolon", 39},      {"us", ";", 39},
        {"us", "slash", 53},          {"us", "/", 53},
        {"us", "1", 2},               {"us", "return", 28},
        {"us", "tab", 15},            {"us", "z", 44},
        {"us", "space", 57},          {"us", " ", kNone},  // space is no printable character
        {"us", "XF86AudioPlay", 164}, {"us", "xf86audioplay", 164},
        {"us", "nosymbol", kNone},    {"us", "NoSymbol", kNone},
        {"us", "!", kNone},           // shifted characters are not first-level
        {"de", "z", 21},              {"de", "y", 44},
        {"de", "ssharp", 12},         {"de", "\xc3\x9f", kNone},  // ß: not ASCII
        {"de", "minus", 53},          {"de", "-", 53},
        {"de", "adiaeresis", 40},
        {"fr", "a", 16},              {"fr", "q", 30},
        {"fr", "z", 17},              {"fr", "m", 39},
        {"fr", "eacute", 3},          {"fr", "\xc3\xa9", kNone},  // é: its name only
        {"fr", "ampersand", 2},       {"fr", "&", 2},
        {"fr", "1", kNone},           // digits are shifted on AZERTY
        {"fr", ",", 50},
    };
    // The string starts empty, so the first case always compiles its layout.
    std::string layout;
    std::optional<Keymap> keymap;
    for (const auto& c : cases) {
        if (layout != c.layout) {
            layout = c.layout;
            keymap = Keymap::from_text(layout_text(c.layout)).value();
        }
        // The layout and name are printed so that a failing case can be told apart from the
        // others.
        EXPECT_EQ(keymap->code(c.name), c.code) << c.layout << " " << c.name;
    }
}

// Each case builds a keymap from a raw keycodes section and a raw symbols section, then compares
// the whole entries() map, so an unexpected extra entry also fails. For example, "<B> = 40; <A> =
// 20;" with both keys bound to a gives 12 (20 − 8), taken from the lower code. "<BIG> = 70000"
// would give 69992, which does not fit in a uint16_t, so that key adds neither a name nor a
// character.
TEST(KeymapTable, HandWrittenKeymaps) {
    struct Entry {
        const char* name;
        std::uint16_t code;
    };
    struct Case {
        const char* what;
        std::string keycodes;
        std::string symbols;
        std::vector<Entry> table;  // the whole table
    } cases[] = {
        {"a letter's name is its character", "<A> = 38;", "key <A> { [ a ] };", {{"a", 30}}},
        {"an upper-case symbol is stored in lower case", "<A> = 38;", "key <A> { [ A ] };", {{"a", 30}}},
        {"a symbol name and its character share the code", "<M> = 20;", "key <M> { [ minus ] };",
         {{"minus", 12}, {"-", 12}}},
        {"the lower of two key codes keeps the name", "<B> = 40; <A> = 20;",
         "key <B> { [ a ] }; key <A> { [ a ] };", {{"a", 12}}},
        {"a key code below 8 gives code 0", "minimum = 1; <LOW> = 1;", "key <LOW> { [ b ] };", {{"b", 0}}},
        {"codes past 16 bits are left out, character too", "<BIG> = 70000; <A> = 38;",
         "key <BIG> { [ b ] }; key <A> { [ a ] };", {{"a", 30}}},
        {"a key without symbol gives nothing", "<N> = 30; <A> = 38;",
         "key <N> { [ NoSymbol ] }; key <A> { [ a ] };", {{"a", 30}}},
        {"space has no character entry", "<SPCE> = 65;", "key <SPCE> { [ space ] };", {{"space", 57}}},
        {"a non-ASCII character has no character entry", "<E> = 11;", "key <E> { [ eacute ] };",
         {{"eacute", 3}}},
        {"only the first level counts", "<A> = 38;", "key <A> { [ a, exclam ] };", {{"a", 30}}},
        {"no keys", "", "", {}},
    };
    for (const auto& c : cases) {
        // Every failure inside this iteration is labelled with the case's description.
        SCOPED_TRACE(c.what);
        auto keymap = Keymap::from_text(hand_keymap(c.keycodes, c.symbols));
        // This is an ASSERT rather than an EXPECT, because the next lines dereference the keymap.
        ASSERT_TRUE(keymap.has_value());
        // An unordered_map is used, so the comparison ignores the order of the entries.
        std::unordered_map<std::string, std::uint16_t> expected;
        for (const auto& e : c.table) expected.emplace(e.name, e.code);
        EXPECT_EQ(keymap->entries(), expected);
    }
}

// Empty text, a truncated keymap and plain prose must all give the same unreadable error.
TEST(KeymapTable, TextThatDoesNotCompileIsUnreadable) {
    for (const std::string text : {"", "xkb_keymap {", "not a keymap at all"})
        EXPECT_EQ(Keymap::from_text(text).error(), KeymapError::unreadable()) << text;
}

// Kinds built from a system message keep that message as their cause and show it in parentheses in
// debug(). Kinds built without one have no cause and a bare name.
TEST(KeymapError, MessagesCausesAndDebugForms) {
    struct Case {
        KeymapError error;
        const char* message;
        std::optional<std::string> cause;
        const char* debug;
    } cases[] = {
        {KeymapError::no_compositor("No such file or directory"),
         "no Wayland compositor to ask for the keyboard layout", "No such file or directory",
         "NoCompositor(No such file or directory)"},
        {KeymapError::no_keyboard(), "the compositor advertised no keyboard", std::nullopt, "NoKeyboard"},
        {KeymapError::unreadable(), "the compositor's keymap could not be read", std::nullopt, "Unreadable"},
        {KeymapError::connection("Broken pipe"), "the Wayland connection failed", "Broken pipe",
         "Connection(Broken pipe)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.cause(), c.cause);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
