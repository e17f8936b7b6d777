/*
 * Starts a kwin_wayland compositor in a scratch directory with its own private D-Bus, waits until
 * it is fully usable, and then drives it by running KWin scripts, reading the current desktop and
 * capturing an output's pixels. When the tests run as root, run_as_kwin_user switches this process
 * to KWin's user, first re-running a copy of the program if that user cannot read it. start spawns
 * KWin and then waits in stages: for its two bus names, for its global shortcuts, for its socket
 * and for its Wayland globals. All of these stages share one deadline and KWin's pidfd, so KWin
 * exiting early ends any wait. Each query after start opens its own connection to the private bus.
 */
#include "orvel_testing/headless_kwin.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <wayland-client.h>

#include "logged_child.h"
#include "orvel_testing/private_bus.h"

namespace orvel_testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using detail::pidfd_open;
using detail::slurp;

namespace {

// The name passed to KWin with --socket; start looks for it in the runtime directory it hands KWin
// as XDG_RUNTIME_DIR.
constexpr const char* kSocketName = "wayland-kwin";

// Deleters for the unique_ptr aliases, so connections and messages are released on every early
// return; the bus one flushes pending output before closing.
struct BusFree {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using OwnedBus = std::unique_ptr<sd_bus, BusFree>;
struct MessageFree {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using OwnedMessage = std::unique_ptr<sd_bus_message, MessageFree>;

// Opens a client connection to the bus at `address`. It returns null if creating, addressing,
// marking as client or starting fails, and OwnedBus frees a partly built bus.
OwnedBus connect(const std::string& address) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) return nullptr;
    OwnedBus bus(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
        return nullptr;
    return bus;
}

// Milliseconds left until `until`, clamped at zero, as the int that poll takes; 1.5 s left gives
// 1500, and a time already past gives 0.
int left_ms(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Asks the bus daemon whether `name` has an owner. A failed call or an unreadable reply counts as
// no owner, so a bus that does not answer yet reads as not ready.
bool has_owner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", nullptr, &reply, "s", name);
    OwnedMessage owned(reply);
    int has = 0;
    return r >= 0 && sd_bus_message_read(reply, "b", &has) >= 0 && has;
}

// Calls a method of KWin's; the reply, or the bus's error text in `error`.
OwnedMessage call(sd_bus* bus, const char* path, const char* interface, const char* member, std::string& error,
                  const char* types = nullptr, const char* a = nullptr, const char* b = nullptr) {
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus, &m, "org.kde.KWin", path, interface, member);
    OwnedMessage message(m);
    // Up to two string arguments are appended as `types` describes; with `types` null the call
    // carries no arguments.
    if (types && sd_bus_message_append(m, types, a, b) < 0) {
        error = "cannot build the call";
        return nullptr;
    }
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // sd_bus_call takes its timeout in microseconds, so this waits at most 10 seconds for KWin.
    if (const int r = sd_bus_call(bus, m, 10'000'000, &e, &reply); r < 0) {
        // The D-Bus error name and message are preferred; without a name, the errno text of the
        // negative return is used.
        error = e.name ? fmt::format("{}: {}", e.name, e.message ? e.message : "") : std::strerror(-r);
        sd_bus_error_free(&e);
        return nullptr;
    }
    return OwnedMessage(reply);
}

}  // namespace

namespace {

// Groups are cleared and the gid set before the uid, because once the uid is no longer root the
// process may not change its groups. Any failure exits with 1 instead of going on with a mixed
// identity.
void become_kwin_user() {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kKwinUid, kKwinUid, kKwinUid) != 0 ||
        ::setresuid(kKwinUid, kKwinUid, kKwinUid) != 0) {
        std::perror("becoming KWin's user");
        ::_exit(1);
    }
    // A process that changed its uid is not dumpable: KWin could not read its executable's
    // path, and the leak checker could not attach to its threads.
    ::prctl(PR_SET_DUMPABLE, 1);
}

// Whether KWin's user can read `path`, every directory above it included: asked of a child
// that became that user, as only the kernel knows the whole answer (modes, groups, ACLs).
bool kwin_user_can_read(const fs::path& path) {
    const pid_t child = ::fork();
    // Only the child changes identity, so the caller keeps root; exit status 0 means readable.
    if (child == 0) {
        const bool can = ::setgroups(0, nullptr) == 0 && ::setresgid(kKwinUid, kKwinUid, kKwinUid) == 0 &&
                         ::setresuid(kKwinUid, kKwinUid, kKwinUid) == 0 && ::access(path.c_str(), R_OK) == 0;
        ::_exit(can ? 0 : 1);
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all count as unreadable, which
    // makes run_as_kwin_user take the copying path.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pid of the child running the copy; it is global so the signal handler forward can reach it.
pid_t g_copy = -1;

// Signal handler that relays INT, TERM, HUP and QUIT to the copy, so interrupting the tests also
// stops it.
void forward(int signo) { ::kill(g_copy, signo); }

// Runs a copy of this program that KWin's user can read, as that user, and ends as it ends.
[[noreturn]] void run_copy_as_kwin_user(const fs::path& self, char** argv) {
    // status lives outside the inner block so that the scratch directory and the copy are removed
    // before the exit status is acted on.
    int status = 0;
    {
        std::string error;
        ScratchDir dir("orvel-kwin-tests-", error);
        if (dir.path().empty()) {
            std::fprintf(stderr, "a directory for a copy KWin may read: %s\n", error.c_str());
            ::_exit(1);
        }
        // The copy keeps the program's file name inside the scratch directory.
        const fs::path copy = fs::path(dir.path()) / self.filename();
        std::error_code ec;
        fs::copy_file(self, copy, ec);
        // The directory and the copy are made mode 0755 so KWin's user can reach, read and execute
        // the copy.
        if (ec || ::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
            std::fprintf(stderr, "copying %s where KWin may read it: %s\n", self.c_str(),
                         ec ? ec.message().c_str() : std::strerror(errno));
            ::_exit(1);
        }
        // The parent's pid is taken before fork so the child can check, after arming its death
        // signal, that the parent has not already gone.
        const pid_t parent = ::getpid();
        g_copy = ::fork();
        if (g_copy == 0) {
            become_kwin_user();
            // Set after the uid change, which clears it: the copy ends with this process.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died before PR_SET_PDEATHSIG was set, no signal would come and getppid
            // would differ; the child quits instead of running orphaned.
            if (::getppid() != parent) ::_exit(1);
            ::execv(copy.c_str(), argv);
            std::perror("running the copy");
            ::_exit(127);
        }
        if (g_copy < 0) {
            std::perror("fork");
            ::_exit(1);
        }
        struct sigaction action {};
        action.sa_handler = forward;
        for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(signo, &action, nullptr);
        // The relayed signals interrupt waitpid, so it is retried on EINTR until the copy has
        // really ended.
        while (::waitpid(g_copy, &status, 0) < 0 && errno == EINTR) {
        }
    }  // the copy is removed here
    // If the copy died of a signal, the same signal is raised here with its default action so the
    // caller sees the same death. Otherwise this process exits with the copy's exit code, or 1.
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::raise(WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// KWin opens its socket and takes its names before its workspace is whole: the layer shell,
// the outputs and the rest are announced to a client as they come, so one that connected
// early sees part. What is still missing when the time is up; empty once all are there.
std::string missing_globals(const std::string& socket, int outputs, int pidfd, Clock::time_point until) {
    // The interfaces the tests bind, each needed at least once; outputs are counted separately
    // against the expected number.
    static constexpr std::string_view kUsed[] = {"wl_compositor",         "wl_shm",
                                                 "wl_seat",               "zwlr_layer_shell_v1",
                                                 "zxdg_output_manager_v1", "org_kde_kwin_fake_input"};
    wl_display* display = wl_display_connect(socket.c_str());
    if (!display) return fmt::format("a connection to {}: {}", socket, std::strerror(errno));
    // Keyed by registry name, so global_remove erases the right entry and several wl_output
    // globals stay distinct.
    std::map<std::uint32_t, std::string> globals;
    wl_registry* registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry*, std::uint32_t name, const char* iface, std::uint32_t) {
                (*static_cast<std::map<std::uint32_t, std::string>*>(data))[name] = iface;
            },
        .global_remove =
            [](void* data, wl_registry*, std::uint32_t name) {
                static_cast<std::map<std::uint32_t, std::string>*>(data)->erase(name);
            },
    };
    wl_registry_add_listener(registry, &listener, &globals);
    // Builds a space-separated list of what is absent. With outputs 2, one wl_output announced and
    // no layer shell, it gives "zwlr_layer_shell_v1 wl_output (1 of 2) ".
    const auto missing = [&] {
        std::string list;
        const auto has = [&](std::string_view iface) {
            return std::count_if(globals.begin(), globals.end(), [&](const auto& g) { return g.second == iface; });
        };
        for (const auto iface : kUsed)
            if (!has(iface)) list += fmt::format("{} ", iface);
        if (const auto n = has("wl_output"); n < outputs) list += fmt::format("wl_output ({} of {}) ", n, outputs);
        return list;
    };
    std::string lacking;
    while (!(lacking = missing()).empty()) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {pidfd, POLLIN, 0}};
        // With no time left, poll is skipped and ready is 0, the same as a timeout.
        const int ready = left_ms(until) == 0 ? 0 : ::poll(fds, 2, left_ms(until));
        // Events are read only when the display fd has data and the pidfd is quiet; a readable
        // pidfd means KWin has exited.
        if (ready > 0 && (fds[0].revents & POLLIN) && !fds[1].revents) {
            if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
                lacking += "(the connection failed)";
                break;
            }
        } else {
            wl_display_cancel_read(display);
            if (fds[1].revents) lacking += "(KWin ended)";
            // Stops on any readiness that is not plain data, on a poll error and at the deadline;
            // a zero return while time remains goes around again.
            if (ready != 0 || left_ms(until) == 0) break;
        }
    }
    // The registry is destroyed before disconnecting, since it belongs to the display.
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return lacking;
}

}  // namespace

// Does nothing unless the effective uid is root. If /proc/self/exe cannot be resolved, the copy
// check is skipped. If KWin's user cannot read the executable, run_copy_as_kwin_user never returns
// and this process ends with the copy; otherwise this process itself becomes KWin's user.
void run_as_kwin_user(char** argv) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && !kwin_user_can_read(self)) run_copy_as_kwin_user(self, argv);
    become_kwin_user();
}

std::unique_ptr<HeadlessKwin> HeadlessKwin::start(const KwinSetup& setup, std::string& error,
                                                  std::chrono::milliseconds deadline) {
    // One deadline is shared by every wait below, so the stages together take at most `deadline`.
    const auto until = Clock::now() + deadline;
    std::unique_ptr<HeadlessKwin> kwin(new HeadlessKwin);
    kwin->setup_ = setup;
    // The scratch directory holds rt, the private runtime directory with mode 0700, and home,
    // whose kwinrc sets the number of desktops in a single row.
    kwin->dir_ = ScratchDir("orvel-kwin-", error);
    if (kwin->dir_.path().empty()) return nullptr;
    const bool root = ::geteuid() == 0;
    const fs::path dir = kwin->dir_.path(), rt = dir / "rt", home = dir / "home";
    ::chmod(dir.c_str(), 0755);
    ::mkdir(rt.c_str(), 0700);
    fs::create_directories(home / ".config");
    std::ofstream(home / ".config/kwinrc") << "[Desktops]\nNumber=" << setup.desktops << "\nRows=1\n";
    // The installed binary carries a file capability that a container may refuse at exec; a
    // copy carries none.
    const fs::path binary = dir / "kwin_wayland";
    std::error_code ec;
    fs::copy_file("/usr/bin/kwin_wayland", binary, ec);
    if (ec) {
        error = fmt::format("cannot copy kwin_wayland: {}", ec.message());
        return nullptr;
    }
    // As root, the runtime directory, home and config are handed to KWin's user so that KWin,
    // running as that user, can use them.
    if (root) {
        for (const auto& p : {rt, home, home / ".config", home / ".config/kwinrc"})
            if (::chown(p.c_str(), kKwinUid, kKwinUid) != 0) {
                error = fmt::format("chown: {}", std::strerror(errno));
                return nullptr;
            }
    }

    // Root's bus lets KWin's user in.
    kwin->bus_ = PrivateBus::start(error, root ? R"(<allow user="*"/>)" : "");
    if (!kwin->bus_) return nullptr;
    // This connection subscribes to NameOwnerChanged, so the bus fd wakes poll whenever a name
    // changes owner instead of being checked on a timer.
    OwnedBus watch = connect(kwin->bus_->address());
    if (!watch || sd_bus_add_match(watch.get(), nullptr,
                                   "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'", nullptr,
                                   nullptr) < 0) {
        error = "cannot watch the private bus";
        return nullptr;
    }

    std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                 "HOME=" + home.string(),
                                 "XDG_RUNTIME_DIR=" + rt.string(),
                                 "DBUS_SESSION_BUS_ADDRESS=" + kwin->bus_->address(),
                                 "XDG_SESSION_TYPE=wayland",
                                 // Software OpenGL: the only compositing with screenshots here.
                                 "LIBGL_ALWAYS_SOFTWARE=1",
                                 "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1",
                                 "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"};
    // KWin runs on its virtual backend with the requested size, output count and scale, on
    // kSocketName without a lock screen; its output goes to kwin.log, which log() reads back.
    const int rc = detail::spawn_logged(
        {binary.string(), "--virtual", "--width", std::to_string(setup.width), "--height", std::to_string(setup.height),
         "--output-count", std::to_string(setup.outputs), "--scale", std::to_string(setup.scale), "--socket",
         kSocketName, "--no-lockscreen"},
        std::move(env), dir / "kwin.log", kwin->pid_);
    if (rc != 0) {
        error = fmt::format("cannot start kwin_wayland: {}", std::strerror(rc));
        return nullptr;
    }
    // With the pidfd, each wait below can poll KWin's exit next to its own descriptor.
    kwin->pidfd_ = pidfd_open(kwin->pid_);

    // KWin owns both names once its socket takes clients.
    while (!has_owner(watch.get(), "org.kde.KWin") || !has_owner(watch.get(), "org.kde.kglobalaccel")) {
        // Queued messages, such as the NameOwnerChanged signals, are drained first; otherwise poll
        // could return at once without the names being checked again.
        while (sd_bus_process(watch.get(), nullptr) > 0) {
        }
        pollfd fds[2] = {{sd_bus_get_fd(watch.get()), static_cast<short>(sd_bus_get_events(watch.get())), 0},
                         {kwin->pidfd_, POLLIN, 0}};
        // A timeout or a poll error fails start, and KWin's log is appended to the error.
        if (left_ms(until) == 0 || ::poll(fds, 2, left_ms(until)) <= 0) {
            error = "KWin did not come up in time:\n" + kwin->log();
            return nullptr;
        }
        if (fds[1].revents) {
            error = "KWin ended at start:\n" + kwin->log();
            return nullptr;
        }
    }
    // KWin takes its names before it has registered its global shortcuts: ask its component
    // until it answers. Each question waits for KWin; a little more between two keeps the
    // asking from crowding a KWin that is still starting.
    for (;;) {
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call_method(watch.get(), "org.kde.kglobalaccel", "/component/kwin",
                                         "org.kde.kglobalaccel.Component", "shortcutNames", nullptr, &reply, "");
        OwnedMessage owned(reply);
        if (r >= 0) break;
        pollfd pfd{kwin->pidfd_, POLLIN, 0};
        // Waits on the pidfd for at most 10 ms between attempts; a positive return means KWin
        // exited, which fails start just as running out of time does.
        if (left_ms(until) == 0 || ::poll(&pfd, 1, std::min(left_ms(until), 10)) > 0) {
            error = "KWin registered no global shortcuts:\n" + kwin->log();
            return nullptr;
        }
    }
    // The socket lies in rt because that directory is KWin's XDG_RUNTIME_DIR.
    kwin->socket_ = (rt / kSocketName).string();
    if (!fs::exists(kwin->socket_)) {
        error = "KWin owns its names but has no socket:\n" + kwin->log();
        return nullptr;
    }
    if (const auto missing = missing_globals(kwin->socket_, setup.outputs, kwin->pidfd_, until); !missing.empty()) {
        error = fmt::format("KWin does not announce {}in time to this process:\n{}", missing, kwin->log());
        return nullptr;
    }
    return kwin;
}

// KWin is ended first, and the private bus is stopped only after that.
HeadlessKwin::~HeadlessKwin() {
    detail::end_child(pid_, pidfd_);
    bus_.reset();
}

// bus_ is dereferenced without a check; a HeadlessKwin returned by start always has it.
const std::string& HeadlessKwin::bus_address() const { return bus_->address(); }

pid_t HeadlessKwin::bus_pid() const { return bus_->pid(); }

std::string HeadlessKwin::log() const { return slurp(fs::path(dir_.path()) / "kwin.log"); }

namespace {

// Stores the reported text in the optional given as userdata and sends an empty reply; if the
// string cannot be read, the negative error goes back to sd-bus.
int on_report(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* text = nullptr;
    if (const int r = sd_bus_message_read(m, "s", &text); r < 0) return r;
    *static_cast<std::optional<std::string>*>(userdata) = text;
    return sd_bus_reply_method_return(m, nullptr);
}

// Exposes one method, Report, taking one string and returning nothing, for scripts to call back.
const sd_bus_vtable kReportVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Report", "s", "", on_report, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

// Runs `script` in KWin, prefixed with a report() function that calls Report on this connection's
// unique name over D-Bus. The script is loaded and started through KWin's Scripting interface, and
// the bus is processed until a report arrives or `limit` passes. The script is always unloaded and
// its file removed. The result is the reported text, or nullopt if nothing came.
std::optional<std::string> HeadlessKwin::evaluate(const std::string& script, std::chrono::milliseconds limit) const {
    // The counter keeps script names unique across calls within this process, and the pid in the
    // name separates processes.
    static std::atomic<int> serial = 0;
    const auto until = Clock::now() + limit;
    OwnedBus bus = connect(bus_->address());
    if (!bus) return std::nullopt;
    std::optional<std::string> reported;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus.get(), &slot, "/Report", "org.orvel.Test", kReportVtable, &reported) < 0)
        return std::nullopt;
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus.get(), &unique);
    const int n = serial++;
    const std::string name = fmt::format("orvel-test-{}-{}", ::getpid(), n);
    const fs::path path = fs::path(dir_.path()) / (name + ".js");
    std::ofstream(path) << "function report(text) { callDBus('" << unique
                        << "', '/Report', 'org.orvel.Test', 'Report', String(text)); }\n"
                        << script << "\n";
    ::chmod(path.c_str(), 0644);

    std::string error;
    auto loaded = call(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "loadScript", error, "ss",
                       path.c_str(), name.c_str());
    if (loaded && call(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "start", error)) {
        // sd_bus_process returning more than zero means there may be more to do; at zero it is
        // idle, so the loop blocks in sd_bus_wait, which takes microseconds, until the time left
        // runs out.
        while (!reported) {
            int r = sd_bus_process(bus.get(), nullptr);
            if (r < 0) break;
            if (r > 0) continue;
            if (left_ms(until) == 0) break;
            sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left_ms(until)) * 1000);
        }
    }
    // unloadScript is sent even when loading or starting failed, and its error is ignored.
    call(bus.get(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript", error, "s", name.c_str());
    sd_bus_slot_unref(slot);
    fs::remove(path);
    return reported;
}

// Asks KWin for currentDesktop and returns the int from the reply; any connection, call or read
// failure gives nullopt.
std::optional<int> HeadlessKwin::current_desktop() const {
    OwnedBus bus = connect(bus_->address());
    if (!bus) return std::nullopt;
    std::string error;
    auto reply = call(bus.get(), "/KWin", "org.kde.KWin", "currentDesktop", error);
    int desktop = 0;
    if (!reply || sd_bus_message_read(reply.get(), "i", &desktop) < 0) return std::nullopt;
    return desktop;
}

// Captures `output` through ScreenShot2 into a pipe. KWin answers with the image's width, height,
// stride and QImage format, and the raw bytes come through the pipe. These are turned into a
// row-major array of 0xAARRGGBB pixels.
std::optional<KwinShot> HeadlessKwin::screenshot(const std::string& output, std::string& error) const {
    OwnedBus bus = connect(bus_->address());
    if (!bus) {
        error = "cannot reach the private bus";
        return std::nullopt;
    }
    // O_CLOEXEC keeps the pipe out of any child this process starts later.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    // KWin writes the pixels while we wait for its answer: read them on a thread meanwhile.
    std::string bytes;
    // The reader stops only at end of file, which comes once every write end is closed: ours, the
    // one the message holds and KWin's.
    std::thread reader([&bytes, fd = fds[0]] {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    sd_bus_message* m = nullptr;
    sd_bus_message_new_method_call(bus.get(), &m, "org.kde.KWin", "/org/kde/KWin/ScreenShot2",
                                   "org.kde.KWin.ScreenShot2", "CaptureScreen");
    OwnedMessage message(m);
    // The options dictionary has two entries, the cursor left out and the image at native
    // resolution, and the pipe's write end is passed as a Unix fd.
    sd_bus_message_append(m, "sa{sv}h", output.c_str(), 2, "include-cursor", "b", 0, "native-resolution", "b", 1,
                          fds[1]);
    ::close(fds[1]);  // the message holds its own copy
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* raw_reply = nullptr;
    const int r = sd_bus_call(bus.get(), m, 10'000'000, &e, &raw_reply);
    OwnedMessage reply(raw_reply);
    message.reset();  // our last copy of the write end: KWin's close now ends the pixels
    if (r < 0) error = e.name ? fmt::format("{}: {}", e.name, e.message ? e.message : "") : std::strerror(-r);
    sd_bus_error_free(&e);
    if (r < 0) {
        // KWin never got the descriptor, or dropped it: the reader sees the end either way.
        reader.join();
        return std::nullopt;
    }
    // The reply is a{sv}; only uint32 values under width, height, stride and format are kept, and
    // other keys or types are skipped.
    std::uint32_t width = 0, height = 0, stride = 0, format = 0;
    if (sd_bus_message_enter_container(raw_reply, 'a', "{sv}") > 0) {
        while (sd_bus_message_enter_container(raw_reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(raw_reply, "s", &key);
            const std::string k = key ? key : "";
            std::uint32_t* into = k == "width" ? &width : k == "height" ? &height : k == "stride" ? &stride
                                  : k == "format"                                      ? &format
                                                                                       : nullptr;
            char type = 0;
            const char* contents = nullptr;
            sd_bus_message_peek_type(raw_reply, &type, &contents);
            if (into && contents && std::string_view(contents) == "u")
                sd_bus_message_read(raw_reply, "v", "u", into);
            else
                sd_bus_message_skip(raw_reply, "v");
            sd_bus_message_exit_container(raw_reply);
        }
        sd_bus_message_exit_container(raw_reply);
    }
    reader.join();
    // The data must cover stride times height bytes, with each row at least 4 bytes per pixel. For
    // example, 1280x720 with stride 5120 needs at least 3,686,400 bytes.
    if (width == 0 || height == 0 || stride < width * 4 || bytes.size() < std::size_t(stride) * height) {
        error = fmt::format("a screenshot of {}x{} (stride {}) came with {} bytes", width, height, stride,
                            bytes.size());
        return std::nullopt;
    }
    // QImage's formats: 4-6 are 32-bit 0xAARRGGBB words, 16-18 bytes in the order R, G, B, A.
    const bool words = format >= 4 && format <= 6, rgba = format >= 16 && format <= 18;
    if (!words && !rgba) {
        error = fmt::format("a screenshot in QImage format {}", format);
        return std::nullopt;
    }
    KwinShot shot;
    shot.width = width;
    shot.height = height;
    shot.pixels.resize(std::size_t(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        // Rows start every `stride` bytes, so any padding beyond width*4 at the end of a row is
        // skipped.
        const auto* row = reinterpret_cast<const unsigned char*>(bytes.data()) + std::size_t(y) * stride;
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned char* p = row + std::size_t(x) * 4;
            std::uint32_t v;
            if (words) {
                std::memcpy(&v, p, 4);
                // QImage formats 4 and 16 carry no alpha and their fourth byte is undefined, so
                // those pixels are made opaque.
                if (format == 4) v |= 0xff000000u;
            } else {
                // Repacks bytes R, G, B, A into 0xAARRGGBB, the same layout as the word formats;
                // bytes 0x0A 0x14 0x1E 0xFF give 0xFF0A141E.
                v = std::uint32_t(p[3]) << 24 | std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
                if (format == 16) v |= 0xff000000u;
            }
            shot.pixels[std::size_t(y) * width + x] = v;
        }
    }
    return shot;
}

}  // namespace orvel_testing
