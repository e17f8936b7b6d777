#pragma once
// The handle every HID++ 2.0 feature object wraps: its channel, device index and feature index.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "hidpp/channel.h"
#include "hidpp/error.h"
#include "hidpp/protocol.h"

namespace hidpp {

class Feature {
public:
    Feature(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index) noexcept
        : channel_(std::move(channel)), device_index_(device_index), feature_index_(feature_index) {}

    // A short request with the next software id.
    std::expected<Message, FeatureError> call(std::uint8_t function, std::array<std::uint8_t, 3> params = {},
                                              const Cancel& cancel = {}) const {
        return call_short(function, params, false, cancel);
    }
    // With `distinguish_by_payload`, a reserved header blocks this request only if the reserved
    // request's message differs from this one (it then takes over the late replies).
    std::expected<Message, FeatureError> call_short(std::uint8_t function, std::array<std::uint8_t, 3> params,
                                                    bool distinguish_by_payload, const Cancel& cancel = {}) const;
    // A long request with the next software id.
    std::expected<Message, FeatureError> call_long(std::uint8_t function, std::array<std::uint8_t, 16> params,
                                                   const Cancel& cancel = {}) const;

    // The HID++ 2.0 request itself.
    static std::expected<Message, FeatureError> request(Channel& channel, const Request& request,
                                                        bool distinguish_by_payload, const Cancel& cancel = {});

    Channel& channel() const noexcept { return *channel_; }
    const std::shared_ptr<Channel>& channel_share() const noexcept { return channel_; }
    std::uint8_t device_index() const noexcept { return device_index_; }
    std::uint8_t feature_index() const noexcept { return feature_index_; }

private:
    std::shared_ptr<Channel> channel_;
    std::uint8_t device_index_;
    std::uint8_t feature_index_;
};

}  // namespace hidpp
