#pragma once
// Text helpers of the readers; UTF-8 decoding itself lives in detail/utf8.h.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_core::detail {

// Number of code points in well-formed UTF-8 text.
std::size_t count_chars(std::string_view text) noexcept;

// The text without leading and trailing Unicode White_Space characters.
std::string_view trim_space(std::string_view text) noexcept;

// A copy with A-Z turned into a-z and every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The text between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view text);

// The text with backslashes and control characters escaped as quoted() does, for names that a
// message shows between backquotes: outside text never breaks a message's lines.
std::string escaped(std::string_view text);

}  // namespace orvel_core::detail
