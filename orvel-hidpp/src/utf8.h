#pragma once
// UTF-8 checks for text that devices hand over.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace hidpp::detail {

bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// The bytes as text, each invalid sequence (a maximal invalid subpart) replaced by U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// The longest prefix of `text` of at most `max` bytes that splits no character.
std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept;

inline std::span<const std::uint8_t> as_bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace hidpp::detail
