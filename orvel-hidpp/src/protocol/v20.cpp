#include "hidpp/protocol/v20.h"

namespace hidpp::v20 {
namespace {
// HID++ 2.0 error codes run from 0 to 9.
constexpr std::uint8_t kErrorCodeBound = 10;
}  // namespace

std::expected<Message, FeatureError> request(Channel& channel, const Request& request, bool distinguish_by_payload,
                                             const Cancel& cancel) {
    auto reply = channel.request(request, ReplyMatcher::hidpp20(request.message()), distinguish_by_payload, cancel);
    if (!reply) return std::unexpected(FeatureError::channel(std::move(reply.error())));
    // The HID++ 2.0 error report, or the HID++ 1.0 one a receiver gives for an empty slot.
    if (reply->feature_index() == kHidpp20ErrorIndex || reply->feature_index() == kHidpp10Error) {
        const auto code = reply->param(1);
        if (code < kErrorCodeBound) return std::unexpected(FeatureError::feature(code));
        return std::unexpected(FeatureError::unsupported_response());
    }
    return *reply;
}

}  // namespace hidpp::v20
