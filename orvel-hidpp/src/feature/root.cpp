// Root (0x0000).
#include "hidpp/feature/root.h"

namespace hidpp {

Root::Root(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<FeatureLookup, FeatureError> Root::get_feature(std::uint16_t id, const Cancel& cancel) const {
    // The 16-bit id is sent high byte first: 0x1B04 becomes 0x1B, 0x04.
    auto reply = feature_.call(0, {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The first three reply bytes fill the lookup in order.
    return FeatureLookup{reply->param(0), reply->param(1), reply->param(2)};
}

}  // namespace hidpp
