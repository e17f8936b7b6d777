#pragma once
#include <string>
#include <string_view>

namespace orvel_device::detail {

// `text` in double quotes, with quotes, backslashes and control characters escaped
// ("\"", "\\", "\n", "\r", "\t", "\0", "\u{1b}", C1 controls as "\u{9b}"), for debug forms.
std::string quoted(std::string_view text);

}  // namespace orvel_device::detail
