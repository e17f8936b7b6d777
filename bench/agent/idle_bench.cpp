// The daemon's cost while nothing happens: its own top-level task, with the simulated mouse
// set up and its periods as the real system has them, left alone for a while (60 s, or the
// seconds given as the argument). Prints the CPU time of each thread (from schedstat, in
// nanoseconds) and of the daemon's thread set, and the resident memory before and after.
//
// Beside it, a bare thread that wakes on a one-second timerfd and does nothing else: what a
// wake-up a second costs on this machine, whatever the daemon does when woken.
//
// With "ring" as the second argument the daemon runs with its ring thread on a headless sway:
// a ring of 720 points is opened on a scale-2 output, hovered and closed before the window.
//
// The process holds, besides the daemon: the main thread (asleep for the whole window), the
// simulated mouse's node thread (the mouse's side, not the daemon's), the tests' harness with
// its in-memory log, and the GoogleTest library linked for the harness but never run.
#include <poll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "daemon_harness.h"
#include "orvel_testing/headless_sway.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/virtual_pointer.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

void print_memory(const char* when) {
    std::printf("%-34s VmRSS %6ld kB  RssAnon %6ld kB  RssFile %6ld kB  RssShmem %6ld kB  VmHWM %6ld kB\n", when,
                orveld_bench::status_kb("VmRSS"), orveld_bench::status_kb("RssAnon"),
                orveld_bench::status_kb("RssFile"), orveld_bench::status_kb("RssShmem"), orveld_bench::status_kb("VmHWM"));
}

std::set<int> new_threads(const std::set<int>& before) {
    std::set<int> out;
    for (const int tid : orveld_bench::thread_ids())
        if (!before.contains(tid)) out.insert(tid);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const bool with_ring = argc > 2 && std::string(argv[2]) == "ring";
    print_memory("at start");

    std::unique_ptr<orvel_testing::HeadlessSway> sway;
    std::optional<orvel_testing::ScopedEnv> display;
    if (with_ring) {
        std::string error;
        sway = orvel_testing::HeadlessSway::start(
            "output HEADLESS-1 mode 2560x1440 scale 2", error);
        if (!sway) {
            std::fprintf(stderr, "no headless sway: %s\n", error.c_str());
            return 1;
        }
        display.emplace("WAYLAND_DISPLAY", sway->socket().c_str());
    }

    std::map<int, std::string> names;
    const auto ids = orveld_bench::thread_ids();
    const std::set<int> initial(ids.begin(), ids.end());
    for (const int tid : initial) names[tid] = "main (bench; asleep)";

    orveld::testing::DaemonHarness daemon(
        "ring_size = 720\n[bindings.back]\ntap = { action = \"shortcut\", key = \"c\", ctrl = true }\n"
        "[bindings.haptic_panel]\ntap = { action = \"show_actions_ring\" }\n");
    daemon.set_locate([] { return std::optional<orveld::GlobalCursor>(orveld::GlobalCursor{640, 360}); });
    // The harness's log capture lets every level through, and the channel's reader would then
    // format a trace record of each report; the daemon itself runs at its default, info.
    orvel_log::detail::g_max_level.store(static_cast<std::uint8_t>(orvel_log::Level::Info));
    auto& mouse = daemon.plug();
    // The node's thread starts before the channel's reader (the order their tids keep).
    {
        const auto started = new_threads(initial);
        if (started.size() != 2) {
            std::fprintf(stderr, "expected the node's and the channel's threads, found %zu\n", started.size());
            return 1;
        }
        names[*started.begin()] = "simulated node (the mouse; not the daemon)";
        names[*std::next(started.begin())] = "channel reader";
    }
    print_memory("simulated mouse identified");

    std::set<int> before_start;
    for (const auto& [tid, name] : names) before_start.insert(tid);
    orveld::Options options = daemon.options();
    const orveld::Options system_periods;
    options.search_interval = system_periods.search_interval;
    options.battery_period = system_periods.battery_period;
    options.poll_period = system_periods.poll_period;
    options.capture = {};
    std::set<int> ring_thread;
    if (with_ring) {
        daemon.start_with_ring(std::move(options));
    } else {
        daemon.start(std::move(options));
    }
    if (!daemon.wait_for("listening") ||
        !orveld::testing::DaemonHarness::wait_until([&] { return std::filesystem::exists(daemon.status_path()); })) {
        std::fprintf(stderr, "the daemon did not set the mouse up\n%s", daemon.dump().c_str());
        return 1;
    }
    // The task's thread; the capture starts none of its own (it forwards on the channel's reader).
    {
        const auto started = new_threads(before_start);
        const char* order[] = {"daemon event loop"};
        std::size_t i = 0;
        for (const int tid : started) names[tid] = i < std::size(order) ? order[i++] : "daemon (other)";
    }
    print_memory("daemon listening");

    if (with_ring) {
        using orveld::testing::held;
        using orvel_core::Control;
        orvel_testing::VirtualPointer pointer(sway->socket(), 1280, 720);
        const auto waveforms = [&] { return mouse.state([](auto& s) { return s.waveforms_played.size(); }); };
        // Until the ring thread has heard the output it turns openings away: tap again.
        bool hovered = false;
        for (int attempt = 0; attempt < 20 && !hovered; ++attempt) {
            const auto before = waveforms();
            daemon.send(mouse, {held({Control::HapticPanel}), held({})});
            for (int nudge = 0; nudge < 20 && !hovered; ++nudge) {
                pointer.move(640 + (nudge & 1), 360 - 244);  // the top slot
                hovered = orveld::testing::DaemonHarness::wait_until([&] { return waveforms() > before; }, 50ms);
            }
            if (!hovered) daemon.send(mouse, {held({Control::HapticPanel}), held({})});
        }
        if (!hovered) {
            std::fprintf(stderr, "the ring never showed\n%s", daemon.dump().c_str());
            return 1;
        }
        print_memory("ring of 720 shown at scale 2");
        pointer.move(100, 100);
        daemon.send(mouse, {held({Control::HapticPanel}), held({})});
        print_memory("ring closed");
    }

    // The bare one-second waker.
    hidpp::sync::EventFd stop_waker;
    std::thread waker([&] {
        const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        const itimerspec every_second{{1, 0}, {1, 0}};
        ::timerfd_settime(timer, 0, &every_second, nullptr);
        for (;;) {
            pollfd fds[2] = {{stop_waker.fd(), POLLIN, 0}, {timer, POLLIN, 0}};
            ::poll(fds, 2, -1);
            if (fds[0].revents != 0) break;
            std::uint64_t ticks = 0;
            (void)!::read(timer, &ticks, sizeof ticks);
        }
        ::close(timer);
    });
    {
        const auto started = new_threads([&] {
            std::set<int> known;
            for (const auto& [tid, name] : names) known.insert(tid);
            return known;
        }());
        for (const int tid : started) names[tid] = "bare 1 s waker (reference; not the daemon)";
    }

    // Start-up's own requests and the first ticks are over before the window opens.
    std::this_thread::sleep_for(3s);
    const std::size_t logged_before = daemon.log().records().size();
    const auto cpu_before = orveld_bench::all_thread_cpu();
    rusage usage_before{};
    ::getrusage(RUSAGE_SELF, &usage_before);
    const auto wall_before = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(std::chrono::seconds(seconds));

    const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    rusage usage_after{};
    ::getrusage(RUSAGE_SELF, &usage_after);
    const auto cpu_after = orveld_bench::all_thread_cpu();
    print_memory("after the idle window");
    const auto records = daemon.log().records();
    std::printf("\nlog records in the window: %zu\n", records.size() - logged_before);
    for (std::size_t i = logged_before; i < records.size() && i < logged_before + 5; ++i)
        std::printf("  %s: %s\n", records[i].target.c_str(), records[i].message.c_str());

    std::printf("\nidle window %.1f s; CPU per thread (schedstat):\n", wall);
    std::uint64_t daemon_ns = 0, other_ns = 0;
    int daemon_threads = 0;
    for (const auto& [tid, after] : cpu_after) {
        const auto was = cpu_before.contains(tid) ? cpu_before.at(tid) : orveld_bench::ThreadCpu{};
        const std::uint64_t ns = after.ns - was.ns;
        const std::uint64_t runs = after.runs - was.runs;
        const std::string name = names.contains(tid) ? names[tid] : "unknown (started in the window)";
        const bool outside = name.starts_with("main") || name.starts_with("simulated node") || name.starts_with("bare");
        (outside ? other_ns : daemon_ns) += ns;
        daemon_threads += outside ? 0 : 1;
        std::printf("  %-7d %-44s %10.3f ms  %6llu times scheduled  %.5f %% of a core\n", tid, name.c_str(), ns / 1e6,
                    static_cast<unsigned long long>(runs), 100.0 * static_cast<double>(ns) / (wall * 1e9));
    }
    const double process_s = seconds_of(usage_after.ru_utime) + seconds_of(usage_after.ru_stime) -
                             seconds_of(usage_before.ru_utime) - seconds_of(usage_before.ru_stime);
    std::printf("\nwhole process (getrusage): %.3f ms = %.5f %% of a core\n", process_s * 1e3, 100.0 * process_s / wall);
    std::printf("daemon's threads (%d):       %.3f ms = %.5f %% of a core (goal: under 0.05 %%)\n", daemon_threads,
                daemon_ns / 1e6, 100.0 * static_cast<double>(daemon_ns) / (wall * 1e9));
    std::printf("main, simulated node, waker: %.3f ms\n", other_ns / 1e6);

    stop_waker.signal();
    waker.join();
    if (!daemon.stop().has_value()) {
        std::fprintf(stderr, "the daemon's task failed\n");
        return 1;
    }
    return 0;
}
