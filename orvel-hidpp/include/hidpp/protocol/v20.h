#pragma once
// The HID++ 2.0 feature request.
#include <expected>

#include "hidpp/channel.h"
#include "hidpp/error.h"

namespace hidpp::v20 {

// Sends `request` and waits for its reply with the HID++ 2.0 matcher. An error report
// (feature index 0xFF) gives FeatureError::Feature with its code below 10, UnsupportedResponse
// otherwise; any other reply is returned for the caller to decode.
std::expected<Message, FeatureError> request(Channel& channel, const Request& request,
                                             bool distinguish_by_payload, const Cancel& cancel = {});

}  // namespace hidpp::v20
