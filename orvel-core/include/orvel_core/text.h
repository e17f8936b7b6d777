#pragma once
// Outside text made safe to pass on as UTF-8.
#include <string>
#include <string_view>

namespace orvel_core {

// Each maximal invalid subpart becomes U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace orvel_core
