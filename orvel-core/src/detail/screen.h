#pragma once
// What the configuration text goes through before toml++ sees it, for two faults of toml++
// 3.3.0 that a hostile or mistyped file reaches:
//
// - It recurses once per level of nesting, so tens of thousands of nested tables (a long
//   `[a.a.a...]` header or dotted key) overflow the stack. Nesting beyond kMaxDepth is refused
//   here, as a fault at the key or bracket that goes too deep.
// - Its test for non-ASCII white space reaches __builtin_unreachable for the code points
//   U+00A1 to U+0499, U+2C5E to U+3057 and U+FB26 to U+FEFE that are not white space
//   (Latin, Greek, Cyrillic, CJK punctuation, kana, Arabic forms). It runs on every code point outside strings
//   and comments, and inside multi-line basic strings on the one after a backslash and the
//   first after a line-ending backslash's white space. Each such code point is swapped for a
//   private-use code point absent from the text, which the test handles, and swapped back in
//   the parsed strings and in toml++'s fault text. A code point stands for one column either
//   way, so every place toml++ reports stays true of the original text.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "detail/read.h"

namespace orvel_core::detail {

// Far deeper than any configuration goes, far shallower than a thread's stack allows.
inline constexpr std::size_t kMaxDepth = 64;

struct Swap {
    char32_t stand_in;
    char32_t original;
};

struct Screened {
    std::optional<std::string> text;  // the text to parse, when it differs from the original
    std::vector<Swap> swaps;
};

// `text` is valid UTF-8.
Read<Screened> screen(std::string_view text);

// The original code points back in every string of the document, and in a fault's text.
void restore(toml::node& node, std::span<const Swap> swaps);
std::string restore(std::string_view text, std::span<const Swap> swaps);

}  // namespace orvel_core::detail
