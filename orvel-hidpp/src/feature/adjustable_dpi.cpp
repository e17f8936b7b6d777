// AdjustableDpi (0x2201).
#include "hidpp/feature/adjustable_dpi.h"

namespace hidpp {

AdjustableDpi::AdjustableDpi(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<void, FeatureError> AdjustableDpi::set_sensor_dpi(std::uint8_t sensor, std::uint16_t dpi,
                                                                const Cancel& cancel) const {
    // Function 3 carries the sensor and then the dpi in big-endian order: 1600 (0x0640) becomes
    // {sensor, 0x06, 0x40}. The reply's content is ignored.
    auto reply = feature_.call(3, {sensor, static_cast<std::uint8_t>(dpi >> 8), static_cast<std::uint8_t>(dpi)}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace hidpp
