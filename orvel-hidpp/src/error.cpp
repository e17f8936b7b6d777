/*
 * Gives the library's error types their text: report-descriptor parse errors, channel errors, and
 * feature, probe and register errors. message() returns a fixed sentence for each kind. debug()
 * returns the kind's name plus whatever detail the error holds, and the Channel kinds nest the
 * inner channel error's debug text. Each switch is followed by a fallback return for a value
 * outside the named kinds.
 */
#include "hidpp/error.h"

#include <fmt/format.h>

namespace hidpp {

std::string_view ReportDescriptorError::message() const noexcept {
    switch (kind) {
        case Kind::Truncated: return "the report descriptor ends inside an item";
        case Kind::UnbalancedCollection: return "the report descriptor's collections are unbalanced";
        case Kind::PopWithoutPush: return "the report descriptor pops a state it never pushed";
        case Kind::InvalidReportId: return "the report descriptor declares an invalid report id";
        case Kind::TooDeep: return "the report descriptor nests too deeply";
    }
    return "the report descriptor is invalid";
}

std::string ReportDescriptorError::debug() const {
    // The names are indexed by the enum's integer value, so their order must match the order of
    // the Kind enumerators. The doubled braces print literal braces, for example "Truncated {
    // offset: 12 }".
    static constexpr std::string_view names[] = {"Truncated", "UnbalancedCollection", "PopWithoutPush",
                                                 "InvalidReportId", "TooDeep"};
    return fmt::format("{} {{ offset: {} }}", names[static_cast<int>(kind)], offset);
}

std::string_view to_string(ChannelError::Kind kind) noexcept {
    switch (kind) {
        case ChannelError::Kind::Implementation: return "Implementation";
        case ChannelError::Kind::ReportDescriptor: return "ReportDescriptor";
        case ChannelError::Kind::HidppNotSupported: return "HidppNotSupported";
        case ChannelError::Kind::MessageTypeNotSupported: return "MessageTypeNotSupported";
        case ChannelError::Kind::InvalidRawReportLength: return "InvalidRawReportLength";
        case ChannelError::Kind::NoResponse: return "NoResponse";
        case ChannelError::Kind::Timeout: return "Timeout";
        case ChannelError::Kind::Cancelled: return "Cancelled";
    }
    return "?";
}

// Only a detail holding a size_t carries a length; any other detail yields 0.
std::size_t ChannelError::length() const noexcept {
    const auto* length = std::get_if<std::size_t>(&detail_);
    return length ? *length : 0;
}

// Detail is chosen in a fixed order: a transport error's message, printed quoted by fmt's debug
// format; then the descriptor error's debug text; then the length for InvalidRawReportLength, as
// in "InvalidRawReportLength(7)"; otherwise the bare kind name.
std::string ChannelError::debug() const {
    const auto name = to_string(kind_);
    if (const auto* e = transport_error()) return fmt::format("{}({:?})", name, e->message);
    if (const auto* e = descriptor_error()) return fmt::format("{}({})", name, e->debug());
    if (kind_ == Kind::InvalidRawReportLength) return fmt::format("{}({})", name, length());
    return std::string(name);
}

namespace {
// These texts are shared by several error types and also serve as their fallbacks.
constexpr std::string_view kChannelMessage = "the HID++ channel returned an error";
constexpr std::string_view kUnsupportedMessage = "the received response from the device is (partly) unsupported";
}  // namespace

std::string_view FeatureError::message() const noexcept {
    switch (kind_) {
        case Kind::Channel: return kChannelMessage;
        case Kind::Feature: return "a HID++2.0 feature returned an error";
        case Kind::UnsupportedResponse: return kUnsupportedMessage;
    }
    return kUnsupportedMessage;
}

// Channel nests the channel error's own debug text, for example "Channel(Timeout)", and Feature
// appends the error code it holds.
std::string FeatureError::debug() const {
    switch (kind_) {
        case Kind::Channel: return fmt::format("Channel({})", channel_->debug());
        case Kind::Feature: return fmt::format("Feature({})", code_);
        case Kind::UnsupportedResponse: return "UnsupportedResponse";
    }
    return "?";
}

// NoDevice and Hidpp10Only have their own sentences; Channel and any value outside the named kinds
// give the shared channel message.
std::string_view ProbeError::message() const noexcept {
    switch (kind_) {
        case Kind::Channel: return kChannelMessage;
        case Kind::NoDevice: return "there is no device with the specified device index";
        case Kind::Hidpp10Only: return "the device does not support HID++2.0 or newer";
    }
    return kChannelMessage;
}

// Only the Channel kind carries detail, the nested channel error's debug text; the other kinds
// print their bare names.
std::string ProbeError::debug() const {
    switch (kind_) {
        case Kind::Channel: return fmt::format("Channel({})", channel_->debug());
        case Kind::NoDevice: return "NoDevice";
        case Kind::Hidpp10Only: return "Hidpp10Only";
    }
    return "?";
}

// Hidpp10 has its own sentence, while UnsupportedResponse and any unnamed value share the
// unsupported-response text.
std::string_view RegisterError::message() const noexcept {
    switch (kind_) {
        case Kind::Channel: return kChannelMessage;
        case Kind::Hidpp10: return "a HID++1.0 error occurred";
        case Kind::UnsupportedResponse: return kUnsupportedMessage;
    }
    return kUnsupportedMessage;
}

// Hidpp10 appends its error code, Channel nests the channel error's debug text, and
// UnsupportedResponse prints its bare name.
std::string RegisterError::debug() const {
    switch (kind_) {
        case Kind::Channel: return fmt::format("Channel({})", channel_->debug());
        case Kind::Hidpp10: return fmt::format("Hidpp10({})", code_);
        case Kind::UnsupportedResponse: return "UnsupportedResponse";
    }
    return "?";
}

}  // namespace hidpp
