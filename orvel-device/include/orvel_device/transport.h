#pragma once
// The HID++ Transport over one Linux hidraw node.
//
// The node's file is opened once and shared by reads and writes, which take separate locks, so
// a read waiting for a report never holds up a request's write. The first read or write that
// finds the node gone (EIO or ENODEV, or end of file) clears the connected flag for good and
// logs "HID++ node disconnected" once; from then on reads never complete (they wait for the
// reader's stop signal), writes are still tried and fail.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "hidpp/transport.h"
#include "orvel_device/error.h"

namespace orvel_device {

// One HID top-level collection of one hidraw node, as enumeration found it. A node whose
// report descriptor holds several collections yields one description each.
struct NodeDescription {
    std::filesystem::path path;         // the node's canonical sysfs directory
    std::string name;                   // HID_NAME: device text, any bytes
    std::optional<std::string> serial;  // HID_UNIQ, when present
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;

    bool operator==(const NodeDescription&) const = default;
};

namespace detail {
// A lock that serves its waiters in arrival order.
class FairMutex;
}  // namespace detail

class HidrawTransport final : public hidpp::Transport {
public:
    // Opens "/dev/" + the DEVNAME of the node's uevent, which must be a single path component.
    // The file must be a character device that answers the hidraw descriptor-size query.
    static std::expected<std::shared_ptr<HidrawTransport>, AccessError> open(NodeDescription node);

    // Over a descriptor opened elsewhere, which the transport takes over; it must be
    // non-blocking. open() ends here; tests hand in a pty or a socketpair.
    HidrawTransport(NodeDescription node, int fd);
    ~HidrawTransport() override;
    HidrawTransport(const HidrawTransport&) = delete;
    HidrawTransport& operator=(const HidrawTransport&) = delete;

    std::uint16_t vendor_id() const override { return node_.vendor_id; }
    std::uint16_t product_id() const override { return node_.product_id; }
    hidpp::WriteResult write_report(std::span<const std::uint8_t> report,
                                    const hidpp::WriteLimit& limit = {}) const override;
    hidpp::ReadResult read_report(std::span<std::uint8_t, hidpp::kMaxReportLength> buffer, int stop_fd) const override;
    bool is_connected() const override { return connected_.load(); }
    // Bluetooth's HID++ collection (0xFF43, 0x0202) carries long reports only.
    std::optional<hidpp::ReportKinds> report_kinds() const override {
        return hidpp::ReportKinds{!long_only_, true};
    }
    // Never read: enumeration has already chosen the HID++ collection.
    std::expected<std::size_t, hidpp::TransportError> report_descriptor(std::span<std::uint8_t> buffer) const override;

    const NodeDescription& node() const noexcept { return node_; }

private:
    void mark_disconnected() const;

    NodeDescription node_;
    bool long_only_;
    int fd_;
    std::unique_ptr<detail::FairMutex> read_mutex_;
    std::unique_ptr<detail::FairMutex> write_mutex_;
    mutable std::atomic<bool> connected_{true};
};

}  // namespace orvel_device
