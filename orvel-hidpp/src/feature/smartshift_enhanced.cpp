// SmartShiftWheelEnhanced (0x2111).
#include "hidpp/feature/smartshift_enhanced.h"

namespace hidpp {
namespace {
// Only these two mode values are accepted, and both methods use the same rule.
bool known_mode(std::uint8_t mode) noexcept { return mode == SmartShiftMode::kFreeSpin || mode == SmartShiftMode::kRatchet; }
}  // namespace

SmartShiftWheelEnhanced::SmartShiftWheelEnhanced(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                                 std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<SmartShiftMode, FeatureError> SmartShiftWheelEnhanced::mode(const Cancel& cancel) const {
    auto reply = feature_.call(1, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A reply with any other mode byte is an unsupported response, even though the call itself
    // succeeded.
    if (!known_mode(reply->param(0))) return std::unexpected(FeatureError::unsupported_response());
    return SmartShiftMode{reply->param(0), reply->param(1), reply->param(2)};
}

std::expected<void, FeatureError> SmartShiftWheelEnhanced::set_mode(std::uint8_t mode,
                                                                    std::optional<std::uint8_t> auto_disengage,
                                                                    std::optional<std::uint8_t> torque,
                                                                    const Cancel& cancel) const {
    // An absent auto_disengage is sent as 0xFF and an absent torque as 0. The mode goes out
    // unchecked.
    auto reply = feature_.call(2, {mode, auto_disengage.value_or(0xFF), torque.value_or(0)}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The mode is checked only on the reply, not on the request.
    if (!known_mode(reply->param(0))) return std::unexpected(FeatureError::unsupported_response());
    return {};
}

}  // namespace hidpp
