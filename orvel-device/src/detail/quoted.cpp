#include "detail/quoted.h"

#include <fmt/format.h>

namespace orvel_device::detail {

std::string quoted(std::string_view text) {
    std::string out;
    // Two extra bytes for the quotes; escapes can grow the string past this, which only costs a
    // reallocation.
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // C1 controls (U+0080 to U+009F, UTF-8 C2 80 to C2 9F) steer terminals as C0 ones do.
        if (static_cast<unsigned char>(c) == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default: {
                const auto byte = static_cast<unsigned char>(c);
                if (byte < 0x20 || byte == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", byte);
                else
                    out += c;
            }
        }
    }
    out += '"';
    return out;
}

}  // namespace orvel_device::detail
