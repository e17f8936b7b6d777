#pragma once
// HID++ messages: the two report kinds, their wire framing, and the protocol probe.
//
// Wire form (report id first; no length field, no checksum, the id fixes the length):
//   Short: 0x10, device index, feature index, function byte, p0..p2     (7 bytes)
//   Long:  0x11, device index, feature index, function byte, p0..p15    (20 bytes)
// The function byte holds the function (or event) number in its high nibble and the software
// id in its low nibble. HID++ 1.0 reads the same bytes as device index, sub-id, register
// address and register bytes.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>

#include "hidpp/error.h"

namespace hidpp {

inline constexpr std::uint8_t kShortReportId = 0x10;
inline constexpr std::uint8_t kLongReportId = 0x11;
inline constexpr std::size_t kShortReportLength = 7;
inline constexpr std::size_t kLongReportLength = 20;
inline constexpr std::size_t kMaxReportLength = kLongReportLength;
// Addresses the node's own device: a receiver itself, or a mouse on cable or Bluetooth.
inline constexpr std::uint8_t kNodeDeviceIndex = 0xFF;
// The feature index of HID++ 2.0 error reports.
inline constexpr std::uint8_t kHidpp20ErrorIndex = 0xFF;
// HID++ 1.0 sub-ids.
inline constexpr std::uint8_t kReadLongRegister = 0x83;
inline constexpr std::uint8_t kHidpp10Error = 0x8F;

enum class MessageType : std::uint8_t { Short, Long };

// One HID++ message; a small value kept in its wire form.
class Message {
public:
    static constexpr std::size_t kShortParams = 3;
    static constexpr std::size_t kLongParams = 16;

    static Message make_short(std::uint8_t device_index, std::uint8_t feature_index,
                              std::uint8_t function_byte,
                              std::array<std::uint8_t, kShortParams> params = {}) noexcept;
    static Message make_long(std::uint8_t device_index, std::uint8_t feature_index,
                             std::uint8_t function_byte,
                             std::array<std::uint8_t, kLongParams> params = {}) noexcept;
    // The message a report holds: exactly 0x10 with 7 bytes or 0x11 with 20. Anything else
    // (empty, another id, a known id with the other length) is not HID++.
    static std::optional<Message> parse(std::span<const std::uint8_t> report) noexcept;

    MessageType type() const noexcept { return wire_[0] == kShortReportId ? MessageType::Short : MessageType::Long; }
    bool is_short() const noexcept { return type() == MessageType::Short; }
    std::uint8_t device_index() const noexcept { return wire_[1]; }
    std::uint8_t feature_index() const noexcept { return wire_[2]; }
    std::uint8_t function_byte() const noexcept { return wire_[3]; }
    std::uint8_t function() const noexcept { return wire_[3] >> 4; }
    std::uint8_t software_id() const noexcept { return wire_[3] & 0x0F; }

    // The parameters: 3 of a short message, 16 of a long one.
    std::span<const std::uint8_t> params() const noexcept {
        return {wire_.data() + 4, is_short() ? kShortParams : kLongParams};
    }
    // Parameter `i`; 0 beyond the message's own parameters, so decoders need not check the kind.
    std::uint8_t param(std::size_t i) const noexcept { return i < params().size() ? wire_[4 + i] : 0; }
    // The big-endian 16-bit value at p`i`, p`i`+1.
    std::uint16_t param_u16(std::size_t i) const noexcept {
        return static_cast<std::uint16_t>(param(i) << 8 | param(i + 1));
    }

    // The framed report, report id included: 7 or 20 bytes.
    std::span<const std::uint8_t> bytes() const noexcept {
        return {wire_.data(), is_short() ? kShortReportLength : kLongReportLength};
    }

    // The same header and parameters as a long message, p3 on zero.
    Message to_long() const noexcept;

    // Same kind and the same bytes.
    bool operator==(const Message& other) const noexcept;

    // "Short { dev: ff, feat: 83, func: fb, params: [00, 00, 00] }", for test output and traces.
    std::string debug() const;

    // A short message of zeros.
    Message() noexcept : wire_{kShortReportId} {}

private:
    // Bytes past the message's length stay zero.
    std::array<std::uint8_t, kMaxReportLength> wire_{};
};

// "[11, ff, 04, 1a]": the first min(len, 16) bytes in lower-case hexadecimal.
std::string format_payload(std::span<const std::uint8_t> report);

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;

    bool operator==(const ProtocolVersion&) const = default;
};

// When a caller stops waiting for a request: once `stop` is requested or at `deadline`,
// whichever comes first. The abandoned request ends with ChannelError::Cancelled and keeps
// its header reserved, like a request that timed out, so its late reply is swallowed.
struct Cancel {
    std::stop_token stop{};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class Channel;

namespace protocol {

// Pings the device at `device_index` (Root function 1) and yields its protocol version; a
// HID++ 1.0 error reply gives Hidpp10Only (code 1) or NoDevice (any other code).
std::expected<ProtocolVersion, ProbeError> probe(Channel& channel, std::uint8_t device_index,
                                                 const Cancel& cancel = {});

}  // namespace protocol
}  // namespace hidpp
