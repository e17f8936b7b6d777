// The road of one diverted press: from the report written on the simulated mouse's end of the
// node, through the channel's reader thread (which decodes it and runs the capture's buttons
// forwarding), to the CaptureEvent a poll loop takes off the capture's descriptor; beside the
// bare socketpair hop the report rides on.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "hidpp/feature/reprog_controls.h"
#include "orvel_device/capture.h"
#include "orvel_device/discover.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulated_node.h"
#include "orvel_testing/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile_us(std::vector<Clock::duration> samples, double share) {
    if (samples.empty()) return 0;
    auto at = samples.begin() + static_cast<std::ptrdiff_t>(share * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), at, samples.end());
    return std::chrono::duration<double, std::micro>(*at).count();
}

bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 5000) == 1;
}

// Each iteration presses or releases the back button (one event each way) and takes the event
// off the capture as the daemon's poll loop does; then sends one report of the same size over a
// bare socketpair and reads it back.
void DivertedPressToCaptureEvent(benchmark::State& state) {
    auto mouse = std::make_shared<orvel_testing::MouseModel>();
    auto simulator = std::make_shared<orvel_testing::Simulator>(mouse);
    orvel_testing::SimulatedNode node(simulator, orvel_testing::mouse_node());
    auto channel = hidpp::Channel::create(node.transport()).value();
    auto found = orvel_device::discover::identify(channel, hidpp::kNodeDeviceIndex);
    if (!found || !*found) {
        state.SkipWithError("the simulated mouse did not identify");
        return;
    }
    const orvel_device::Link& link = **found;
    auto capture = orvel_device::capture::start(link);
    if (!capture) {
        state.SkipWithError("no capture");
        return;
    }
    const auto press = mouse->notification(hidpp::kNodeDeviceIndex, hidpp::ReprogControls5::kId, 0, {0x00, 0x53});
    const auto release = mouse->notification(hidpp::kNodeDeviceIndex, hidpp::ReprogControls5::kId, 0, {});

    int raw[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, raw) != 0) {
        state.SkipWithError("no socketpair");
        return;
    }
    std::array<std::uint8_t, hidpp::kMaxReportLength> buffer{};

    std::vector<Clock::duration> capture_samples, raw_samples;
    bool pressed = false;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        simulator->push(pressed ? release : press);
        if (!wait_readable(capture->fd()) || !capture->try_next()) {
            state.SkipWithError("no capture event");
            break;
        }
        const auto t1 = Clock::now();
        pressed = !pressed;

        const auto t2 = Clock::now();
        ::send(raw[1], press.bytes().data(), press.bytes().size(), 0);
        if (!wait_readable(raw[0]) || ::recv(raw[0], buffer.data(), buffer.size(), 0) <= 0) {
            state.SkipWithError("raw hop failed");
            break;
        }
        const auto t3 = Clock::now();
        capture_samples.push_back(t1 - t0);
        raw_samples.push_back(t3 - t2);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    ::close(raw[0]);
    ::close(raw[1]);
    state.counters["capture_median_us"] = percentile_us(capture_samples, 0.5);
    state.counters["capture_p99_us"] = percentile_us(capture_samples, 0.99);
    state.counters["raw_median_us"] = percentile_us(raw_samples, 0.5);
    state.counters["raw_p99_us"] = percentile_us(raw_samples, 0.99);
}
BENCHMARK(DivertedPressToCaptureEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
