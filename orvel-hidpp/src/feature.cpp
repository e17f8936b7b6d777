#include "hidpp/feature.h"

#include "hidpp/protocol/v20.h"

namespace hidpp {

std::expected<Message, FeatureError> Feature::call_short(std::uint8_t function, std::array<std::uint8_t, 3> params,
                                                         bool distinguish_by_payload, const Cancel& cancel) const {
    const auto request = Request::make_short(device_index_, feature_index_, function & 0x0F,
                                             channel_->next_software_id(), params);
    return v20::request(*channel_, request, distinguish_by_payload, cancel);
}

std::expected<Message, FeatureError> Feature::call_long(std::uint8_t function, std::array<std::uint8_t, 16> params,
                                                        const Cancel& cancel) const {
    const auto request = Request::make_long(device_index_, feature_index_, function & 0x0F,
                                            channel_->next_software_id(), params);
    return v20::request(*channel_, request, false, cancel);
}

std::expected<Message, FeatureError> Feature::request(Channel& channel, const Request& request,
                                                      bool distinguish_by_payload, const Cancel& cancel) {
    return v20::request(channel, request, distinguish_by_payload, cancel);
}

}  // namespace hidpp
