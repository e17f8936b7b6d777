#pragma once
// FeatureSet (0x0001): the device's feature table, one slot at a time.
#include "hidpp/feature.h"

namespace hidpp {

// One slot of a device's feature table.
struct FeatureTableEntry {
    std::uint16_t id = 0;
    std::uint8_t flags = 0;    // the feature's type flags, undecoded
    std::uint8_t version = 0;  // 0 from a short reply

    bool operator==(const FeatureTableEntry&) const = default;
};

class FeatureSet {
public:
    static constexpr std::uint16_t kId = 0x0001;

    FeatureSet(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // How many slots follow Root.
    std::expected<std::uint8_t, FeatureError> count(const Cancel& cancel = {}) const;
    std::expected<FeatureTableEntry, FeatureError> get_feature(std::uint8_t index, const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
