// HiResWheel (0x2121).
#include "hidpp/feature/hires_wheel.h"

namespace hidpp {
namespace {

WheelMode mode_of(std::uint8_t byte) noexcept {
    // Bits 0, 1 and 2 fill the three WheelMode fields in order, and higher bits are ignored.
    return WheelMode{(byte & 1) != 0, (byte & 2) != 0, (byte & 4) != 0};
}

}  // namespace

// channel is copied, not moved, into feature_, so it is still non-null when observation_
// dereferences it.
HiResWheel::HiResWheel(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(channel, device_index, feature_index),
      observation_(*channel, device_index, feature_index, &HiResWheel::decode) {}

std::expected<std::uint8_t, FeatureError> HiResWheel::capabilities(const Cancel& cancel) const {
    auto reply = feature_.call(0, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->param(0);
}

std::expected<WheelMode, FeatureError> HiResWheel::wheel_mode(const Cancel& cancel) const {
    auto reply = feature_.call(1, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return mode_of(reply->param(0));
}

std::expected<WheelMode, FeatureError> HiResWheel::set_wheel_mode(const WheelMode& mode, const Cancel& cancel) const {
    // The inverse of mode_of. For example, high_resolution plus invert gives 2|4 = 6.
    const auto byte = static_cast<std::uint8_t>((mode.divert ? 1 : 0) | (mode.high_resolution ? 2 : 0) |
                                                (mode.invert ? 4 : 0));
    auto reply = feature_.call(2, {byte, 0, 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Returns the mode the device reports back, which is not checked against the requested one.
    return mode_of(reply->param(0));
}

std::optional<HiResWheelEvent> HiResWheel::decode(const Message& m) {
    using E = HiResWheelEvent;
    switch (m.function()) {
        case 0:
            // Bit 4 of byte 0 picks the resolution and the low nibble gives a count from 0 to 15.
            // Bytes 1 and 2 are read as a signed delta.
            return E{E::WheelMovement{(m.param(0) & 0x10) ? WheelResolution::High : WheelResolution::Low,
                                      static_cast<std::uint8_t>(m.param(0) & 0x0F),
                                      static_cast<std::int16_t>(m.param_u16(1))}};
        case 1: return E{E::RatchetSwitch{(m.param(0) & 1) != 0}};
        // Any other function is not an event of this feature.
        default: return std::nullopt;
    }
}

}  // namespace hidpp
