#pragma once
// Turning one event into its line; kept apart from the sink so the layout has one home.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvel_log/log.h"

namespace orvel_log::detail {

bool valid_utf8(std::string_view text) noexcept;

// Appends text with every control character and every byte that is not UTF-8 escaped, so
// that outside text can neither end a line nor reach the terminal as an escape sequence.
void append_escaped(std::string& out, std::string_view text);

// "2025-03-01T08:05:09.041230Z", or "<unknown time>" without a time.
std::string timestamp(std::optional<std::chrono::system_clock::time_point> now);

std::string format_line(std::optional<std::chrono::system_clock::time_point> now, bool colour,
                        Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields);

}  // namespace orvel_log::detail
