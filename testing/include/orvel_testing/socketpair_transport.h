#pragma once
// A hidpp::Transport over one end of a socketpair(AF_UNIX, SOCK_SEQPACKET), which keeps report
// boundaries like a hidraw node. The other end is the simulated device.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hidpp/transport.h"

namespace orvel_testing {

// What the host sees of a node besides its reports.
struct NodeIdentity {
    std::uint16_t vendor_id = 0x046D;
    std::uint16_t product_id = 0xB042;
    // None: the channel reads `descriptor` instead.
    std::optional<hidpp::ReportKinds> kinds = hidpp::ReportKinds{true, true};
    std::vector<std::uint8_t> descriptor{};
    // When set, report_descriptor() fails with this text.
    std::optional<std::string> descriptor_error{};
    // As the kernel's HID core does: an input report of a kind that `kinds` does not declare
    // never reaches the node (a short reply on a node of long reports only).
    bool drops_undeclared = false;
};

// The report descriptor of a HID++ node with short (0x10) and long (0x11) reports.
std::vector<std::uint8_t> hidpp_report_descriptor(bool short_reports = true, bool long_reports = true);

class SocketpairTransport : public hidpp::Transport {
public:
    // Takes ownership of `fd`, the host end.
    SocketpairTransport(int fd, NodeIdentity identity);
    ~SocketpairTransport() override;

    std::uint16_t vendor_id() const override { return identity_.vendor_id; }
    std::uint16_t product_id() const override { return identity_.product_id; }
    // Waits for room in the socket until the limit.
    hidpp::WriteResult write_report(std::span<const std::uint8_t> report,
                                    const hidpp::WriteLimit& limit = {}) const override;
    // Stop wins when a report and the stop signal are ready together. At end of file (the
    // device end closed) the node counts as gone, and reads wait for the stop signal only.
    hidpp::ReadResult read_report(std::span<std::uint8_t, hidpp::kMaxReportLength> buffer, int stop_fd) const override;
    bool is_connected() const override { return connected_.load(); }
    std::optional<hidpp::ReportKinds> report_kinds() const override { return identity_.kinds; }
    std::expected<std::size_t, hidpp::TransportError> report_descriptor(std::span<std::uint8_t> buffer) const override;

    int fd() const noexcept { return fd_; }
    // How many reads returned (a report or an error), for tests that check the reader idles.
    std::uint64_t reads_completed() const noexcept { return reads_completed_.load(); }

private:
    // Whether the node drops `report` as one of a kind it does not declare.
    bool undeclared(std::span<const std::uint8_t> report) const;

    int fd_;
    NodeIdentity identity_;
    mutable std::atomic<bool> connected_{true};
    mutable std::atomic<std::uint64_t> reads_completed_{0};
};

}  // namespace orvel_testing
