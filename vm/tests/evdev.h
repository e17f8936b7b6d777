#pragma once
// Reading a kernel input device back through its /dev/input/event* node, frame by frame
// (the events up to each SYN_REPORT), as a compositor would see them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace orvel_vm {

struct InputEvent {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    bool operator==(const InputEvent&) const = default;
};
std::ostream& operator<<(std::ostream& out, const InputEvent& event);

// The event node of the input device with exactly this name, e.g. "/dev/input/event3".
std::optional<std::string> event_node_named(std::string_view name);

class EventNode {
public:
    explicit EventNode(const std::string& path);
    ~EventNode();
    EventNode(const EventNode&) = delete;
    EventNode& operator=(const EventNode&) = delete;

    bool is_open() const { return fd_ >= 0; }

    // The events of the next frame, without its SYN_REPORT; waits for it at most `timeout`.
    std::expected<std::vector<InputEvent>, std::string> next_frame(
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Whether any event is waiting to be read. The kernel queues events while the writer's
    // call runs, so after the writer has returned this is final.
    bool has_pending() const;

private:
    int fd_;
};

}  // namespace orvel_vm
