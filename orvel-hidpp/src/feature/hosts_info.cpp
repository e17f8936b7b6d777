// HostsInfo (0x1815).
#include "hidpp/feature/hosts_info.h"

#include <algorithm>
#include <vector>

#include "../utf8.h"

namespace hidpp {
namespace {
// Each name request carries at most 14 name bytes, after the host and offset bytes.
constexpr std::size_t kPiece = 14;

// 0xFF stands for no value.
std::optional<std::uint8_t> unless_ff(std::uint8_t value) noexcept {
    return value == 0xFF ? std::nullopt : std::optional(value);
}
}  // namespace

HostsInfo::HostsInfo(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<HostsFeatureInfo, FeatureError> HostsInfo::feature_info(const Cancel& cancel) const {
    auto reply = feature_.call(0, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return HostsFeatureInfo{reply->param(0), reply->param(1), reply->param(2), unless_ff(reply->param(3))};
}

std::expected<HostInfo, FeatureError> HostsInfo::host_info(std::uint8_t host, const Cancel& cancel) const {
    auto reply = feature_.call(1, {host, 0, 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto& m = *reply;
    // Byte 1 must be 0 or 1 and byte 2 must be below 6, or the reply is rejected.
    if (m.param(1) >= 2 || m.param(2) >= 6) return std::unexpected(FeatureError::unsupported_response());
    return HostInfo{unless_ff(m.param(0)), m.param(1), m.param(2), m.param(3), m.param(4), m.param(5)};
}

std::expected<std::string, FeatureError> HostsInfo::host_name(std::uint8_t host, std::uint8_t length,
                                                              const Cancel& cancel) const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(length);
    // Each request asks at the offset gathered so far. For length 30 the offsets are 0, 14 and 28,
    // and the last reply adds 2 bytes. A length of 0 sends nothing and returns an empty string.
    while (bytes.size() < length) {
        auto reply = feature_.call(3, {host, static_cast<std::uint8_t>(bytes.size()), 0}, cancel);
        if (!reply) return std::unexpected(std::move(reply.error()));
        const auto take = std::min(kPiece, length - bytes.size());
        for (std::size_t i = 0; i < take; ++i) bytes.push_back(reply->param(2 + i));
    }
    // The bytes are converted with lossy_utf8, so invalid UTF-8 does not turn into an error.
    return detail::lossy_utf8(bytes);
}

std::expected<void, FeatureError> HostsInfo::set_host_name(std::uint8_t host, std::uint8_t max_length,
                                                           std::string_view text, const Cancel& cancel) const {
    // The text is cut by utf8_prefix to max_length before it is split into pieces.
    const auto name = detail::as_bytes(detail::utf8_prefix(text, max_length));
    // An empty name sends no request and reports success.
    for (std::size_t at = 0; at < name.size(); at += kPiece) {
        // The host and the byte offset come first, then up to 14 name bytes; the rest of the 16
        // stay zero.
        std::array<std::uint8_t, 16> params{host, static_cast<std::uint8_t>(at)};
        const auto piece = name.subspan(at, std::min(kPiece, name.size() - at));
        std::copy(piece.begin(), piece.end(), params.begin() + 2);
        auto reply = feature_.call_long(4, params, cancel);
        if (!reply) return std::unexpected(std::move(reply.error()));
    }
    return {};
}

}  // namespace hidpp
