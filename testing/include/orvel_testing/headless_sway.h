#pragma once
// A real headless sway for the protocol tests. sway refuses to run as root, so under root it
// runs as uid 65534 in a runtime directory of its own; root clients still reach its socket.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace orvel_testing {

class HeadlessSway {
public:
    // Starts sway, runs these commands on it (swaymsg) and waits until its socket serves.
    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<HeadlessSway> start(const std::string& commands, std::string& error,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(10));
    ~HeadlessSway();
    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // The absolute path of its Wayland socket, usable as WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }
    // What sway printed, for a failing test's message.
    std::string log() const;

private:
    HeadlessSway() = default;

    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

}  // namespace orvel_testing
