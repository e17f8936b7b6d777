/*
 * Reads a kernel input device back through evdev. event_node_named finds an event node by the
 * device's name in sysfs, and EventNode holds a non-blocking descriptor on such a node. next_frame
 * reads events one at a time until a SYN_REPORT closes the frame, polling while the queue is
 * empty, and reports a failed read or the time-out as an error string. has_pending only polls and
 * never reads, so it leaves the queue as it was.
 */
#include "evdev.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace orvel_vm {

std::ostream& operator<<(std::ostream& out, const InputEvent& event) {
    return out << "{type " << event.type << ", code " << event.code << ", value " << event.value << "}";
}

std::optional<std::string> event_node_named(std::string_view name) {
    std::error_code error;
    // The error_code overload makes a missing or unreadable class directory end the loop without
    // throwing, so the result is nullopt.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/input", error)) {
        auto node = entry.path().filename().string();
        // The class directory also lists other entries, such as inputN; only eventN entries have a
        // node under /dev/input.
        if (!node.starts_with("event")) continue;
        std::ifstream in(entry.path() / "device/name");
        std::string line;
        // getline drops the trailing newline, so the name must match exactly; the first matching
        // node in directory order is returned.
        if (std::getline(in, line) && line == name) return "/dev/input/" + node;
    }
    return std::nullopt;
}

// A failed open leaves fd_ at -1, which is_open reports and the destructor skips.
EventNode::EventNode(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {}

EventNode::~EventNode() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<InputEvent>, std::string> EventNode::next_frame(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<InputEvent> frame;
    for (;;) {
        input_event event{};
        ssize_t n = ::read(fd_, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) {
            // The SYN_REPORT itself is left out of the frame, so a SYN_REPORT with no events
            // before it gives an empty frame.
            if (event.type == EV_SYN && event.code == SYN_REPORT) return frame;
            frame.push_back({event.type, event.code, event.value});
            continue;
        }
        // On the non-blocking descriptor EAGAIN only means the queue is empty, so the loop goes on
        // to wait. Any other failure ends the call; for a removed device this is ENODEV, whose
        // text "No such device" is what the tests check for.
        if (n >= 0 || errno != EAGAIN) return std::unexpected(std::string("read: ") + std::strerror(errno));
        // The time left is worked out again on each round, so the timeout bounds the whole call.
        // For example, with 5000 ms and one event arriving after 3000 ms, the next poll gets about
        // 2000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) == 0)
            return std::unexpected(std::string("no frame within the time-out"));
    }
}

bool EventNode::has_pending() const {
    pollfd pfd{fd_, POLLIN, 0};
    // A timeout of 0 never blocks. poll returns 1 whenever the descriptor has any revents, so
    // POLLHUP or POLLERR also count as pending.
    return ::poll(&pfd, 1, 0) == 1;
}

}  // namespace orvel_vm
