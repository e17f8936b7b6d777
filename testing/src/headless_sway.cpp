/*
 * Starts sway in its own scratch directory, either headless or nested in a parent Wayland session,
 * and reports its Wayland socket and IPC socket. start writes a configuration whose last line
 * execs a ready script. That script runs the setup commands through swaymsg and then renames a
 * file called ready into the runtime directory, where an inotify watch notices it. The wait ends
 * at that file, at sway's exit seen through its pidfd, or at the deadline. swaymsg then drives the
 * running sway through its IPC socket.
 */
#include "orvel_testing/headless_sway.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "logged_child.h"

namespace orvel_testing {

namespace fs = std::filesystem;
using detail::pidfd_open;
using detail::slurp;

namespace {

// As root, the runtime directory is handed to this uid.
constexpr uid_t kNobody = 65534;

}  // namespace

// Looks for an executable sway in these three directories only, not along PATH.
bool sway_installed() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((fs::path(dir) / "sway").c_str(), X_OK) == 0) return true;
    return false;
}

// Overload that sets only the commands, leaving every other Setup field at its default.
std::unique_ptr<HeadlessSway> HeadlessSway::start(const std::string& commands, std::string& error,
                                                  std::chrono::milliseconds deadline) {
    Setup setup;
    setup.commands = commands;
    return start(setup, error, deadline);
}

std::unique_ptr<HeadlessSway> HeadlessSway::start(const Setup& setup, std::string& error,
                                                  std::chrono::milliseconds deadline) {
    const std::string& commands = setup.commands;
    // With a parent socket, sway uses the wayland backend with `outputs` windows; otherwise it is
    // headless with one fixed 1280x720 output.
    const bool nested = !setup.parent_socket.empty();
    std::unique_ptr<HeadlessSway> sway(new HeadlessSway);
    sway->dir_ = ScratchDir("orvel-sway-", error);
    if (sway->dir_.path().empty()) return nullptr;
    const bool root = ::geteuid() == 0;
    const fs::path dir = sway->dir_.path(), rt = dir / "rt", cfg = dir / "config";
    ::chmod(dir.c_str(), 0755);
    ::mkdir(rt.c_str(), 0700);
    if (root && ::chown(rt.c_str(), kNobody, kNobody) != 0) {
        error = fmt::format("chown: {}", std::strerror(errno));
        return nullptr;
    }
    // The configuration's last line runs once sway serves clients: it runs the commands and
    // then names the socket.
    const fs::path script = dir / "ready.sh";
    std::ofstream out(script);
    out << "#!/bin/sh\n";
    // If swaymsg fails, the script exits before writing ready, so start ends with the timeout
    // error instead of a ready sway.
    if (!commands.empty()) out << "swaymsg '" << commands << "' >/dev/null || exit 1\n";
    // The socket name goes to ready.part and is then renamed, so IN_MOVED_TO fires only once the
    // file is complete and never exposes a partial name.
    out << "echo \"$SWAYSOCK\" > " << (rt / "ipc").string() << "\n"
        << "echo \"$WAYLAND_DISPLAY\" > " << (rt / "ready.part").string() << "\n"
        << "mv " << (rt / "ready.part").string() << " " << (rt / "ready").string() << "\n";
    out.close();
    ::chmod(script.c_str(), 0755);
    std::ofstream(cfg) << "xwayland disable\n"
                       << (nested ? "" : "output HEADLESS-1 resolution 1280x720\n") << setup.config << "\n"
                       << "exec " << script.string() << "\n";

    // The watch is set up before sway is spawned, so the rename cannot happen unseen.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, rt.c_str(), IN_MOVED_TO);

    const std::string env_home = "HOME=" + dir.string(), env_rt = "XDG_RUNTIME_DIR=" + rt.string();
    std::vector<std::string> env{"PATH=/usr/bin:/bin", env_home, env_rt, "WLR_RENDERER=pixman",
                                 "WLR_LIBINPUT_NO_DEVICES=1"};
    if (nested) {
        env.insert(env.end(), {"WLR_BACKENDS=wayland", "WAYLAND_DISPLAY=" + setup.parent_socket,
                               fmt::format("WLR_WL_OUTPUTS={}", setup.outputs)});
    } else {
        env.push_back("WLR_BACKENDS=headless");
    }
    const int rc = detail::spawn_logged({"sway", "-c", cfg.string()}, std::move(env), dir / "sway.log", sway->pid_);
    if (rc != 0) {
        ::close(watch);
        error = fmt::format("cannot start sway: {}", std::strerror(rc));
        return nullptr;
    }
    sway->pidfd_ = pidfd_open(sway->pid_);

    const auto until = std::chrono::steady_clock::now() + deadline;
    bool ready = false;
    while (!ready) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd fds[2] = {{watch, POLLIN, 0}, {sway->pidfd_, POLLIN, 0}};
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            error = "sway did not come up in time:\n" + sway->log();
            break;
        }
        if (fds[1].revents) {
            error = "sway ended at start:\n" + sway->log();
            break;
        }
        alignas(inotify_event) char buf[4096];
        // inotify events vary in length, a fixed header plus len name bytes, so the loop steps by
        // that size through the buffer.
        const ssize_t n = ::read(watch, buf, sizeof buf);
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            if (ev->len && std::strcmp(ev->name, "ready") == 0) ready = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
    }
    ::close(watch);
    // Any failure above has already set `error`.
    if (!ready) return nullptr;
    // echo adds a newline, which is trimmed before the name is joined to the runtime directory.
    std::string name = slurp(rt / "ready");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    sway->socket_ = (rt / name).string();
    std::string ipc = slurp(rt / "ipc");
    while (!ipc.empty() && ipc.back() == '\n') ipc.pop_back();
    sway->ipc_ = ipc;
    return sway;
}

HeadlessSway::~HeadlessSway() {
    detail::end_child(pid_, pidfd_);
}

std::string HeadlessSway::log() const { return slurp(fs::path(dir_.path()) / "sway.log"); }

// Runs swaymsg through the shell against this sway's IPC socket, with stderr merged into the
// output. A failed popen or a nonzero exit status gives nullopt, and any output is then discarded.
std::optional<std::string> HeadlessSway::swaymsg(const std::string& arguments) const {
    const std::string command = fmt::format("swaymsg -s '{}' {} 2>&1", ipc_, arguments);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    if (::pclose(pipe) != 0) return std::nullopt;
    return out;
}

}  // namespace orvel_testing
