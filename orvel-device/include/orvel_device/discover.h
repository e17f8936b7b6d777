#pragma once
// Finding every MX Master 4 reachable over hidraw.
//
// The scan lists the hidraw class directory, keeps the Logitech nodes whose report descriptor
// carries a HID++ collection (0xFF00:0x0002, or Bluetooth's 0xFF43:0x0202), and probes them one
// after another: each gets its own transport, Channel and reader thread; a Bolt receiver's six
// pairing slots are tried in order, any other node's own device at index 0xFF. A device is the
// mouse when it identifies as HID++ 2.0 with wireless product id 0xB042. Nodes that yield no
// mouse are closed again before the scan returns. Everything runs on the caller's thread; a
// receiver with silent slots costs up to the request time-outs per slot.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/device.h"
#include "hidpp/transport.h"
#include "orvel_device/error.h"
#include "orvel_device/link.h"
#include "orvel_device/transport.h"

namespace orvel_device::discover {

inline constexpr std::uint16_t kLogitech = 0x046D;
// The MX Master 4's wireless product id.
inline constexpr std::uint16_t kMxMaster4 = 0xB042;

// Opens the node of one kept description.
using Opener = std::function<std::expected<std::shared_ptr<const hidpp::Transport>, AccessError>(
    const NodeDescription& node)>;

// The real opener: HidrawTransport::open.
std::expected<std::shared_ptr<const hidpp::Transport>, AccessError> open_hidraw(const NodeDescription& node);

struct Options {
    std::filesystem::path class_dir = "/sys/class/hidraw";
    Opener open = open_hidraw;
    hidpp::ChannelOptions channel{};
    hidpp::DeviceOptions device{};
};

// Every mouse found, in discovery order; possibly none. Fails only when the class directory
// cannot be listed or an entry resolved (Enumerate); a node that fails is skipped.
std::expected<std::vector<Link>, DeviceError> scan(const Options& options = {});

// The mice behind one node description.
std::expected<std::vector<Link>, DeviceError> probe(const NodeDescription& node, const Options& options = {});

// The mouse at `index` on `channel` (with Route::Direct), or nothing when the device there is
// another model.
std::expected<std::optional<Link>, DeviceError> identify(std::shared_ptr<hidpp::Channel> channel, std::uint8_t index,
                                                         const hidpp::DeviceOptions& options = {});

}  // namespace orvel_device::discover
