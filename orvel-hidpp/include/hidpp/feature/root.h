#pragma once
// Root (0x0000): where a feature sits in the device's feature table. Its ping is protocol::probe.
#include "hidpp/feature.h"

namespace hidpp {

struct FeatureLookup {
    std::uint8_t index = 0;  // 0: the device does not have the feature
    std::uint8_t flags = 0;
    std::uint8_t version = 0;
};

class Root {
public:
    static constexpr std::uint16_t kId = 0x0000;

    Root(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<FeatureLookup, FeatureError> get_feature(std::uint16_t id, const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
