#pragma once
// The HID++ 1.0 side of a Logitech Bolt receiver: recognised by its USB ids, its identity
// register, and its own notifications. The paired devices are HID++ 2.0 devices at device
// indexes 1 to 6 on the same channel (HidppDevice).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "hidpp/channel.h"
#include "hidpp/channel/observation.h"
#include "hidpp/error.h"

namespace hidpp {

// A little-endian 16-bit value followed by a little-endian 32-bit value.
struct SixBytes {
    std::uint16_t first = 0;
    std::uint32_t second = 0;

    bool operator==(const SixBytes&) const = default;
};

// One decoded receiver notification. Payload bytes r0, r1, ... start with the message's
// function byte; the kinds are the low nibble mapped to 1-4 and 7-13, anything else 0.
struct ReceiverNotification {
    // Sub-id 0x41, from any device index: a paired device connected or lost its link.
    struct DeviceConnection {
        std::uint8_t index = 0;
        std::uint8_t kind = 0;
        std::uint16_t wpid = 0;
        bool encrypted = false;
        bool link_established = false;
        bool operator==(const DeviceConnection&) const = default;
    };
    // Sub-id 0x53 (receiver only).
    struct Notification53 {
        bool flag = false;  // r0 is 0
        bool operator==(const Notification53&) const = default;
    };
    // Sub-id 0x4F with r2 = 0 (receiver only).
    struct Notification4FRecord {
        std::uint16_t first = 0;
        std::uint8_t kind = 0;
        std::uint16_t second = 0;
        SixBytes six_bytes;
        std::uint8_t last = 0;
        bool operator==(const Notification4FRecord&) const = default;
    };
    // Sub-id 0x4F with r2 = 1 (receiver only).
    struct Notification4FName {
        std::uint16_t first = 0;
        std::string name;
        bool operator==(const Notification4FName&) const = default;
    };
    // Sub-id 0x4D (receiver only).
    struct Notification4D {
        std::string text;
        SixBytes six_bytes;
        bool operator==(const Notification4D&) const = default;
    };
    // Sub-id 0x4E (receiver only).
    struct Notification4E {
        std::uint8_t code = 0;
        std::uint8_t raw = 0;
        SixBytes six_bytes;
        bool operator==(const Notification4E&) const = default;
    };

    std::variant<DeviceConnection, Notification53, Notification4FRecord, Notification4FName, Notification4D,
                 Notification4E>
        notification;
    bool operator==(const ReceiverNotification&) const = default;
};

namespace receiver::bolt {

// The sub-id of the notification that a paired device connected or lost its link.
constexpr std::uint8_t kDeviceConnection = 0x41;

// Decodes one HID++ 1.0 view of a message: its device index, sub-id and payload.
std::optional<ReceiverNotification> decode_notification(std::uint8_t device_index, std::uint8_t sub_id,
                                                        std::span<const std::uint8_t> payload);
// The same, from a report as the channel reads it: its sub-id sits where HID++ 2.0 has the
// feature index, its payload is the function byte followed by the parameters.
std::optional<ReceiverNotification> decode_notification(const Message& message);

}  // namespace receiver::bolt

class BoltReceiver {
public:
    static constexpr std::uint16_t kVendorId = 0x046D;
    static constexpr std::uint16_t kProductId = 0xC548;

    // A receiver when the channel's USB ids are the Bolt receiver's; it observes the
    // receiver's notifications until it is destroyed.
    static std::optional<BoltReceiver> open(std::shared_ptr<Channel> channel);

    // Long register 0xFB of the receiver: its 16 bytes as text. Bytes that are not UTF-8 are
    // an unsupported reply; zero bytes stay in the text.
    std::expected<std::string, RegisterError> read_identity(const Cancel& cancel = {}) const;

    sync::Receiver<ReceiverNotification> subscribe() const { return subscribers_->subscribe(); }
    const std::shared_ptr<Channel>& channel() const noexcept { return channel_; }

private:
    explicit BoltReceiver(std::shared_ptr<Channel> channel);

    std::shared_ptr<Channel> channel_;
    ObserverRegistration registration_;
    std::shared_ptr<detail::Subscribers<ReceiverNotification>> subscribers_;
};

}  // namespace hidpp
