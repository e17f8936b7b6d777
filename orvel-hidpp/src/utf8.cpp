#include "utf8.h"

namespace hidpp::detail {
namespace {

struct Sequence {
    std::size_t length;  // bytes taken, at least 1
    bool valid;
};

// The sequence at the start of `bytes`: a whole valid one, or its maximal invalid subpart (the
// longest start of a valid sequence that is there, else the one byte), which counts as one
// invalid sequence.
Sequence sequence_at(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t b0 = bytes[0];
    if (b0 < 0x80) return {1, true};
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
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) return {i, false};
        const std::uint8_t lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (bytes[i] < lo || bytes[i] > hi) return {i, false};
    }
    return {length, true};
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
    while (!bytes.empty()) {
        const auto s = sequence_at(bytes);
        if (!s.valid) return false;
        bytes = bytes.subspan(s.length);
    }
    return true;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto s = sequence_at(bytes);
        if (s.valid)
            out.append(reinterpret_cast<const char*>(bytes.data()), s.length);
        else
            out += "\xEF\xBF\xBD";
        bytes = bytes.subspan(s.length);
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
