#include "detail/quoted.h"

#include <fmt/format.h>

namespace orvel_device::detail {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (const char c : text) {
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
