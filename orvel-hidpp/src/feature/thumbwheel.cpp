// Thumbwheel (0x2150).
#include "hidpp/feature/thumbwheel.h"

namespace hidpp {

Thumbwheel::Thumbwheel(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(channel, device_index, feature_index),
      observation_(*channel, device_index, feature_index, &Thumbwheel::decode) {}

std::expected<std::uint16_t, FeatureError> Thumbwheel::info(const Cancel& cancel) const {
    auto reply = feature_.call(0, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Only the 16-bit value at bytes 2 and 3 of the reply is returned.
    return reply->param_u16(2);
}

std::expected<void, FeatureError> Thumbwheel::set_reporting(bool divert, bool invert, const Cancel& cancel) const {
    // The two flags are sent as 0 or 1, divert first.
    auto reply = feature_.call(2, {static_cast<std::uint8_t>(divert ? 1 : 0), static_cast<std::uint8_t>(invert ? 1 : 0), 0},
                               cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::optional<ThumbwheelEvent> Thumbwheel::decode(const Message& m) {
    // Only function 0 carries thumbwheel events.
    if (m.function() != 0) return std::nullopt;
    const std::uint8_t flags = m.param(5);
    // Bytes 0 and 1 are read as signed, bytes 2 and 3 as unsigned, then byte 4. Bits 1, 2 and 3 of
    // byte 5 become flags, and bit 0 is ignored.
    return ThumbwheelEvent{static_cast<std::int16_t>(m.param_u16(0)), m.param_u16(2), m.param(4),
                           (flags & 0x02) != 0, (flags & 0x04) != 0, (flags & 0x08) != 0};
}

}  // namespace hidpp
