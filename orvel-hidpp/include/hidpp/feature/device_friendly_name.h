#pragma once
// DeviceFriendlyName (0x0007): the name the mouse shows for itself.
#include "hidpp/feature.h"

namespace hidpp {

struct FriendlyNameLengths {
    std::uint8_t name_length = 0;
    std::uint8_t max_length = 0;
    std::uint8_t default_length = 0;

    bool operator==(const FriendlyNameLengths&) const = default;
};

class DeviceFriendlyName {
public:
    static constexpr std::uint16_t kId = 0x0007;

    DeviceFriendlyName(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<FriendlyNameLengths, FeatureError> name_lengths(const Cancel& cancel = {}) const;
    // Writes up to 15 name bytes at `index` (zero-padded); yields the count the device
    // reports, which the next piece's index advances by.
    std::expected<std::uint8_t, FeatureError> write_chunk(std::uint8_t index, std::span<const std::uint8_t> bytes,
                                                          const Cancel& cancel = {}) const;
    // Back to the device's default name.
    std::expected<void, FeatureError> reset_name(const Cancel& cancel = {}) const;
    // Cuts `name` to the device's maximum length (a plain byte cut) and writes it in 15-byte
    // pieces. An empty name writes nothing; pieces written before a failure stay written.
    std::expected<void, FeatureError> set_name(std::span<const std::uint8_t> name, const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
