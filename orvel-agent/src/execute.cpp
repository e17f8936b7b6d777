#include "orveld/execute.h"

#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hidpp/sync.h"
#include "orvel_device/ops.h"
#include "orvel_log/log.h"
#include "orveld/desktop.h"

extern char** environ;

namespace orveld::execute {
namespace {

using orvel_core::ActionKind;
using orvel_inject::InjectError;

constexpr std::string_view kTarget = "orveld::execute";

std::unexpected<Error> failed(const orvel_device::DeviceError& error) {
    return std::unexpected(Error::from(error));
}
std::unexpected<Error> failed(const InjectError& error) { return std::unexpected(Error::from(error)); }

Result<void> checked(std::expected<void, InjectError> done) {
    if (!done) return failed(done.error());
    return {};
}

// The fixed chord texts; parsed each time so a malformed one shows as an error, not a crash.
std::optional<std::string_view> builtin_chord(ActionKind kind) {
    switch (kind) {
        case ActionKind::Copy: return "ctrl+c";
        case ActionKind::Paste: return "ctrl+v";
        case ActionKind::Cut: return "ctrl+x";
        case ActionKind::Undo: return "ctrl+z";
        case ActionKind::Redo: return "ctrl+shift+z";
        case ActionKind::SelectAll: return "ctrl+a";
        case ActionKind::Find: return "ctrl+f";
        case ActionKind::Save: return "ctrl+s";
        case ActionKind::BrowserBack: return "alt+left";
        case ActionKind::BrowserForward: return "alt+right";
        case ActionKind::NewTab: return "ctrl+t";
        case ActionKind::CloseTab: return "ctrl+w";
        case ActionKind::ReopenTab: return "ctrl+shift+t";
        case ActionKind::NextTab: return "ctrl+tab";
        case ActionKind::PrevTab: return "ctrl+shift+tab";
        case ActionKind::ReloadPage: return "ctrl+r";
        case ActionKind::PlayPause: return "xf86audioplay";
        case ActionKind::NextTrack: return "xf86audionext";
        case ActionKind::PrevTrack: return "xf86audioprev";
        case ActionKind::VolumeUp: return "xf86audioraisevolume";
        case ActionKind::VolumeDown: return "xf86audiolowervolume";
        case ActionKind::MuteVolume: return "xf86audiomute";
        default: return std::nullopt;
    }
}

struct GlobalShortcut {
    std::string_view component;
    std::string_view name;
};

std::optional<GlobalShortcut> global_shortcut(ActionKind kind) {
    switch (kind) {
        case ActionKind::PreviousDesktop: return GlobalShortcut{"kwin", "Switch One Desktop to the Left"};
        case ActionKind::NextDesktop: return GlobalShortcut{"kwin", "Switch One Desktop to the Right"};
        case ActionKind::ShowDesktop: return GlobalShortcut{"kwin", "Show Desktop"};
        case ActionKind::Overview: return GlobalShortcut{"kwin", "Overview"};
        case ActionKind::LockScreen: return GlobalShortcut{"ksmserver", "Lock Session"};
        case ActionKind::Screenshot: return GlobalShortcut{"org_kde_spectacle_desktop", "FullScreenScreenShot"};
        case ActionKind::CaptureRegion:
            return GlobalShortcut{"org_kde_spectacle_desktop", "RectangularRegionScreenShot"};
        default: return std::nullopt;
    }
}

Result<void> tap_builtin(orvel_inject::VirtualInput& input, std::string_view text) {
    const auto chord = orvel_core::Shortcut::parse(text);
    if (!chord)
        return std::unexpected(Error(fmt::format("built-in shortcut `{}` is malformed: {}", text, chord.error().message())));
    auto tapped = input.tap(*chord);
    if (!tapped && tapped.error().kind() == InjectError::Kind::NoSuchKey) {
        // Layouts without media keys are common; the action just does nothing there.
        ORVEL_WARN(kTarget, "the keyboard layout has no such key; skipping", orvel_log::field("key", tapped.error().key()));
        return {};
    }
    return checked(std::move(tapped));
}

Result<void> invoke(const ActionContext& context, const GlobalShortcut& shortcut) {
    if (!context.bus) return std::unexpected(Error("no session bus to ask the desktop with"));
    return desktop::invoke_shortcut(context.bus.get(), shortcut.component, shortcut.name);
}

Result<void> cycle_dpi(ActionContext& context, const orvel_device::Link& link) {
    const auto& presets = context.device.dpi_presets;
    if (presets.empty()) {
        ORVEL_WARN(kTarget, "no DPI presets configured; nothing to cycle");
        return {};
    }
    // An index beyond the list (the file's value is not checked against it) comes back in range.
    const std::uint64_t count = presets.size();
    const std::uint64_t next = (context.device.dpi_preset % count + 1) % count;
    // Kept even when the mouse does not take it: a resend of a missed resolution sends this one.
    context.device.dpi_preset = next;
    const std::uint16_t dpi = snap_dpi(presets[next]);
    if (auto set = orvel_device::ops::set_dpi(link, dpi); !set) return failed(set.error());
    context.chosen |= step(ApplyStep::Resolution);
    ORVEL_INFO(kTarget, "stepped the resolution", orvel_log::field("dpi", dpi), orvel_log::field("preset", next));
    return {};
}

Result<void> toggle_smartshift(ActionContext& context, const orvel_device::Link& link) {
    const auto state = orvel_device::ops::smartshift_mode(link);
    if (!state) return failed(state.error());
    const bool free_spin = state->mode == hidpp::SmartShiftMode::kRatchet;
    const std::optional<std::uint8_t> threshold =
        state->auto_disengage == 0xFF ? std::nullopt : std::optional<std::uint8_t>(state->auto_disengage);
    if (auto set = orvel_device::ops::set_smartshift(link, free_spin, threshold, state->torque); !set)
        return failed(set.error());
    // The mode only: a threshold or force the mouse missed is still sent, with this mode.
    context.free_spin = free_spin;
    ORVEL_INFO(kTarget, "flipped the wheel mode", orvel_log::field("free_spin", free_spin));
    return {};
}

Result<void> switch_host(const orvel_device::Link& link, std::uint8_t host) {
    if (host == 0) return std::unexpected(Error("there is no computer 0; they count from 1"));
    // No upper bound: the mouse decides what to do with a computer it does not have.
    if (auto sent = orvel_device::ops::switch_host(link, host - 1); !sent) return failed(sent.error());
    ORVEL_INFO(kTarget, "handed the mouse to another computer", orvel_log::field("host", host));
    return {};
}

// Collects launched programs when they end, so none stays a zombie, and only them: each is
// watched through a pidfd and waited for by its own process id, never with waitpid(-1).
class Reaper {
public:
    Reaper() {
        auto [sender, receiver] = hidpp::sync::make_queue<Child>();
        sender_.emplace(std::move(sender));
        // Signals stay with the main thread's descriptors; this thread must never take one.
        const hidpp::sync::SignalsBlocked blocked;
        thread_ = std::thread([receiver = std::move(receiver)]() mutable { run(receiver); });
    }

    // Closing the queue ends the thread; programs still running are left to live on.
    ~Reaper() {
        sender_.reset();
        thread_.join();
    }

    Reaper(const Reaper&) = delete;
    Reaper& operator=(const Reaper&) = delete;

    // `pidfd` is -1 when none could be had; such a child is looked at once a second instead.
    void adopt(pid_t pid, int pidfd) { sender_->send(Child{pid, pidfd}); }

    static std::uint64_t reaped() {
        std::lock_guard lock(counter_mutex_);
        return reaped_;
    }

    static bool wait_reaped(std::uint64_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(counter_mutex_);
        return counter_changed_.wait_for(lock, timeout, [&] { return reaped_ >= count; });
    }

private:
    struct Child {
        pid_t pid;
        int pidfd;
    };

    static void run(hidpp::sync::Receiver<Child>& receiver) {
        std::vector<Child> children;
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign(1, pollfd{receiver.fd(), POLLIN, 0});
            bool unwatched = false;
            for (const auto& child : children) {
                if (child.pidfd >= 0) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
                else unwatched = true;
            }
            if (::poll(fds.data(), fds.size(), unwatched ? 1000 : -1) < 0 && errno != EINTR) break;
            while (auto child = receiver.try_pop()) children.push_back(*child);
            std::erase_if(children, collect);
            if (receiver.closed() && !receiver.try_pop()) break;
        }
        for (const auto& child : children)
            if (child.pidfd >= 0) ::close(child.pidfd);
    }

    // Whether the child is gone: reaped now, or (ECHILD) no longer ours to wait for.
    static bool collect(const Child& child) {
        siginfo_t info{};
        const int rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG);
        if (rc == 0 && info.si_pid == 0) return false;  // still running
        if (rc < 0 && errno != ECHILD) return false;
        if (child.pidfd >= 0) ::close(child.pidfd);
        {
            std::lock_guard lock(counter_mutex_);
            ++reaped_;
        }
        counter_changed_.notify_all();
        return true;
    }

    std::optional<hidpp::sync::Sender<Child>> sender_;
    std::thread thread_;

    static inline std::mutex counter_mutex_;
    static inline std::condition_variable counter_changed_;
    static inline std::uint64_t reaped_ = 0;
};

// Through syscall(): the C library's header for it lacks C linkage for C++.
int system_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
detail::PidfdOpen open_pidfd = system_pidfd_open;

// Started with the first launch, ended when the program exits.
Reaper& reaper() {
    static Reaper instance;
    return instance;
}

// posix_spawn's attributes and file actions, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int failure = 0;

    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        // The daemon blocks signals and ignores SIGPIPE; a program must not start that way.
        step(posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
        step(posix_spawnattr_setpgroup(&attr, 0));
        step(posix_spawnattr_setsigmask(&attr, &none));
        step(posix_spawnattr_setsigdefault(&attr, &all));
        step(posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
        step(posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0));
        step(posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0));
        // Every descriptor is opened close-on-exec already; this also covers any a library forgot.
        step(posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void step(int rc) {
        if (rc != 0 && failure == 0) failure = rc;
    }
};

}  // namespace

std::uint16_t snap_dpi(std::uint16_t requested) noexcept { return orvel_device::ops::round_dpi(requested); }

Result<void> click(orvel_inject::VirtualInput& input, std::uint8_t button) {
    const auto code = static_cast<std::uint16_t>(BTN_LEFT + button);
    const orvel_inject::InputEvent events[] = {{EV_KEY, code, 1}, {EV_KEY, code, 0}};
    return checked(input.emit(events));
}

Result<void> scroll(orvel_inject::VirtualInput& input, std::int32_t vertical, std::int32_t horizontal) {
    return checked(input.scroll(vertical, horizontal));
}

Result<void> release_held(orvel_inject::VirtualInput& input, const orvel_core::Action& action) {
    if (action.kind() != ActionKind::HoldShortcut) return {};
    return checked(input.press(action.chord(), false));
}

Result<void> launch(std::string_view program, std::span<const std::string> args) {
    const auto fail = [&](int error) {
        return std::unexpected(
            Error(fmt::format("could not start `{}`: {}", program, std::system_category().message(error))));
    };
    // A NUL would silently cut the text short and start something else.
    const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (has_nul(program) || std::ranges::any_of(args, has_nul)) return fail(EINVAL);

    std::string file(program);
    std::vector<std::string> owned(args.begin(), args.end());
    std::vector<char*> argv;
    argv.push_back(file.data());
    for (auto& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (setup.failure != 0) return fail(setup.failure);
    Reaper& collector = reaper();
    pid_t pid = -1;
    // glibc reports a failed exec here and collects that child itself.
    if (const int rc = ::posix_spawnp(&pid, file.c_str(), &setup.actions, &setup.attr, argv.data(), environ); rc != 0)
        return fail(rc);
    // The program runs either way; without a pidfd the reaper looks at it once a second.
    collector.adopt(pid, open_pidfd(pid));
    return {};
}

Result<void> execute(ActionContext& context, const orvel_core::Action& action, const orvel_device::Link& link) {
    const ActionKind kind = action.kind();
    if (const auto chord = builtin_chord(kind)) return tap_builtin(context.input, *chord);
    if (const auto shortcut = global_shortcut(kind)) return invoke(context, *shortcut);
    switch (kind) {
        case ActionKind::Nothing: return {};
        case ActionKind::LeftClick: return click(context.input, 0);
        case ActionKind::RightClick: return click(context.input, 1);
        case ActionKind::MiddleClick: return click(context.input, 2);
        case ActionKind::MouseBack: return click(context.input, 3);
        case ActionKind::MouseForward: return click(context.input, 4);
        case ActionKind::ShowActionsRing:
            ORVEL_WARN(kTarget, "this action cannot run from here", orvel_log::field("action", action.label()));
            return {};
        case ActionKind::CycleDpi: return cycle_dpi(context, link);
        case ActionKind::ToggleSmartShift: return toggle_smartshift(context, link);
        case ActionKind::SwitchHost: return switch_host(link, action.host());
        case ActionKind::ScrollUp: return scroll(context.input, 120, 0);
        case ActionKind::ScrollDown: return scroll(context.input, -120, 0);
        case ActionKind::ScrollLeft: return scroll(context.input, 0, -120);
        case ActionKind::ScrollRight: return scroll(context.input, 0, 120);
        // A hold reached from a swipe or a ring slot would have no release: tap it instead.
        case ActionKind::Shortcut:
        case ActionKind::HoldShortcut: return checked(context.input.tap(action.chord()));
        case ActionKind::Launch: return launch(action.launch().program, action.launch().args);
        default: break;
    }
    hidpp::sync::fatal("an action kind the executor does not know");
}

namespace detail {
std::uint64_t reaped() { return Reaper::reaped(); }
bool wait_reaped(std::uint64_t count, std::chrono::milliseconds timeout) { return Reaper::wait_reaped(count, timeout); }
PidfdOpen replace_pidfd_open(PidfdOpen open) { return std::exchange(open_pidfd, open); }
}  // namespace detail

}  // namespace orveld::execute
