/*
 * Validates, cuts and trims UTF-8 text, all with one strict decoder. decode reads one sequence at
 * a position and reports length 0 for anything malformed. is_valid_utf8 walks the text with it,
 * and trim_white_space uses it forwards from the start and, after stepping back over continuation
 * bytes, backwards from the end. cut_at_boundary needs no decoding, only the continuation-byte
 * test.
 */
#include "detail/utf8.h"

#include <cstdint>

namespace orvel_device::detail {
namespace {

// Continuation bytes have the form 10xxxxxx.
bool continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// The code point at `pos` and its length; length 0 for an invalid sequence.
struct Decoded {
    char32_t code_point;
    std::size_t length;
};

Decoded decode(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t code_point;
    char32_t minimum;
    if (lead < 0x80) return {lead, 1};
    // Leads C0 and C1 could only start overlong two-byte forms, and F5 and up would exceed
    // U+10FFFF, so both fall to the invalid branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code_point = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code_point = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code_point = lead & 0x07, minimum = 0x10000;
    } else {
        return {0, 0};
    }
    // Precondition pos < size, so the subtraction cannot wrap; a sequence cut off by the end of
    // the text is invalid.
    if (text.size() - pos < length) return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(byte(i))) return {0, 0};
        // Six payload bits per byte, e.g. E2 82 AC: the lead gives 0x2, then 0x2 << 6 | 0x02 =
        // 0x82, then 0x82 << 6 | 0x2C = 0x20AC.
        code_point = code_point << 6 | (byte(i) & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return {0, 0};
    return {code_point, length};
}

// The Unicode White_Space property.
bool white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded decoded = decode(text, pos);
        if (decoded.length == 0) return false;
        pos += decoded.length;
    }
    return true;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max) noexcept {
    if (text.size() <= max) return text;
    std::size_t end = max;
    while (end > 0 && continuation(static_cast<unsigned char>(text[end]))) --end;
    return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    // Leading: decode forwards.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded decoded = decode(text, begin);
        if (decoded.length == 0 || !white_space(decoded.code_point)) break;
        begin += decoded.length;
    }
    // Trailing: step back to each character's lead byte.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t lead = end - 1;
        while (lead > begin && continuation(static_cast<unsigned char>(text[lead]))) --lead;
        const Decoded decoded = decode(text, lead);
        // The decoded length must reach exactly to end; a malformed or incomplete last character
        // stops trimming there.
        if (decoded.length != end - lead || !white_space(decoded.code_point)) break;
        end = lead;
    }
    return text.substr(begin, end - begin);
}

}  // namespace orvel_device::detail
