/*
 * Decodes receiver notifications and reads the receiver's text identity register.
 * BoltReceiver::open accepts a channel only when its vendor and product ids match. The constructor
 * then registers an observer that decodes every unmatched message and delivers each result to a
 * shared subscriber list. Decoding packs the function byte and the parameters into one payload r,
 * and reads it through Payload, which yields zero past the payload's end. Each sub id other than
 * device connection is accepted only from the node device index.
 */
#include "hidpp/receiver/bolt.h"

#include <algorithm>
#include <array>

#include "../utf8.h"
#include "hidpp/protocol/v10.h"

namespace hidpp {
namespace {

// The register address read_identity passes to the long-register read.
constexpr std::uint8_t kIdentityRegister = 0xFB;

// Keeps the low nibble only when it is one of the listed values and otherwise gives 0. For
// example, 0x23 gives 3, while 0x25 and 0x0E give 0.
std::uint8_t kind_of(std::uint8_t byte) noexcept {
    const std::uint8_t nibble = byte & 0x0F;
    switch (nibble) {
        case 1: case 2: case 3: case 4: case 7: case 8: case 9: case 10: case 11: case 12: case 13: return nibble;
        default: return 0;
    }
}

// The payload byte r`i`; 0 past its end (a short message's r4 on).
struct Payload {
    std::span<const std::uint8_t> bytes;
    std::uint8_t operator[](std::size_t i) const noexcept { return i < bytes.size() ? bytes[i] : 0; }
    // Little-endian: bytes 0x34 then 0x12 give 0x1234.
    std::uint16_t le16(std::size_t i) const noexcept { return static_cast<std::uint16_t>((*this)[i] | (*this)[i + 1] << 8); }
    // A 16-bit little-endian value at i, then a 32-bit little-endian value from bytes i+2 to i+5.
    SixBytes six_bytes(std::size_t i) const noexcept {
        return {le16(i), static_cast<std::uint32_t>((*this)[i + 2] | (*this)[i + 3] << 8 | (*this)[i + 4] << 16 |
                                                    static_cast<std::uint32_t>((*this)[i + 5]) << 24)};
    }
    // Bytes past the payload come back as zeros, so the result always has exactly count bytes.
    std::vector<std::uint8_t> range(std::size_t from, std::size_t count) const {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < count; ++i) out.push_back((*this)[from + i]);
        return out;
    }
};

// Text is built only from bytes that pass UTF-8 validation, and embedded zero bytes are kept.
std::optional<std::string> utf8_text(const std::vector<std::uint8_t>& bytes) {
    if (!detail::valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::optional<ReceiverNotification> receiver::bolt::decode_notification(std::uint8_t device_index, std::uint8_t sub_id,
                                                                        std::span<const std::uint8_t> bytes) {
    using N = ReceiverNotification;
    const Payload r{bytes};
    // Connection events are decoded for any device index. Bit 5 of r1 is used directly and bit 6
    // is inverted, so a clear bit 6 gives true.
    if (sub_id == kDeviceConnection)
        return N{N::DeviceConnection{device_index, kind_of(r[1]), r.le16(2), (r[1] & 0x20) != 0, (r[1] & 0x40) == 0}};
    // Every other sub id is accepted only when it comes from the node index.
    if (device_index != kNodeDeviceIndex) return std::nullopt;
    switch (sub_id) {
        // The flag is true exactly when r0 is zero.
        case 0x53: return N{N::Notification53{r[0] == 0}};
        case 0x4F:
            // r2 chooses the form. With 0 the reply is a record. With 1 it is a name of r3 bytes,
            // at most 13, starting at r4; any other r2 yields nothing.
            if (r[2] == 0) return N{N::Notification4FRecord{r.le16(0), kind_of(r[4]), r.le16(5), r.six_bytes(7), r[15]}};
            if (r[2] == 1 && r[3] <= 13) {
                // A name that is not valid UTF-8 drops the whole notification.
                if (auto name = utf8_text(r.range(4, r[3]))) return N{N::Notification4FName{r.le16(0), std::move(*name)}};
            }
            return std::nullopt;
        case 0x4D: {
            std::size_t length = 0;
            while (length < 6 && r[1 + length] != 0) ++length;
            auto text = utf8_text(r.range(1, length));
            if (!text) return std::nullopt;
            return N{N::Notification4D{std::move(*text), r.six_bytes(7)}};
        }
        case 0x4E: {
            // r0 from 0 to 4 is mapped through the table and anything larger gives 5. For example,
            // r0 = 4 gives 4 and r0 = 9 gives 5.
            static constexpr std::uint8_t codes[] = {0, 1, 5, 5, 4};
            const std::uint8_t code = r[0] < std::size(codes) ? codes[r[0]] : 5;
            // The raw r0 is kept next to the mapped code, so unmapped values can still be seen.
            return N{N::Notification4E{code, r[0], r.six_bytes(1)}};
        }
        default: return std::nullopt;
    }
}

std::optional<ReceiverNotification> receiver::bolt::decode_notification(const Message& message) {
    // Payload byte r0 is the function byte, so r[k] is parameter k-1. For example, r1 is param(0).
    std::array<std::uint8_t, 1 + Message::kLongParams> payload{message.function_byte()};
    std::copy(message.params().begin(), message.params().end(), payload.begin() + 1);
    // The span is cut to the message's own length, so a short message reads as zeros past its
    // parameters.
    return decode_notification(message.device_index(), message.feature_index(),
                               std::span(payload).first(1 + message.params().size()));
}

std::optional<BoltReceiver> BoltReceiver::open(std::shared_ptr<Channel> channel) {
    if (channel->vendor_id() != kVendorId || channel->product_id() != kProductId) return std::nullopt;
    return BoltReceiver(std::move(channel));
}

BoltReceiver::BoltReceiver(std::shared_ptr<Channel> channel)
    : channel_(std::move(channel)), subscribers_(std::make_shared<detail::Subscribers<ReceiverNotification>>()) {
    registration_ = channel_->observe([subscribers = subscribers_](const Message& message, bool matched) {
        // Messages already claimed as replies to a request are not treated as notifications.
        if (matched) return;
        if (auto n = receiver::bolt::decode_notification(message)) subscribers->deliver(*n);
    });
}

std::expected<std::string, RegisterError> BoltReceiver::read_identity(const Cancel& cancel) const {
    // Read from the node index, with zero parameters and no check on the first reply byte.
    auto reply = v10::read_long_register(*channel_, kNodeDeviceIndex, kIdentityRegister, {}, false, cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    std::vector<std::uint8_t> bytes;
    // Every long parameter byte is taken, so trailing zero bytes stay in the returned string.
    for (std::size_t i = 0; i < Message::kLongParams; ++i) bytes.push_back(reply->param(i));
    auto text = utf8_text(bytes);
    if (!text) return std::unexpected(RegisterError::unsupported_response());
    return *text;
}

}  // namespace hidpp
