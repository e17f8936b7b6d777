#include "utf8.h"

namespace hidpp::detail {
namespace {

// The length of the valid sequence at the start of `bytes`, or 0 when it is invalid.
std::size_t sequence_length(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t b0 = bytes[0];
    if (b0 < 0x80) return 1;
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // no overlong forms
        if (b0 == 0xED) high = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    if (bytes[1] < low || bytes[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
    return length;
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    while (!bytes.empty()) {
        const auto n = sequence_length(bytes);
        if (n == 0) return false;
        bytes = bytes.subspan(n);
    }
    return true;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto n = sequence_length(bytes);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            bytes = bytes.subspan(1);
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data()), n);
            bytes = bytes.subspan(n);
        }
    }
    return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept {
    if (text.size() <= max) return text;
    std::size_t cut = max;
    // Back over continuation bytes to the start of the character the cut would split.
    while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace hidpp::detail
