// A diverted Back button's release, written on the simulated mouse's end of its node, to the
// virtual input device's write of the shortcut bound to its tap: through the channel's reader
// thread (which reads, decodes and forwards it into the capture's queue) and the daemon's own
// event loop and executor on its thread. Beside it, in the same run, one report relayed bare
// through the same two hand-offs (a socketpair read by a polling thread, a queue whose
// descriptor a second thread polls), and through three, as the path had with a forwarding
// thread between the two (a queue popped by a blocked thread).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "daemon_harness.h"
#include "hidpp/sync.h"
#include "process.h"

namespace {

using orveld_bench::Clock;
using orveld_bench::Stamp;
using Report = std::array<std::uint8_t, 20>;

double percentile_us(std::vector<Clock::duration> samples, double share) {
    if (samples.empty()) return 0;
    auto at = samples.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return std::chrono::duration<double, std::micro>(*at).count();
}

// A bare relay: each thread does what its counterpart on a path does to take the report and
// pass it on, and nothing else. With two hops the thread that reads the socket hands the report
// straight to the last thread; with three a middle thread, blocked on a queue, takes it between.
class Relay {
public:
    Relay(std::shared_ptr<Stamp> stamp, int hops) : stamp_(std::move(stamp)) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
        device_ = fds[1];
        host_ = fds[0];
        auto [to_loop, loop_in] = hidpp::sync::make_queue<Report>();
        auto reader_out = to_loop;
        if (hops == 3) {
            auto [to_forward, forward_in] = hidpp::sync::make_queue<Report>();
            reader_out = std::move(to_forward);
            forwarder_ = std::jthread([this, in = std::move(forward_in), out = to_loop](std::stop_token stop) mutable {
                while (const auto report = in.pop(stop)) {
                    stamp_->took(Clock::now());
                    out.send(*report);
                }
            });
        }
        reader_ = std::jthread([this, out = std::move(reader_out), stamps = hops == 2] {
            Report report{};
            for (;;) {
                pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {host_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) continue;
                if (fds[0].revents != 0) return;
                if (::recv(host_, report.data(), report.size(), MSG_DONTWAIT) > 0) {
                    if (stamps) stamp_->took(Clock::now());
                    out.send(report);
                }
            }
        });
        loop_ = std::jthread([this, in = std::move(loop_in)]() mutable {
            for (;;) {
                pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {in.fd(), POLLIN, 0}};
                ::poll(fds, 2, -1);
                if (fds[0].revents != 0) return;
                if (const auto report = in.try_pop())
                    stamp_->written(Clock::now(), std::as_bytes(std::span(pressed_)));
            }
        });
    }
    ~Relay() {
        stop_.signal();
        if (forwarder_.joinable()) forwarder_.request_stop();
        reader_ = {};
        forwarder_ = {};
        loop_ = {};
        ::close(device_);
        ::close(host_);
    }
    void send(const Report& report) const { ::send(device_, report.data(), report.size(), MSG_NOSIGNAL); }

private:
    std::shared_ptr<Stamp> stamp_;
    int device_ = -1;
    int host_ = -1;
    hidpp::sync::EventFd stop_;
    // What the relay's last thread hands the stamp: the same key press the daemon writes.
    std::array<input_event, 1> pressed_ = [] {
        std::array<input_event, 1> events{};
        events[0].type = EV_KEY;
        events[0].code = KEY_LEFTCTRL;
        events[0].value = 1;
        return events;
    }();
    std::jthread reader_, forwarder_, loop_;
};

void DivertedReleaseToShortcutWrite(benchmark::State& state) {
    using orveld::testing::held;
    using orvel_core::Control;
    orveld::testing::DaemonHarness daemon("[bindings.back]\ntap = { action = \"shortcut\", key = \"c\", ctrl = true }\n");
    // The harness's log capture lets every level through, and the channel's reader would then
    // format a trace record of each report; the daemon itself runs at its default, info.
    orvel_log::detail::g_max_level.store(static_cast<std::uint8_t>(orvel_log::Level::Info));
    auto stamp = std::make_shared<Stamp>();
    auto& mouse = daemon.plug();
    orveld::Options options = daemon.options();
    options.virtual_input = [stamp](int) -> orveld::Result<orvel_inject::VirtualInput> {
        return orveld_bench::stamping_input(stamp);
    };
    // The real clock decides tap or hold; reading it marks the moment the reader thread's
    // forwarding took the report.
    options.capture.clock = [stamp] {
        const auto now = Clock::now();
        stamp->took(now);
        return now;
    };
    daemon.start(std::move(options));
    if (!daemon.wait_for("listening") ||
        !orveld::testing::DaemonHarness::wait_until([&] { return std::filesystem::exists(daemon.status_path()); })) {
        state.SkipWithError("the daemon did not set the mouse up");
        return;
    }
    Relay two_hops(stamp, 2);
    Relay three_hops(stamp, 3);
    const Report bare{0x11, 0xff, 0x0a, 0x00, 0x00, 0x53};
    const auto press = held({Control::Back});
    const auto release = held({});

    // Whole paths, and the first part (to the first thread after the node taking the report).
    std::vector<Clock::duration> daemon_samples, two_hop_samples, three_hop_samples, daemon_first, two_hop_first;
    const auto through_relay = [&](const Relay& relay, std::vector<Clock::duration>& samples,
                                   std::vector<Clock::duration>* first) {
        orveld_bench::wait_until_quiet();
        stamp->arm(KEY_LEFTCTRL);
        const auto t0 = Clock::now();
        relay.send(bare);
        const auto t1 = stamp->wait();
        samples.push_back(t1 - t0);
        if (first) first->push_back(stamp->middle() - t0);
    };
    const auto through_daemon = [&] {
        orveld_bench::wait_until_quiet();
        mouse.notify(press.feature, press.event, press.params);
        orveld_bench::wait_until_quiet();
        stamp->arm(KEY_LEFTCTRL);
        const auto t0 = Clock::now();
        mouse.notify(release.feature, release.event, release.params);
        const auto t1 = stamp->wait();
        if (!stamp->matched()) return false;
        daemon_samples.push_back(t1 - t0);
        daemon_first.push_back(stamp->middle() - t0);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        return true;
    };
    int turn = 0;
    for (auto _ : state) {
        // Rotating the order, so no path always finds the caches and CPUs as another left them.
        bool ok = true;
        for (int i = 0; i < 3; ++i) switch ((turn + i) % 3) {
                case 0: ok = through_daemon(); break;
                case 1: through_relay(two_hops, two_hop_samples, &two_hop_first); break;
                case 2: through_relay(three_hops, three_hop_samples, nullptr); break;
            }
        turn = (turn + 1) % 3;
        if (!ok) {
            state.SkipWithError("the first write after the release was not the shortcut's");
            break;
        }
    }
    if (!daemon.stop().has_value()) state.SkipWithError("the daemon's task failed");

    // What one system call costs here: a read of an empty eventfd, as the event loop makes of
    // each input that is not ready.
    std::vector<Clock::duration> empty_reads;
    {
        hidpp::sync::EventFd empty;
        std::uint64_t value = 0;
        for (int i = 0; i < 10000; ++i) {
            const auto t0 = Clock::now();
            (void)!::read(empty.fd(), &value, sizeof value);
            empty_reads.push_back(Clock::now() - t0);
        }
    }
    state.counters["empty_read_median_us"] = percentile_us(empty_reads, 0.5);
    const double daemon_median = percentile_us(daemon_samples, 0.5);
    const double two_hop_median = percentile_us(two_hop_samples, 0.5);
    const double three_hop_median = percentile_us(three_hop_samples, 0.5);
    state.counters["daemon_median_us"] = daemon_median;
    state.counters["daemon_p99_us"] = percentile_us(daemon_samples, 0.99);
    state.counters["two_hop_relay_median_us"] = two_hop_median;
    state.counters["two_hop_relay_p99_us"] = percentile_us(two_hop_samples, 0.99);
    state.counters["three_hop_relay_median_us"] = three_hop_median;
    state.counters["three_hop_relay_p99_us"] = percentile_us(three_hop_samples, 0.99);
    // The first hand-off (node to the reader, which now forwards) and the rest.
    state.counters["daemon_first_median_us"] = percentile_us(daemon_first, 0.5);
    state.counters["two_hop_relay_first_median_us"] = percentile_us(two_hop_first, 0.5);
    // Goals: at most 1.2 against the relay through the path's own hand-offs, at most 0.8
    // against three.
    state.counters["two_hop_ratio"] = two_hop_median > 0 ? daemon_median / two_hop_median : 0;
    state.counters["three_hop_ratio"] = three_hop_median > 0 ? daemon_median / three_hop_median : 0;
}
}  // namespace
// ORVELD_BENCH_ITERATIONS sets the number of presses (20000 by default).
int main(int argc, char** argv) {
    const char* iterations = std::getenv("ORVELD_BENCH_ITERATIONS");
    benchmark::RegisterBenchmark("DivertedReleaseToShortcutWrite", DivertedReleaseToShortcutWrite)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(iterations ? std::atoll(iterations) : 20000);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
