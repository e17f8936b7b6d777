/*
 * Starts a private dbus-daemon for tests inside a fresh scratch directory, with a generated config
 * that makes it listen on a socket in that directory and allow every send, eavesdrop and name. The
 * daemon is spawned with the write end of a pipe as its descriptor 3 and prints its address there.
 * start reads that pipe until the first newline or a ten-second deadline and keeps the line as the
 * bus address. The destructor stops the daemon with SIGTERM and reaps it.
 */
#include "orvel_testing/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "logged_child.h"

extern char** environ;

namespace orvel_testing {
namespace {

constexpr auto kStartDeadline = std::chrono::seconds(10);

// dir becomes the socket directory, so the bus listens on dir/bus.sock; policy is pasted as is
// after the allow rules inside the default policy element.
std::string config_text(const std::string& dir, std::string_view policy) {
    return fmt::format(
        R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    {}
  </policy>
</busconfig>
)",
        dir, policy);
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(std::string& error, std::string_view policy) {
    std::unique_ptr<PrivateBus> bus(new PrivateBus);
    bus->dir_ = ScratchDir("orvel-bus-", error);
    if (bus->dir_.path().empty()) return nullptr;
    const std::string config = bus->dir_.path() + "/bus.conf";
    std::ofstream(config) << config_text(bus->dir_.path(), policy);

    // O_CLOEXEC keeps both ends out of other exec'd children; the write end reaches the daemon
    // only through the .fds mapping to descriptor 3, which matches --print-address=3.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = fmt::format("pipe: {}", std::strerror(errno));
        return nullptr;
    }
    std::vector<std::string> env;
    // The daemon gets a copy of this process's whole environment.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const int rc = detail::spawn({.args = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
                                  .env = std::move(env),
                                  .log = {},
                                  .fds = {{pipe_fds[1], 3}},
                                  .as_nobody = false},
                                 bus->pid_);
    ::close(pipe_fds[1]);
    if (rc != 0) {
        ::close(pipe_fds[0]);
        error = fmt::format("dbus-daemon: {}", std::strerror(rc));
        return nullptr;
    }

    // The parent's write end is closed above, so if the daemon exits without printing, read
    // returns 0 and the loop ends at once instead of waiting out the deadline.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartDeadline;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{pipe_fds[0], POLLIN, 0};
        // The time left is recomputed on each pass; for example, with 3.2 s left, poll waits at
        // most 3200 ms, and a timeout, a poll error or an expired deadline ends the loop.
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[256];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    // Only the first line is the address; bytes after the newline are discarded.
    const auto end = line.find('\n');
    // Returning null destroys bus, and its destructor terminates the daemon when pid_ is positive.
    if (end == std::string::npos) {
        error = "dbus-daemon printed no address";
        return nullptr;
    }
    bus->address_ = line.substr(0, end);
    return bus;
}

// waitpid is retried on EINTR so the daemon is reaped rather than left as a zombie.
PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace orvel_testing
