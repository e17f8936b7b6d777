// FeatureSet (0x0001).
#include "hidpp/feature/feature_set.h"

namespace hidpp {

FeatureSet::FeatureSet(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<std::uint8_t, FeatureError> FeatureSet::count(const Cancel& cancel) const {
    // The reply's first byte is returned as is.
    auto reply = feature_.call_short(0, {}, true, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->param(0);
}

std::expected<FeatureTableEntry, FeatureError> FeatureSet::get_feature(std::uint8_t index, const Cancel& cancel) const {
    // The table index goes in the first parameter byte. The entry is filled from the 16-bit value
    // at bytes 0 and 1, then bytes 2 and 3 as they are.
    auto reply = feature_.call_short(1, {index, 0, 0}, true, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return FeatureTableEntry{reply->param_u16(0), reply->param(2), reply->param(3)};
}

}  // namespace hidpp
