/*
 * Builds, parses and prints the fixed-size Message buffer and runs the protocol probe. make_short
 * and make_long write the report id, device index, feature index and function byte, and put the
 * parameters from byte 4 on. parse copies a raw report only when its id and its length agree.
 * probe sends one short request to feature index 0x00 and sorts the reply into a version, a HID++
 * 1.0-only device or no device.
 */
#include "hidpp/protocol.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "hidpp/channel.h"

namespace hidpp {

Message Message::make_short(std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function_byte,
                            std::array<std::uint8_t, kShortParams> params) noexcept {
    Message m;
    m.wire_ = {kShortReportId, device_index, feature_index, function_byte};
    // Only kShortParams bytes are copied, so every byte after them stays at the Message's default
    // value.
    std::copy(params.begin(), params.end(), m.wire_.begin() + 4);
    return m;
}

Message Message::make_long(std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function_byte,
                           std::array<std::uint8_t, kLongParams> params) noexcept {
    Message m;
    m.wire_ = {kLongReportId, device_index, feature_index, function_byte};
    std::copy(params.begin(), params.end(), m.wire_.begin() + 4);
    return m;
}

std::optional<Message> Message::parse(std::span<const std::uint8_t> report) noexcept {
    if (report.empty()) return std::nullopt;
    // The id and the length must agree: a report with the short id but the long length is
    // rejected, and so is the reverse.
    const bool is_short = report[0] == kShortReportId && report.size() == kShortReportLength;
    const bool is_long = report[0] == kLongReportId && report.size() == kLongReportLength;
    if (!is_short && !is_long) return std::nullopt;
    Message m;
    // Only report.size() bytes are copied, so a parsed short report leaves the tail of wire_
    // untouched.
    std::copy(report.begin(), report.end(), m.wire_.begin());
    return m;
}

Message Message::to_long() const noexcept {
    // Only the report id changes. The short parameters stay in place, and the extra long bytes are
    // whatever followed them in the buffer.
    Message m = *this;
    m.wire_[0] = kLongReportId;
    return m;
}

bool Message::operator==(const Message& other) const noexcept {
    // Bytes past a message's length are always zero, so the whole buffers compare.
    return wire_ == other.wire_;
}

std::string Message::debug() const {
    return fmt::format("{} {{ dev: {:02x}, feat: {:02x}, func: {:02x}, params: [{:02x}] }}",
                       is_short() ? "Short" : "Long", device_index(), feature_index(), function_byte(),
                       fmt::join(params(), ", "));
}

std::string format_payload(std::span<const std::uint8_t> report) {
    // At most the first 16 bytes are printed, whatever the report's length.
    return fmt::format("[{:02x}]", fmt::join(report.first(std::min<std::size_t>(report.size(), 16)), ", "));
}

std::expected<ProtocolVersion, ProbeError> protocol::probe(Channel& channel, std::uint8_t device_index,
                                                           const Cancel& cancel) {
    // Function 1 of feature index 0x00, stamped with the channel's next software id and three zero
    // parameters.
    const auto request = Request::make_short(device_index, 0x00, 1, channel.next_software_id(), {0, 0, 0});
    const auto message = request.message();
    auto reply = channel.request(request, ReplyMatcher::probe(message), false, cancel);
    if (!reply) return std::unexpected(ProbeError::channel(std::move(reply.error())));
    // A reply that echoes the device, feature and function bytes is a version reply: its parameter
    // bytes 0 and 1 are the version.
    if (reply->device_index() == message.device_index() && reply->feature_index() == message.feature_index() &&
        reply->function_byte() == message.function_byte())
        return ProtocolVersion{reply->param(0), reply->param(1)};
    // The HID++ 1.0 error report: code 1 means the device speaks only HID++ 1.0.
    if (reply->param(1) == 0x01) return std::unexpected(ProbeError::hidpp10_only());
    // Any other unmatched reply shape, including an error report whose code is not 1, counts as no
    // device.
    return std::unexpected(ProbeError::no_device());
}

}  // namespace hidpp
