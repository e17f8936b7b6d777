#pragma once
// The HID++ library's errors. Each is a closed set of kinds; the request errors have the fixed
// messages callers show, and every error has a debug form (the kind's name, followed by any
// carried value in parentheses).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hidpp {

// A transport's own failure (reading, writing or fetching the report descriptor), as text.
struct TransportError {
    std::string message;

    bool operator==(const TransportError&) const = default;
};

// Why a HID report descriptor could not be parsed.
struct ReportDescriptorError {
    enum class Kind : std::uint8_t {
        Truncated,           // an item runs past the end
        UnbalancedCollection,  // End Collection without Collection, or a collection left open
        PopWithoutPush,      // Pop with no pushed global state
        InvalidReportId,     // Report ID 0, or a value beyond 255
        TooDeep,             // collections or pushes nested beyond any real device
    };
    Kind kind;
    std::size_t offset;  // of the offending item

    std::string_view message() const noexcept;
    std::string debug() const;
    bool operator==(const ReportDescriptorError&) const = default;
};

class ChannelError {
public:
    enum class Kind : std::uint8_t {
        Implementation,           // the transport failed: transport_error()
        ReportDescriptor,         // the node's report descriptor does not parse: descriptor_error()
        HidppNotSupported,        // the node takes neither short nor long HID++ reports
        MessageTypeNotSupported,  // the node does not take this message's kind
        InvalidRawReportLength,   // length()
        NoResponse,               // the reply slot closed without a message
        Timeout,                  // no reply within the request time-out
        Cancelled,                // the caller stopped waiting
    };

    static ChannelError implementation(TransportError error) { return ChannelError(Kind::Implementation, std::move(error)); }
    static ChannelError report_descriptor(ReportDescriptorError error) { return ChannelError(Kind::ReportDescriptor, error); }
    static ChannelError invalid_raw_report_length(std::size_t length) { return ChannelError(Kind::InvalidRawReportLength, length); }
    // One of the kinds that carry nothing.
    static ChannelError of(Kind kind) { return ChannelError(kind); }

    Kind kind() const noexcept { return kind_; }
    const TransportError* transport_error() const noexcept { return std::get_if<TransportError>(&detail_); }
    const ReportDescriptorError* descriptor_error() const noexcept { return std::get_if<ReportDescriptorError>(&detail_); }
    std::size_t length() const noexcept;

    // "Timeout", "Implementation(\"broken pipe\")", "InvalidRawReportLength(21)".
    std::string debug() const;
    bool operator==(const ChannelError&) const = default;

private:
    using Detail = std::variant<std::monostate, TransportError, ReportDescriptorError, std::size_t>;
    explicit ChannelError(Kind kind) noexcept : kind_(kind) {}
    template <class T>
    ChannelError(Kind kind, T&& detail) : kind_(kind), detail_(std::forward<T>(detail)) {}

    Kind kind_;
    Detail detail_;
};

std::string_view to_string(ChannelError::Kind kind) noexcept;

// Why a HID++ 2.0 feature request failed.
class FeatureError {
public:
    enum class Kind : std::uint8_t { Channel, Feature, UnsupportedResponse };

    static FeatureError channel(ChannelError error) { return FeatureError(std::move(error)); }
    // `code` is the device's HID++ 2.0 error code, below 10.
    static FeatureError feature(std::uint8_t code) { return FeatureError(Kind::Feature, code); }
    static FeatureError unsupported_response() { return FeatureError(Kind::UnsupportedResponse, 0); }

    Kind kind() const noexcept { return kind_; }
    const ChannelError* channel_error() const noexcept { return channel_ ? &*channel_ : nullptr; }
    std::uint8_t code() const noexcept { return code_; }

    std::string_view message() const noexcept;
    std::string debug() const;
    bool operator==(const FeatureError&) const = default;

private:
    explicit FeatureError(ChannelError channel) : kind_(Kind::Channel), channel_(std::move(channel)) {}
    FeatureError(Kind kind, std::uint8_t code) noexcept : kind_(kind), code_(code) {}

    Kind kind_;
    std::optional<ChannelError> channel_{};
    std::uint8_t code_ = 0;
};

// Why the protocol probe failed.
class ProbeError {
public:
    enum class Kind : std::uint8_t { Channel, NoDevice, Hidpp10Only };

    static ProbeError channel(ChannelError error) { return ProbeError(std::move(error)); }
    static ProbeError no_device() { return ProbeError(Kind::NoDevice); }
    static ProbeError hidpp10_only() { return ProbeError(Kind::Hidpp10Only); }

    Kind kind() const noexcept { return kind_; }
    const ChannelError* channel_error() const noexcept { return channel_ ? &*channel_ : nullptr; }

    std::string_view message() const noexcept;
    std::string debug() const;
    bool operator==(const ProbeError&) const = default;

private:
    explicit ProbeError(ChannelError channel) : kind_(Kind::Channel), channel_(std::move(channel)) {}
    explicit ProbeError(Kind kind) noexcept : kind_(kind) {}

    Kind kind_;
    std::optional<ChannelError> channel_{};
};

// Why a HID++ 1.0 register access failed.
class RegisterError {
public:
    enum class Kind : std::uint8_t { Channel, Hidpp10, UnsupportedResponse };

    static RegisterError channel(ChannelError error) { return RegisterError(std::move(error)); }
    // `code` is the device's HID++ 1.0 error code, below 13.
    static RegisterError hidpp10(std::uint8_t code) { return RegisterError(Kind::Hidpp10, code); }
    static RegisterError unsupported_response() { return RegisterError(Kind::UnsupportedResponse, 0); }

    Kind kind() const noexcept { return kind_; }
    const ChannelError* channel_error() const noexcept { return channel_ ? &*channel_ : nullptr; }
    std::uint8_t code() const noexcept { return code_; }

    std::string_view message() const noexcept;
    std::string debug() const;
    bool operator==(const RegisterError&) const = default;

private:
    explicit RegisterError(ChannelError channel) : kind_(Kind::Channel), channel_(std::move(channel)) {}
    RegisterError(Kind kind, std::uint8_t code) noexcept : kind_(kind), code_(code) {}

    Kind kind_;
    std::optional<ChannelError> channel_{};
    std::uint8_t code_ = 0;
};

}  // namespace hidpp
