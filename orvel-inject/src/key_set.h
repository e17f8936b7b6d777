#pragma once
#include <bitset>
#include <cstdint>

#include "orvel_inject/keymap.h"

namespace orvel_inject::detail {

// One bit per Linux key code 0 to 767, the range a uinput device declares.
inline constexpr std::size_t kKeyCount = 768;
using KeySet = std::bitset<kKeyCount>;

// The keys the device declares: every keymap code that fits, and the fixed keys and buttons
// that chords, media actions and clicks use whatever the layout holds.
KeySet key_set(const Keymap& keymap);

}  // namespace orvel_inject::detail
