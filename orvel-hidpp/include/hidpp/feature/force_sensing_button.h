/*
 * Reads one force-sensing button's configuration record and sets its press force. The class keeps
 * only a Feature handle, so the channel stays alive while this object does.
 */
#pragma once
// ForceSensingButton (0x19C0): the press force of the haptic panel.
#include "hidpp/feature.h"

namespace hidpp {

// One button's configuration as button_config yields it; the defaulted comparison counts two
// records equal only when all four fields match.
struct ButtonConfig {
    bool flag = false;
    std::uint16_t value = 0;
    std::uint16_t maximum = 0;
    std::uint16_t minimum = 0;

    bool operator==(const ButtonConfig&) const = default;
};

class ForceSensingButton {
public:
    static constexpr std::uint16_t kId = 0x19C0;

    ForceSensingButton(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<ButtonConfig, FeatureError> button_config(std::uint8_t button, const Cancel& cancel = {}) const;
    std::expected<void, FeatureError> set_force(std::uint8_t button, std::uint16_t force, const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
