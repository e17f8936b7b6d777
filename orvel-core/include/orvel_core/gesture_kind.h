#pragma once
// What a held control did: a direction decided by the classifier, or a plain tap.
#include <cstdint>

namespace orvel_core {

// The numbers travel in capture events and key the bindings, so they are fixed.
enum class Gesture : std::uint8_t { Up = 0, Down = 1, Left = 2, Right = 3, Tap = 4 };

}  // namespace orvel_core
