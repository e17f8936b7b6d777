/*
 * Decodes UTF-8 one code point at a time with the strict byte ranges of the Unicode standard. On
 * that it builds a validity check, a repair that replaces each invalid run, an encoder and the
 * White_Space test.
 */
#include "detail/utf8.h"
#include "orvel_core/text.h"

namespace orvel_core::detail {

Decoded decode_utf8(std::string_view text, std::size_t pos) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1, true};

    std::size_t need = 0;
    // Only the first continuation byte has a narrowed range: after E0 it must be A0 or above, so
    // the overlong E0 80 80 is refused at its second byte.
    unsigned char low = 0x80, high = 0xBF;  // the range allowed for the first continuation
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        // C0, C1, F5 to FF and stray continuation bytes are invalid on their own and take one
        // byte.
        return {kReplacement, 1, false};
    }

    std::size_t taken = 1;
    for (std::size_t k = 0; k < need; ++k, ++taken) {
        // A sequence cut off by the end takes the bytes present. One broken by a bad byte takes
        // the bytes before it, so E2 82 41 gives length 2 and 41 is decoded next.
        if (pos + taken >= text.size()) return {kReplacement, taken, false};
        const unsigned char c = byte(pos + taken);
        const unsigned char lo = k == 0 ? low : 0x80;
        const unsigned char hi = k == 0 ? high : 0xBF;
        if (c < lo || c > hi) return {kReplacement, taken, false};
        cp = (cp << 6) | (c & 0x3F);
    }
    return {cp, taken, true};
}

bool is_valid_utf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_utf8(text, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const Decoded d = decode_utf8(text, i);
        // Each invalid run, sized as decode_utf8 reports it, becomes a single U+FFFD.
        if (d.valid)
            out.append(text.substr(i, d.length));
        else
            append_utf8(out, kReplacement);
        i += d.length;
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// U+0085 and U+2000 to U+200A are included, while U+180E, U+200B and U+FEFF are not, unlike the
// set non_ascii_horizontal_space() uses.
bool is_white_space(char32_t cp) noexcept {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace orvel_core::detail

namespace orvel_core {
std::string to_valid_utf8(std::string_view text) { return detail::to_valid_utf8(text); }
}  // namespace orvel_core
