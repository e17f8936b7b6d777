/*
 * Host side of a socketpair node: a HID++ transport that reads and writes reports through one
 * SEQPACKET descriptor, plus a builder for vendor HID report descriptors that declare short and
 * long collections. The NodeIdentity decides what report_descriptor returns and whether reports of
 * undeclared kinds are dropped on read. connected_ turns false on end of file or a broken pipe,
 * after which reads wait only for the stop descriptor. reads_completed_ counts reads that returned
 * a report or an error.
 */
#include "orvel_testing/socketpair_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace orvel_testing {
namespace {

hidpp::TransportError os_error(int error) { return {std::system_category().message(error)}; }

// Adds one vendor application collection of count 8-bit fields under report_id, using the same
// usage for both input and output.
void append_collection(std::vector<std::uint8_t>& out, std::uint8_t usage, std::uint8_t report_id,
                       std::uint8_t count) {
    const std::uint8_t items[] = {
        0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
        0x09, usage,       // Usage
        0xA1, 0x01,        // Collection (Application)
        0x85, report_id,   //   Report ID
        0x75, 0x08,        //   Report Size (8)
        0x95, count,       //   Report Count
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x09, usage,       //   Usage
        0x81, 0x00,        //   Input (Data, Array)
        0x09, usage,       //   Usage
        0x91, 0x00,        //   Output (Data, Array)
        0xC0,              // End Collection
    };
    out.insert(out.end(), std::begin(items), std::end(items));
}

}  // namespace

// Short collections carry 6 bytes after the report id and long ones 19; either or both may be
// declared.
std::vector<std::uint8_t> hidpp_report_descriptor(bool short_reports, bool long_reports) {
    std::vector<std::uint8_t> out;
    if (short_reports) append_collection(out, 0x01, hidpp::kShortReportId, 6);
    if (long_reports) append_collection(out, 0x02, hidpp::kLongReportId, 19);
    return out;
}

SocketpairTransport::SocketpairTransport(int fd, NodeIdentity identity) : fd_(fd), identity_(std::move(identity)) {}

SocketpairTransport::~SocketpairTransport() { ::close(fd_); }

// Returns true once the report is sent, false when the deadline passes or stop_fd fires, and an
// error for any other send failure.
hidpp::WriteResult SocketpairTransport::write_report(std::span<const std::uint8_t> report,
                                                    const hidpp::WriteLimit& limit) const {
    for (;;) {
        if (::send(fd_, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        const int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN) {
            // A broken or reset pair marks the node gone, so read_report stops polling the socket.
            if (error == EPIPE || error == ECONNRESET) connected_ = false;
            return std::unexpected(os_error(error));
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {limit.stop_fd, POLLIN, 0}};
        int timeout = -1;
        // A maximum deadline means wait with no timeout; otherwise the time left is rounded up and
        // capped at 2^30 ms to fit poll's int, e.g. 1.2 ms left gives 2.
        if (limit.deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        // A negative stop_fd means only the socket is polled.
        if (::poll(fds, limit.stop_fd < 0 ? 1 : 2, timeout) < 0 && errno != EINTR) return std::unexpected(os_error(errno));
        if (limit.stop_fd >= 0 && fds[1].revents != 0) return false;
    }
}

// Drops nothing unless the identity asks for it and declares its kinds; report ids other than
// short and long always pass.
bool SocketpairTransport::undeclared(std::span<const std::uint8_t> report) const {
    if (!identity_.drops_undeclared || !identity_.kinds || report.empty()) return false;
    if (report[0] == hidpp::kShortReportId) return !identity_.kinds->short_reports;
    if (report[0] == hidpp::kLongReportId) return !identity_.kinds->long_reports;
    return false;
}

// Returns an empty optional when stop_fd fires and the report length otherwise; the stop signal is
// checked before data, so it wins when both are ready.
hidpp::ReadResult SocketpairTransport::read_report(std::span<std::uint8_t, hidpp::kMaxReportLength> buffer,
                                                   int stop_fd) const {
    for (;;) {
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd_, POLLIN, 0}};
        // A node that is gone waits for the stop signal only.
        const nfds_t count = connected_ ? 2 : 1;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            ++reads_completed_;
            return std::unexpected(os_error(errno));
        }
        if (fds[0].revents != 0) return std::optional<std::size_t>{};
        if (count < 2 || fds[1].revents == 0) continue;
        const auto n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) {
            // Reports of undeclared kinds are skipped silently and are not counted as completed
            // reads.
            if (undeclared(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)))) continue;
            ++reads_completed_;
            return std::optional<std::size_t>(static_cast<std::size_t>(n));
        }
        // Once the device end closes, only stop_fd is polled from then on.
        if (n == 0) {  // end of file: the device end is closed
            connected_ = false;
            continue;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        ++reads_completed_;
        return std::unexpected(os_error(errno));
    }
}

// Returns the configured error if one is set; otherwise it copies as much of the descriptor as
// fits in buffer and returns the byte count.
std::expected<std::size_t, hidpp::TransportError> SocketpairTransport::report_descriptor(std::span<std::uint8_t> buffer) const {
    if (identity_.descriptor_error) return std::unexpected(hidpp::TransportError{*identity_.descriptor_error});
    const auto n = std::min(buffer.size(), identity_.descriptor.size());
    std::copy_n(identity_.descriptor.begin(), n, buffer.begin());
    return n;
}

}  // namespace orvel_testing
