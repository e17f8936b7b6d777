#pragma once
// Just enough UTF-8 for texts that come from outside: decoding one code point at a time,
// with the maximal invalid subpart reported so that callers can replace it the usual way.
#include <cstddef>
#include <string>
#include <string_view>

namespace orvel_core::detail {

inline constexpr char32_t kReplacement = U'\uFFFD';

struct Decoded {
    char32_t code_point;  // kReplacement when !valid
    std::size_t length;   // bytes taken, at least 1
    bool valid;
};

// Decodes the code point at `pos` (< text.size()).
Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept;

bool is_valid_utf8(std::string_view text) noexcept;

// Each maximal invalid subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t code_point);

// The Unicode White_Space property.
bool is_white_space(char32_t code_point) noexcept;

}  // namespace orvel_core::detail
