/*
 * Wires a Simulator to a SocketpairTransport through a SOCK_SEQPACKET socketpair. The transport
 * keeps fds[0] as the host side, and a background thread serves fds[1]: it passes each received
 * report to the simulator and writes the replies back either at once or once their delay has run
 * out. Reports the simulator pushes on its own reach the same device end through the sink.
 * DeviceEnd's mutex serializes writes from the serving thread and from pushers, and its closing
 * signal stops both the thread and any blocked write before the descriptor is closed.
 */
#include "orvel_testing/simulated_node.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>

namespace orvel_testing {
namespace {

using Clock = std::chrono::steady_clock;

// One delayed reply waiting in serve's heap until its due time.
struct Scheduled {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps replies due at the same moment in order
    Report report;
};

}  // namespace

SimulatedNode::SimulatedNode(std::shared_ptr<Simulator> simulator, NodeIdentity identity)
    : simulator_(std::move(simulator)) {
    int fds[2];
    // SEQPACKET keeps each report a separate message with its boundaries; without the pair the
    // node cannot work, so failure aborts.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    transport_ = std::make_shared<SocketpairTransport>(fds[0], std::move(identity));
    device_ = std::make_shared<DeviceEnd>();
    device_->fd = fds[1];
    // The sink captures the shared DeviceEnd rather than this, so it touches only the end's mutex
    // and descriptor.
    simulator_->set_sink([device = device_](std::span<const std::uint8_t> report) { device->write(report); });
    thread_ = hidpp::sync::spawn([this] { serve(); });
}

// The sink is detached first so new pushes stop reaching the device end before it is closed.
SimulatedNode::~SimulatedNode() {
    simulator_->set_sink(nullptr);
    close_device_end();
}

// closing is signalled before the join so serve's poll wakes and returns; fd is set to -1 under
// the mutex so a concurrent write then sees it closed and stops.
void SimulatedNode::close_device_end() {
    device_->closing.signal();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(device_->mutex);
    if (device_->fd >= 0) ::close(device_->fd);
    device_->fd = -1;
}

// The send is non-blocking; on EAGAIN it waits for space or for the closing signal, and any other
// error drops the report.
void SimulatedNode::DeviceEnd::write(std::span<const std::uint8_t> report) {
    std::lock_guard lock(mutex);
    while (fd >= 0) {
        if (::send(fd, report.data(), report.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return;
        pollfd fds[2] = {{closing.fd(), POLLIN, 0}, {fd, POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;  // the node is going: the report is dropped
    }
}

// Loops until closing is signalled or poll fails, sleeping only until the earliest scheduled reply
// is due.
void SimulatedNode::serve() {
    std::vector<Scheduled> scheduled;
    std::uint64_t sequence = 0;
    bool host_open = true;
    std::uint8_t buffer[64];
    // The comparison is inverted so the heap front is the earliest due time; equal due times pop
    // in the order they were scheduled.
    const auto earlier = [](const Scheduled& a, const Scheduled& b) {
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;  // min-heap
    };
    for (;;) {
        int timeout = -1;
        if (!scheduled.empty()) {
            // Rounding up keeps the wake from coming before the due time, e.g. 2.3 ms left gives 3
            // ms; an overdue reply gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(scheduled.front().due - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{device_->closing.fd(), POLLIN, 0}, {device_->fd, POLLIN, 0}};
        // After the host closes its end, recv returns 0 and the descriptor stays readable, so only
        // the closing signal is polled; this avoids a busy loop while delayed replies still drain.
        if (::poll(fds, host_open ? 2 : 1, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (host_open && fds[1].revents != 0) {
            const auto n = ::recv(device_->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) host_open = false;
            if (n > 0) {
                for (auto& out : simulator_->handle(std::span(buffer, static_cast<std::size_t>(n)))) {
                    if (out.delay.count() == 0) {
                        device_->write(out.report);
                    } else {
                        scheduled.push_back({Clock::now() + out.delay, sequence++, std::move(out.report)});
                        std::push_heap(scheduled.begin(), scheduled.end(), earlier);
                    }
                }
            }
        }
        // Every reply that is due by now is sent, earliest first, before the loop polls again.
        while (!scheduled.empty() && scheduled.front().due <= Clock::now()) {
            std::pop_heap(scheduled.begin(), scheduled.end(), earlier);
            device_->write(scheduled.back().report);
            scheduled.pop_back();
        }
    }
}

}  // namespace orvel_testing
