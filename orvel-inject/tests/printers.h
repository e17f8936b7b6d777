#pragma once
// Readable test failures: errors print their debug forms.
#include <ostream>

#include "orvel_inject/keymap.h"
#include "orvel_inject/virtual_input.h"

namespace orvel_inject {
inline void PrintTo(const KeymapError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const InjectError& e, std::ostream* os) { *os << e.debug(); }
inline void PrintTo(const InputEvent& e, std::ostream* os) {
    *os << "{" << e.type << " " << e.code << " " << e.value << "}";
}
}  // namespace orvel_inject
