/*
 * Finds MX Master 4 mice on hidraw nodes. scan lists the nodes, keeps the descriptions that carry
 * HID++ and probes each one. probe opens a transport and a channel, then either walks the pairing
 * slots of a Bolt receiver or identifies the directly attached device. Both paths go through
 * identify_device, which opens the HID++ device, reads DeviceInformation and checks the model; a
 * match becomes a Link with its Route. Failures of a single node or slot are logged and skipped,
 * so only a failed enumeration ends scan with an error.
 */
#include "orvel_device/discover.h"

#include <fmt/format.h>

#include "detail/hidraw.h"
#include "detail/quoted.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/receiver/bolt.h"
#include "orvel_log/log.h"

namespace orvel_device {

// The receiver's name is quoted and escaped, e.g. Bolt { receiver: "r", slot: 2 } for a receiver
// named r.
std::string Route::debug() const {
    if (const auto* bolt = std::get_if<Bolt>(&via))
        return fmt::format("Bolt {{ receiver: {}, slot: {} }}", detail::quoted(bolt->receiver), bolt->slot);
    return "Direct";
}

namespace discover {
namespace {

constexpr std::string_view kTarget = "orvel_device::discover";
// Slots 1 to 6 are probed, both bounds inclusive.
constexpr std::uint8_t kFirstSlot = 1;
constexpr std::uint8_t kLastSlot = 6;

// The opened device and the info that identified it, before a Route is attached.
struct Identified {
    hidpp::HidppDevice device;
    hidpp::DeviceInfo info;
};

// identify without the route: the mouse, nothing for another model, or why not.
std::expected<std::optional<Identified>, DeviceError> identify_device(std::shared_ptr<hidpp::Channel> channel,
                                                                      std::uint8_t index,
                                                                      const hidpp::DeviceOptions& options) {
    // An error from open is reported as a failed handshake, and an empty success as a missing
    // FeatureSet.
    auto opened = hidpp::HidppDevice::open(std::move(channel), index, options);
    if (!opened) return std::unexpected(DeviceError::handshake(std::string(opened.error().message())));
    if (!*opened) return std::unexpected(DeviceError::no_feature_set());

    const auto information = (*opened)->feature<hidpp::DeviceInformation>();
    if (!information) return std::unexpected(DeviceError::no_device_information());
    const auto info = information->device_info();
    if (!info) return std::unexpected(DeviceError::handshake(std::string(info.error().message())));

    // Another model is not an error: nullopt lets callers skip it, and its wpid is logged as four
    // hex digits.
    if (info->model_id != kMxMaster4) {
        ORVEL_DEBUG(kTarget, "not an MX Master 4", orvel_log::field("index", index),
                    orvel_log::Field{"wpid", fmt::format("{:04x}", info->model_id)});
        return std::nullopt;
    }
    return Identified{std::move(**opened), *info};
}

// Only these two usage page and usage pairs on the Logitech vendor ID are probed; any other
// collection is skipped before its node is opened.
bool carries_hidpp(const NodeDescription& node) {
    return node.vendor_id == kLogitech &&
           ((node.usage_page == 0xFF00 && node.usage == 0x0002) || (node.usage_page == 0xFF43 && node.usage == 0x0202));
}

std::expected<std::vector<Link>, DeviceError> probe_receiver(const hidpp::BoltReceiver& receiver,
                                                             const Options& options) {
    const auto identity = receiver.read_identity();
    // Whatever went wrong (silence, an error reply, bytes that are not UTF-8), no slot is tried.
    if (!identity) return std::unexpected(DeviceError::receiver("a HID++1.0 error occurred"));

    std::vector<Link> links;
    // Each slot is tried on the receiver's own channel; a slot that fails to identify is logged,
    // and the next one is still tried.
    for (std::uint8_t slot = kFirstSlot; slot <= kLastSlot; ++slot) {
        auto found = identify_device(receiver.channel(), slot, options.device);
        if (!found) {
            ORVEL_DEBUG(kTarget, "pairing slot did not identify", orvel_log::field("slot", slot),
                        orvel_log::field("error", found.error()));
            continue;
        }
        if (!*found) continue;
        // The identity read above names the receiver in the route of every link found behind it.
        links.emplace_back(std::move((*found)->device), (*found)->info, Route{Route::Bolt{*identity, slot}});
    }
    return links;
}

}  // namespace

// Opens the node as a hidraw transport and returns it as the shared, const hidpp::Transport that
// Channel::create takes.
std::expected<std::shared_ptr<const hidpp::Transport>, AccessError> open_hidraw(const NodeDescription& node) {
    auto transport = HidrawTransport::open(node);
    if (!transport) return std::unexpected(std::move(transport.error()));
    return std::shared_ptr<const hidpp::Transport>(std::move(*transport));
}

std::expected<std::vector<Link>, DeviceError> scan(const Options& options) {
    const auto nodes = detail::list_nodes(options.class_dir);
    if (!nodes) return std::unexpected(DeviceError::enumerate(nodes.error()));

    std::vector<Link> links;
    // Links are gathered in node order, and one node path can yield several descriptions.
    for (const auto& path : *nodes) {
        // A node whose files cannot be read or parsed is no HID++ node we could use.
        const auto descriptions = detail::describe_node(path);
        if (!descriptions) continue;
        for (const auto& description : *descriptions) {
            if (!carries_hidpp(description)) continue;
            auto found = probe(description, options);
            if (!found) {
                ORVEL_DEBUG(kTarget, "HID++ node yielded no MX Master 4", orvel_log::field("name", description.name),
                            orvel_log::field("error", found.error()));
                continue;
            }
            for (auto& link : *found) links.push_back(std::move(link));
        }
    }
    return links;
}

std::expected<std::vector<Link>, DeviceError> probe(const NodeDescription& node, const Options& options) {
    // options.open is the step that turns a description into a transport.
    auto transport = options.open(node);
    if (!transport) return std::unexpected(DeviceError::open(std::move(transport.error())));
    // The channel's own error says nothing the user could act on.
    auto channel = hidpp::Channel::create(std::move(*transport), nullptr, options.channel);
    if (!channel) return std::unexpected(DeviceError::not_hidpp());

    // Lives only as long as the probe: nothing listens to the receiver's own notifications.
    if (const auto receiver = hidpp::BoltReceiver::open(*channel)) return probe_receiver(*receiver, options);

    // A node that is no Bolt receiver is taken as a device attached at the node's own device
    // index.
    auto found = identify(*channel, hidpp::kNodeDeviceIndex, options.device);
    if (!found) {
        ORVEL_WARN(kTarget, "directly attached HID++ device did not identify", orvel_log::field("error", found.error()));
        // A direct device that fails to identify yields an empty list rather than an error, so the
        // warning here is its only trace.
        return std::vector<Link>{};
    }
    std::vector<Link> links;
    if (*found) links.push_back(std::move(**found));
    return links;
}

// Identifies the device behind a given channel and index; the Route of the result is Direct here.
std::expected<std::optional<Link>, DeviceError> identify(std::shared_ptr<hidpp::Channel> channel, std::uint8_t index,
                                                         const hidpp::DeviceOptions& options) {
    auto found = identify_device(std::move(channel), index, options);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::nullopt;
    return Link(std::move((*found)->device), (*found)->info, Route{Route::Direct{}});
}

}  // namespace discover
}  // namespace orvel_device
