/*
 * Reads a HID++ 1.0 long register. A short request carries the address split across the function
 * byte, and the matcher picks the reply on the channel. An error report is turned into a
 * RegisterError, and any other reply is returned whole for the caller to read.
 */
#include "hidpp/protocol/v10.h"

#include "hidpp/channel.h"

namespace hidpp::v10 {
namespace {
// HID++ 1.0 error codes run from 1 to 12.
constexpr std::uint8_t kErrorCodeBound = 13;
}  // namespace

std::expected<Message, RegisterError> read_long_register(Channel& channel, std::uint8_t device_index,
                                                         std::uint8_t address, std::array<std::uint8_t, 3> params,
                                                         bool check_p0, const Cancel& cancel) {
    // The register address takes the place of the function byte.
    Request request = Request::make_short(device_index, kReadLongRegister, address >> 4, address & 0x0F, params);
    // When check_p0 is false, nullopt is passed, so the matcher is not given the first parameter
    // byte.
    const auto matcher = ReplyMatcher::long_register(device_index, address,
                                                     check_p0 ? std::optional(params[0]) : std::nullopt);
    auto reply = channel.request(request, matcher, false, cancel);
    if (!reply) return std::unexpected(RegisterError::channel(std::move(reply.error())));
    if (reply->feature_index() == kHidpp10Error) {
        const auto code = reply->param(1);
        // Any code below 13 becomes a hidpp10 error, and this includes 0. Codes of 13 and up are
        // treated as an unsupported response.
        if (code < kErrorCodeBound) return std::unexpected(RegisterError::hidpp10(code));
        return std::unexpected(RegisterError::unsupported_response());
    }
    // The reply is returned unparsed, so callers read the register bytes through param().
    return *reply;
}

}  // namespace hidpp::v10
