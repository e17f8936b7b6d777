/*
 * Sets a sensor's resolution; the only state kept is a Feature handle holding the shared channel
 * and both indices.
 */
#pragma once
// AdjustableDpi (0x2201): the sensor's resolution.
#include "hidpp/feature.h"

namespace hidpp {

class AdjustableDpi {
public:
    static constexpr std::uint16_t kId = 0x2201;

    AdjustableDpi(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<void, FeatureError> set_sensor_dpi(std::uint8_t sensor, std::uint16_t dpi, const Cancel& cancel = {}) const;

    // The wrapped handle, for callers that send other requests on this same feature.
    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
