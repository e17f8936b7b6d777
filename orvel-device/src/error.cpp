/*
 * Renders device errors as text. DeviceError holds a kind plus a detail variant (among its
 * alternatives a string, a feature number and a range with a name and a value). Its accessors read
 * one alternative back and give an empty view or 0 when the variant holds another. message builds
 * the user-facing sentence for each kind, and debug builds a structured form from the kind's name,
 * quoted strings and nested cause.
 */
#include "orvel_device/error.h"

#include "detail/quoted.h"

namespace orvel_device {

std::string AccessError::debug() const {
    return "AccessError(" + detail::quoted(message) + ")";
}

// The "?" return is reached only for a value outside the listed enumerators.
std::string_view to_string(DeviceError::Kind kind) noexcept {
    using Kind = DeviceError::Kind;
    switch (kind) {
        case Kind::Enumerate: return "Enumerate";
        case Kind::Open: return "Open";
        case Kind::NotHidpp: return "NotHidpp";
        case Kind::Handshake: return "Handshake";
        case Kind::NoFeatureSet: return "NoFeatureSet";
        case Kind::NoDeviceInformation: return "NoDeviceInformation";
        case Kind::Receiver: return "Receiver";
        case Kind::Unsupported: return "Unsupported";
        case Kind::OutOfRange: return "OutOfRange";
        case Kind::Protocol: return "Protocol";
    }
    return "?";
}

std::string_view DeviceError::text() const noexcept {
    // get_if yields null for any other alternative, so kinds without text give an empty view.
    const auto* text = std::get_if<std::string>(&detail_);
    return text ? std::string_view(*text) : std::string_view();
}

std::uint16_t DeviceError::feature() const noexcept {
    const auto* feature = std::get_if<std::uint16_t>(&detail_);
    return feature ? *feature : 0;
}

std::string_view DeviceError::what() const noexcept {
    const auto* range = std::get_if<Range>(&detail_);
    return range ? range->what : std::string_view();
}

std::uint32_t DeviceError::value() const noexcept {
    const auto* range = std::get_if<Range>(&detail_);
    return range ? range->value : 0;
}

std::string DeviceError::message() const {
    switch (kind_) {
        case Kind::Enumerate: return "could not enumerate HID devices";
        case Kind::Open: return "could not open the HID node";
        case Kind::NotHidpp: return "the HID node does not speak HID++";
        case Kind::Handshake: return fmt::format("HID++ handshake failed: {}", text());
        case Kind::NoFeatureSet: return "the device reports no FeatureSet feature";
        case Kind::NoDeviceInformation: return "the device reports no DeviceInformation feature";
        case Kind::Receiver: return fmt::format("the receiver did not answer: {}", text());
        // The feature is printed as four zero-padded hex digits.
        case Kind::Unsupported: return fmt::format("the device does not report feature 0x{:04x}", feature());
        // Reads e.g. "150 is not a valid haptic intensity", the form ops builds through
        // out_of_range.
        case Kind::OutOfRange: return fmt::format("{} is not a valid {}", value(), what());
        case Kind::Protocol: return fmt::format("HID++ request failed: {}", text());
    }
    return {};
}

std::string DeviceError::debug() const {
    const std::string_view name = to_string(kind_);
    switch (kind_) {
        case Kind::Enumerate:
        // These kinds carry a cause whose own debug form is nested in the parentheses.
        case Kind::Open: return fmt::format("{}({})", name, cause()->debug());
        case Kind::Handshake:
        case Kind::Receiver:
        case Kind::Protocol: return fmt::format("{}({})", name, detail::quoted(text()));
        // Unlike message, debug prints the feature in decimal.
        case Kind::Unsupported: return fmt::format("{} {{ feature: {} }}", name, feature());
        case Kind::OutOfRange:
            return fmt::format("{} {{ what: {}, value: {} }}", name, detail::quoted(what()), value());
        case Kind::NotHidpp:
        case Kind::NoFeatureSet:
        // Kinds without detail fall through to the bare name.
        case Kind::NoDeviceInformation: break;
    }
    return std::string(name);
}

}  // namespace orvel_device
