// UnifiedBattery (0x1004).
#include "hidpp/feature/unified_battery.h"

#include <bit>

namespace hidpp {
namespace {

// Level: exactly one of bits 0 to 3. Charging: 0 to 7.
std::optional<UnifiedBatteryStatus> status_of(const Message& m) noexcept {
    const std::uint8_t level = m.param(1), charging = m.param(2);
    // The level must be one of 1, 2, 4 or 8. 0 fails has_single_bit, 6 has two bits set and 16 is
    // above 8.
    if (!std::has_single_bit(level) || level > 8 || charging > 7) return std::nullopt;
    return UnifiedBatteryStatus{m.param(0), level, charging};
}

}  // namespace

UnifiedBattery::UnifiedBattery(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(channel, device_index, feature_index),
      observation_(*channel, device_index, feature_index, &UnifiedBattery::decode) {}

std::expected<BatteryCapabilities, FeatureError> UnifiedBattery::capabilities(const Cancel& cancel) const {
    auto reply = feature_.call(0, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // p0 + 256 * p1: levels in bits 0 to 3, the two capability bits in bits 8 and 9.
    const auto value = static_cast<std::uint16_t>(reply->param(0) | reply->param(1) << 8);
    // For example, p0 = 0x0F and p1 = 0x03 give levels 0x0F with both capability flags true.
    return BatteryCapabilities{static_cast<std::uint8_t>(value & 0x0F), (value & 0x100) != 0, (value & 0x200) != 0};
}

std::expected<UnifiedBatteryStatus, FeatureError> UnifiedBattery::status(const Cancel& cancel) const {
    auto reply = feature_.call(1, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto status = status_of(*reply);
    // A malformed status is an error here, while decode drops it silently.
    if (!status) return std::unexpected(FeatureError::unsupported_response());
    return *status;
}

std::optional<UnifiedBatteryStatus> UnifiedBattery::decode(const Message& notification) {
    if (notification.function() != 0) return std::nullopt;
    // A notification with an invalid status gives no event at all.
    return status_of(notification);
}

}  // namespace hidpp
