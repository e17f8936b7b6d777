#pragma once
// The little UTF-8 handling the operations need for texts that come from the mouse or go to it.
#include <cstddef>
#include <string_view>

namespace orvel_device::detail {

bool is_valid_utf8(std::string_view text) noexcept;

// The longest prefix of `text` of at most `max` bytes that splits no character (continuation
// bytes are never the first byte kept out).
std::string_view cut_at_boundary(std::string_view text, std::size_t max) noexcept;

// `text` without leading and trailing Unicode white space (valid UTF-8 expected).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace orvel_device::detail
