#pragma once
// A found mouse: its identified HID++ device, what identification read of it, and how it is
// reached. Every device operation, the capture and the reconnection watch take one by
// reference. A Link holds one share of its node's channel; the channel, its reader thread and
// the node close once the last holder lets go.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "hidpp/device.h"
#include "hidpp/feature/device_information.h"
#include "orvel_device/error.h"

namespace orvel_device {

struct Route {
    // The mouse is the device on the node itself (cable or Bluetooth), device index 0xFF.
    struct Direct {
        bool operator==(const Direct&) const = default;
    };
    // The mouse sits in a pairing slot of a Bolt receiver; the slot is its device index.
    struct Bolt {
        std::string receiver;  // the receiver's identity register, as read (not trimmed)
        std::uint8_t slot = 0;  // 1 to 6
        bool operator==(const Bolt&) const = default;
    };

    std::variant<Direct, Bolt> via;

    // "Direct", or "Bolt { receiver: \"...\", slot: 3 }" with the receiver text escaped.
    std::string debug() const;
    bool operator==(const Route&) const = default;
};

class Link {
public:
    Link(hidpp::HidppDevice device, hidpp::DeviceInfo info, Route route)
        : device_(std::move(device)), info_(info), route_(std::move(route)) {}

    const hidpp::HidppDevice& device() const noexcept { return device_; }
    // The DeviceInformation reply read during identification; its model id is 0xB042.
    const hidpp::DeviceInfo& info() const noexcept { return info_; }
    const Route& route() const noexcept { return route_; }

    // False once a read or write found the node gone; never true again.
    bool is_connected() const { return device_.channel()->transport().is_connected(); }

    // The mouse's object of feature type F, the same one on every call; Unsupported with F's
    // feature id when the mouse does not report F. No I/O.
    template <class F>
    std::expected<std::shared_ptr<F>, DeviceError> require() const {
        if (auto feature = device_.feature<F>()) return feature;
        return std::unexpected(DeviceError::unsupported(F::kId));
    }

private:
    hidpp::HidppDevice device_;
    hidpp::DeviceInfo info_;
    Route route_;
};

}  // namespace orvel_device
