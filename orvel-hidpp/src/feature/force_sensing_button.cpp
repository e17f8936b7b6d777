// ForceSensingButton (0x19C0).
#include "hidpp/feature/force_sensing_button.h"

namespace hidpp {

ForceSensingButton::ForceSensingButton(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                       std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<ButtonConfig, FeatureError> ForceSensingButton::button_config(std::uint8_t button,
                                                                            const Cancel& cancel) const {
    // The button number goes in the first parameter byte of function 1.
    auto reply = feature_.call(1, {button, 0, 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Bit 0 of byte 1 gives the flag, followed by the 16-bit values at bytes 2, 4 and 6. Byte 0 is
    // not read.
    return ButtonConfig{(reply->param(1) & 1) != 0, reply->param_u16(2), reply->param_u16(4), reply->param_u16(6)};
}

std::expected<void, FeatureError> ForceSensingButton::set_force(std::uint8_t button, std::uint16_t force,
                                                                const Cancel& cancel) const {
    // The force is sent high byte first: 400 (0x0190) becomes 0x01, 0x90. The reply's content is
    // ignored and only a failure is passed on.
    auto reply = feature_.call(3, {button, static_cast<std::uint8_t>(force >> 8), static_cast<std::uint8_t>(force)},
                               cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

}  // namespace hidpp
