#pragma once
// HID++ 1.0 register access.
#include <array>
#include <cstdint>
#include <expected>

#include "hidpp/error.h"
#include "hidpp/protocol.h"

namespace hidpp::v10 {

// Reads long register `address` of the device at `device_index`: a short request with sub-id
// 0x83 whose long reply carries the register's 16 bytes as its parameters (a short reply reads
// 0 after p2). With `check_p0`, only a reply whose p0 equals params[0] is taken. An error reply
// (sub-id 0x8F) gives Hidpp10 with its code below 13, UnsupportedResponse otherwise.
std::expected<Message, RegisterError> read_long_register(Channel& channel, std::uint8_t device_index,
                                                         std::uint8_t address,
                                                         std::array<std::uint8_t, 3> params = {},
                                                         bool check_p0 = false, const Cancel& cancel = {});

}  // namespace hidpp::v10
