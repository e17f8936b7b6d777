// HapticFeedback (0x19B0).
#include "hidpp/feature/haptic_feedback.h"

namespace hidpp {

HapticFeedback::HapticFeedback(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<void, FeatureError> HapticFeedback::set_intensity(bool enabled, std::uint8_t intensity,
                                                                const Cancel& cancel) const {
    // enabled is sent as 0 or 1. intensity goes out unchecked.
    auto reply = feature_.call(2, {static_cast<std::uint8_t>(enabled ? 1 : 0), intensity, 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, FeatureError> HapticFeedback::play(std::uint8_t waveform, const Cancel& cancel) const {
    // The waveform byte is sent as given. The reply is discarded and only errors are returned.
    auto reply = feature_.call(4, {waveform, 0, 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace hidpp
