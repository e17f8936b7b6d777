/*
 * Sets whether the haptic motor is enabled and how strong it is, and plays a waveform chosen by
 * number; the class keeps only a Feature handle.
 */
#pragma once
// HapticFeedback (0x19B0): the haptic motor's strength and its waveforms.
#include "hidpp/feature.h"

namespace hidpp {

class HapticFeedback {
public:
    static constexpr std::uint16_t kId = 0x19B0;

    HapticFeedback(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<void, FeatureError> set_intensity(bool enabled, std::uint8_t intensity, const Cancel& cancel = {}) const;
    std::expected<void, FeatureError> play(std::uint8_t waveform, const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    // Holds the channel shared, so it outlives the device object while this is held.
    Feature feature_;
};

}  // namespace hidpp
