// DeviceInformation (0x0003).
#include "hidpp/feature/device_information.h"

#include "../utf8.h"

namespace hidpp {
namespace {

// A binary-coded decimal byte's value, when both digits are decimal.
std::optional<std::uint8_t> bcd(std::uint8_t byte) noexcept {
    // Each nibble is one decimal digit. For example, 0x42 gives 4*10+2 = 42, while 0x4A gives
    // nullopt because its low digit is 10.
    const std::uint8_t high = byte >> 4, low = byte & 0x0F;
    if (high > 9 || low > 9) return std::nullopt;
    return static_cast<std::uint8_t>(high * 10 + low);
}

}  // namespace

DeviceInformation::DeviceInformation(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                     std::uint8_t feature_index)
    : feature_(std::move(channel), device_index, feature_index) {}

std::expected<DeviceInfo, FeatureError> DeviceInformation::device_info(const Cancel& cancel) const {
    auto reply = feature_.call(0, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A short reply yields a default DeviceInfo instead of an error, and offsets 7 and 14 are
    // never read.
    if (reply->is_short()) return DeviceInfo{};
    // Byte 0, the 16-bit value at bytes 7 and 8, and bit 0 of byte 14, in that order.
    return DeviceInfo{reply->param(0), reply->param_u16(7), (reply->param(14) & 1) != 0};
}

std::expected<FirmwareInfo, FeatureError> DeviceInformation::firmware_info(std::uint8_t entity,
                                                                           const Cancel& cancel) const {
    auto reply = feature_.call(1, {entity, 0, 0}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    const auto& m = *reply;
    FirmwareInfo info;
    info.kind = m.param(0);
    // Any kind above 9 rejects the whole reply.
    if (info.kind > 9) return std::unexpected(FeatureError::unsupported_response());
    const std::uint8_t prefix[] = {m.param(1), m.param(2), m.param(3)};
    // The three prefix bytes must form valid UTF-8, or the reply is rejected.
    if (!detail::valid_utf8(prefix)) return std::unexpected(FeatureError::unsupported_response());
    info.prefix.assign(std::begin(prefix), std::end(prefix));
    const auto number = bcd(m.param(4)), revision = bcd(m.param(5));
    const auto build_high = bcd(m.param(6)), build_low = bcd(m.param(7));
    // A non-decimal nibble in any of bytes 4 to 7 rejects the reply.
    if (!number || !revision || !build_high || !build_low) return std::unexpected(FeatureError::unsupported_response());
    info.number = *number;
    info.revision = *revision;
    // The two BCD bytes form four decimal digits. For example, 0x12 and 0x34 give 12*100+34 =
    // 1234, and the largest value, 9999, fits in 16 bits.
    info.build = static_cast<std::uint16_t>(*build_high * 100 + *build_low);
    info.active = (m.param(8) & 1) != 0;
    info.transport_pid = m.param_u16(9);
    // rest is filled from byte 11 onward, one byte per element.
    for (std::size_t i = 0; i < info.rest.size(); ++i) info.rest[i] = m.param(11 + i);
    return info;
}

std::expected<std::array<std::uint8_t, 12>, FeatureError> DeviceInformation::serial_number(const Cancel& cancel) const {
    auto reply = feature_.call(2, {}, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::array<std::uint8_t, 12> serial{};
    // The first 12 parameter bytes are copied raw, with no validation.
    for (std::size_t i = 0; i < serial.size(); ++i) serial[i] = reply->param(i);
    return serial;
}

}  // namespace hidpp
