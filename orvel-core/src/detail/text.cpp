/*
 * Small text helpers for the readers: counting code points, trimming Unicode white space at both
 * ends, ASCII lower-casing, and escaping text for messages. quoted() and escaped() share one
 * escaper and differ only in whether double quotes are escaped.
 */
#include "detail/text.h"

#include "detail/utf8.h"

#include <fmt/format.h>

namespace orvel_core::detail {

std::size_t count_chars(std::string_view text) noexcept {
    std::size_t count = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    return count;
}

std::string_view trim_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const Decoded d = decode_utf8(text, 0);
        if (!d.valid || !is_white_space(d.code_point)) break;
        text.remove_prefix(d.length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // From the end, walks back over at most three continuation bytes to the lead byte of the
        // last code point.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const Decoded d = decode_utf8(text, start);
        // Trimming from the end stops at an invalid sequence or at one that does not end exactly
        // at the text's end.
        if (!d.valid || start + d.length != text.size() || !is_white_space(d.code_point)) break;
        text.remove_suffix(d.length);
    }
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool quote) {
    for (const char c : text) {
        switch (c) {
        case '"':
            if (quote) out += '\\';
            out += c;
            break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string escaped(std::string_view text) {
    std::string out;
    append_escaped(out, text, false);
    return out;
}

}  // namespace orvel_core::detail
