#include "orvel_device/transport.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "detail/fair_mutex.h"
#include "detail/hidraw.h"
#include "orvel_log/log.h"

namespace orvel_device {
namespace {

constexpr std::string_view kTarget = "orvel_device::transport";

hidpp::TransportError failure(std::string_view what, int error) {
    return hidpp::TransportError{fmt::format("{} the HID node failed: {}", what, std::system_category().message(error))};
}

// Waits until `fd` has `events` or, when `stop_fd` is not -1, `stop_fd` is readable. True when
// the stop signal came.
bool wait_for(int fd, short events, int stop_fd) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const nfds_t count = stop_fd < 0 ? 1 : 2;
    for (;;) {
        if (::poll(fds, count, -1) >= 0) return count == 2 && fds[1].revents != 0;
        if (errno != EINTR) return false;  // the caller's next system call reports the fault
    }
}

// Waits until `fd` has `events`; false when the limit came first.
bool wait_within(int fd, short events, const hidpp::WriteLimit& limit) {
    pollfd fds[2] = {{fd, events, 0}, {limit.stop_fd, POLLIN, 0}};
    const nfds_t count = limit.stop_fd < 0 ? 1 : 2;
    for (;;) {
        int timeout = -1;
        if (limit.deadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return true;  // the caller's next system call reports the fault
        if (count == 2 && fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// Parks the reader of a node that is gone: only the stop signal ends the read.
void park(int stop_fd) {
    pollfd fd{stop_fd, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<std::shared_ptr<HidrawTransport>, AccessError> HidrawTransport::open(NodeDescription node) {
    const auto file = detail::device_file(node.path);
    if (!file) return std::unexpected(file.error());
    const auto fd = detail::open_device_file(*file);
    if (!fd) return std::unexpected(fd.error());
    return std::make_shared<HidrawTransport>(std::move(node), *fd);
}

HidrawTransport::HidrawTransport(NodeDescription node, int fd)
    : node_(std::move(node)),
      long_only_(node_.usage_page == 0xFF43 && node_.usage == 0x0202),
      fd_(fd),
      read_mutex_(std::make_unique<detail::FairMutex>()),
      write_mutex_(std::make_unique<detail::FairMutex>()) {}

HidrawTransport::~HidrawTransport() {
    ::close(fd_);
}

hidpp::WriteResult HidrawTransport::write_report(std::span<const std::uint8_t> report,
                                                 const hidpp::WriteLimit& limit) const {
    int error = 0;
    {
        if (!write_mutex_->lock_until(limit.deadline)) return false;
        std::lock_guard lock(*write_mutex_, std::adopt_lock);
        for (;;) {
            // How many bytes the kernel took is not checked: a report goes out whole or not at all.
            if (::write(fd_, report.data(), report.size()) >= 0) return true;
            error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN) break;
            if (!wait_within(fd_, POLLOUT, limit)) return false;
        }
    }
    if (detail::is_disconnection(error)) mark_disconnected();
    return std::unexpected(failure("writing to", error));
}

hidpp::ReadResult HidrawTransport::read_report(std::span<std::uint8_t, hidpp::kMaxReportLength> buffer,
                                               int stop_fd) const {
    int error = 0;
    {
        std::lock_guard lock(*read_mutex_);
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) return static_cast<std::size_t>(n);
            // hidraw never yields an empty report; end of file means the other end is gone.
            error = n == 0 ? EIO : errno;
            if (error == EINTR) continue;
            if (error != EAGAIN) break;
            if (wait_for(fd_, POLLIN, stop_fd)) return std::nullopt;
        }
    }
    if (!detail::is_disconnection(error)) return std::unexpected(failure("reading from", error));
    // A gone node would fail every read at once; completing would make the reader spin.
    mark_disconnected();
    park(stop_fd);
    return std::nullopt;
}

std::expected<std::size_t, hidpp::TransportError> HidrawTransport::report_descriptor(std::span<std::uint8_t>) const {
    return std::unexpected(
        hidpp::TransportError{"report descriptors are never read; enumeration pre-filters to HID++ collections"});
}

void HidrawTransport::mark_disconnected() const {
    if (connected_.exchange(false))
        ORVEL_DEBUG(kTarget, "HID++ node disconnected", orvel_log::field("name", node_.name));
}

}  // namespace orvel_device
