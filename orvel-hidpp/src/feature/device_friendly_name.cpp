// DeviceFriendlyName (0x0007).
#include "hidpp/feature/device_friendly_name.h"

#include <algorithm>

namespace hidpp {
namespace {
// One long request carries 16 parameters; the first is the write index, which leaves 15 name
// bytes.
constexpr std::size_t kPiece = 15;
}  // namespace

DeviceFriendlyName::DeviceFriendlyName(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                       std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<FriendlyNameLengths, FeatureError> DeviceFriendlyName::name_lengths(const Cancel& cancel) const {
    auto reply = feature_.call(0, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The first three reply parameters fill the lengths in order.
    return FriendlyNameLengths{reply->param(0), reply->param(1), reply->param(2)};
}

std::expected<std::uint8_t, FeatureError> DeviceFriendlyName::write_chunk(std::uint8_t index,
                                                                          std::span<const std::uint8_t> bytes,
                                                                          const Cancel& cancel) const {
    // The index goes in the first parameter. A chunk shorter than 15 bytes leaves the remaining
    // parameters zero.
    std::array<std::uint8_t, 16> params{index};
    std::copy_n(bytes.begin(), std::min(bytes.size(), kPiece), params.begin() + 1);
    auto reply = feature_.call_long(3, params, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return reply->param(0);
}

std::expected<void, FeatureError> DeviceFriendlyName::reset_name(const Cancel& cancel) const {
    auto reply = feature_.call(4, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

std::expected<void, FeatureError> DeviceFriendlyName::set_name(std::span<const std::uint8_t> name,
                                                               const Cancel& cancel) const {
    const auto lengths = name_lengths(cancel);
    if (!lengths) return std::unexpected(lengths.error());
    // The name is cut to the device's max_length before any write.
    name = name.first(std::min<std::size_t>(name.size(), lengths->max_length));
    std::uint8_t index = 0;
    for (std::size_t at = 0; at < name.size(); at += kPiece) {
        const auto written = write_chunk(index, name.subspan(at, std::min(kPiece, name.size() - at)), cancel);
        if (!written) return std::unexpected(written.error());
        // The next index comes from the count the device reports, not from the chunk size.
        // Example: for a 20-byte name, if the device answers 15, the second chunk of 5 bytes is
        // written at index 15. An empty name sends no writes.
        index = static_cast<std::uint8_t>(index + *written);
    }
    return {};
}

}  // namespace hidpp
