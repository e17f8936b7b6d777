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

struct Scheduled {
    Clock::time_point due;
    std::uint64_t sequence;  // keeps replies due at the same moment in order
    Report report;
};

}  // namespace

SimulatedNode::SimulatedNode(std::shared_ptr<Simulator> simulator, NodeIdentity identity)
    : simulator_(std::move(simulator)) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    transport_ = std::make_shared<SocketpairTransport>(fds[0], std::move(identity));
    device_fd_ = fds[1];
    simulator_->set_sink([this](std::span<const std::uint8_t> report) { write(report); });
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

SimulatedNode::~SimulatedNode() {
    simulator_->set_sink(nullptr);
    close_device_end();
}

void SimulatedNode::close_device_end() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(device_mutex_);
    if (device_fd_ >= 0) ::close(device_fd_);
    device_fd_ = -1;
}

void SimulatedNode::write(std::span<const std::uint8_t> report) {
    std::lock_guard lock(device_mutex_);
    if (device_fd_ >= 0) ::send(device_fd_, report.data(), report.size(), MSG_NOSIGNAL);
}

void SimulatedNode::serve(std::stop_token) {
    std::vector<Scheduled> scheduled;
    std::uint64_t sequence = 0;
    bool host_open = true;
    std::uint8_t buffer[64];
    const auto earlier = [](const Scheduled& a, const Scheduled& b) {
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;  // min-heap
    };
    for (;;) {
        int timeout = -1;
        if (!scheduled.empty()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(scheduled.front().due - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {device_fd_, POLLIN, 0}};
        if (::poll(fds, host_open ? 2 : 1, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (host_open && fds[1].revents != 0) {
            const auto n = ::recv(device_fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) host_open = false;
            if (n > 0) {
                for (auto& out : simulator_->handle(std::span(buffer, static_cast<std::size_t>(n)))) {
                    if (out.delay.count() == 0) {
                        write(out.report);
                    } else {
                        scheduled.push_back({Clock::now() + out.delay, sequence++, std::move(out.report)});
                        std::push_heap(scheduled.begin(), scheduled.end(), earlier);
                    }
                }
            }
        }
        while (!scheduled.empty() && scheduled.front().due <= Clock::now()) {
            std::pop_heap(scheduled.begin(), scheduled.end(), earlier);
            write(scheduled.back().report);
            scheduled.pop_back();
        }
    }
}

}  // namespace orvel_testing
