#pragma once
// A real headless sway for the protocol tests. sway refuses to run as root, so under root it
// runs as uid 65534 in a runtime directory of its own; root clients still reach its socket.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "orvel_testing/scratch_dir.h"

namespace orvel_testing {

// Whether sway is installed where a test can start it.
bool sway_installed();

class HeadlessSway {
public:
    struct Setup {
        std::string commands;  // run through swaymsg once it serves
        std::string config;    // more lines of its configuration (a `bar` block, `output` lines)
        // Nested: sway runs as a client of this compositor (its Wayland socket), each of its
        // `outputs` a window there, named WL-1, WL-2 and on; closing a window unplugs it.
        std::string parent_socket;
        int outputs = 1;
    };

    // Starts sway, runs these commands on it (swaymsg) and waits until its socket serves.
    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<HeadlessSway> start(const std::string& commands, std::string& error,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(10));
    static std::unique_ptr<HeadlessSway> start(const Setup& setup, std::string& error,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(10));
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // The absolute path of its Wayland socket, usable as WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }
    // sway's process.
    pid_t pid() const { return pid_; }
    // What sway printed, for a failing test's message.
    std::string log() const;
    // Runs swaymsg with these arguments against this sway; what it printed, or nothing when it
    // failed.
    std::optional<std::string> swaymsg(const std::string& arguments) const;

private:
    HeadlessSway() = default;

    ScratchDir dir_;
    std::string socket_;
    std::string ipc_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

}  // namespace orvel_testing
