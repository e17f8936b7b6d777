#pragma once
// The device layer's one error type. Its message is what the daemon's logs and reports show;
// for the access-layer failures (listing and opening hidraw nodes) the access layer's own
// error is the cause, so a printed chain goes on with it.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "hidpp/error.h"

namespace orvel_device {

// A failure of the hidraw access layer: listing the nodes, reading their sysfs files, opening
// the device file, or reading and writing reports.
struct AccessError {
    std::string message;

    // AccessError("...")
    std::string debug() const;
    bool operator==(const AccessError&) const = default;
};

class DeviceError {
public:
    // In this order; the numbers are fixed.
    enum class Kind : std::uint8_t {
        Enumerate,            // the hidraw nodes could not be listed (cause: the access error)
        Open,                 // a node could not be opened (cause: the access error)
        NotHidpp,             // no HID++ channel could be made on the node
        Handshake,            // identification failed (text: the HID++ error's message)
        NoFeatureSet,
        NoDeviceInformation,
        Receiver,             // the Bolt receiver's identity could not be read (text)
        Unsupported,          // the mouse lacks a feature (feature)
        OutOfRange,           // an argument was refused (what, value)
        Protocol,             // a feature request failed (text: the FeatureError's message)
    };

    static DeviceError enumerate(AccessError cause) { return {Kind::Enumerate, std::move(cause)}; }
    static DeviceError open(AccessError cause) { return {Kind::Open, std::move(cause)}; }
    static DeviceError not_hidpp() { return {Kind::NotHidpp, std::monostate{}}; }
    static DeviceError handshake(std::string text) { return {Kind::Handshake, std::move(text)}; }
    static DeviceError no_feature_set() { return {Kind::NoFeatureSet, std::monostate{}}; }
    static DeviceError no_device_information() { return {Kind::NoDeviceInformation, std::monostate{}}; }
    static DeviceError receiver(std::string text) { return {Kind::Receiver, std::move(text)}; }
    static DeviceError unsupported(std::uint16_t feature) { return {Kind::Unsupported, feature}; }
    // `what` names the setting and must outlive the error: a literal of the raising operation.
    static DeviceError out_of_range(std::string_view what, std::uint32_t value) {
        return {Kind::OutOfRange, Range{what, value}};
    }
    static DeviceError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    // Protocol with the FeatureError's own message; everything else of it is dropped.
    static DeviceError from(const hidpp::FeatureError& error) { return protocol(std::string(error.message())); }

    Kind kind() const noexcept { return kind_; }
    // The access layer's error behind Enumerate and Open; nullptr for the others.
    const AccessError* cause() const noexcept { return std::get_if<AccessError>(&detail_); }
    // The text of Handshake, Receiver and Protocol; empty for the others.
    std::string_view text() const noexcept;
    // Unsupported's feature id; 0 for the others.
    std::uint16_t feature() const noexcept;
    // OutOfRange's setting and value; empty and 0 for the others.
    std::string_view what() const noexcept;
    std::uint32_t value() const noexcept;

    // "the device does not report feature 0x1b04", "101 is not a valid haptic intensity".
    std::string message() const;
    // "Unsupported { feature: 6916 }", "Handshake(\"...\")", "Open(AccessError(\"...\"))".
    std::string debug() const;

    bool operator==(const DeviceError&) const = default;

private:
    struct Range {
        std::string_view what;
        std::uint32_t value;
        bool operator==(const Range&) const = default;
    };
    using Detail = std::variant<std::monostate, AccessError, std::string, std::uint16_t, Range>;

    DeviceError(Kind kind, Detail detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    Detail detail_;
};

std::string_view to_string(DeviceError::Kind kind) noexcept;

}  // namespace orvel_device

// Formats as the message, so `orvel_log::field("error", e)` shows what users read.
template <>
struct fmt::formatter<orvel_device::DeviceError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const orvel_device::DeviceError& error, Context& context) const {
        return fmt::formatter<std::string_view>::format(error.message(), context);
    }
};
