// The HID++ channel over the simulated node: what a request round trip costs beside the bare
// socketpair round trip it rides on, and how fast the reader hands notifications to a queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/device.h"
#include "hidpp/feature.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/sync.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulated_node.h"
#include "orvel_testing/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using orvel_testing::EchoModel;
using orvel_testing::SimulatedNode;
using orvel_testing::Simulator;

double median_us(std::vector<Clock::duration> samples) {
    if (samples.empty()) return 0;
    auto middle = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
    std::nth_element(samples.begin(), middle, samples.end());
    return std::chrono::duration<double, std::micro>(*middle).count();
}

// Bare round trips (write the request to the socketpair, read the simulated device's reply)
// and requests through a Channel, on two equal nodes; the counters give both medians and
// their ratio. The two alternate in long runs, each run's first samples dropped: on a shared
// or virtual machine, what ran just before changes how fast a sleeping thread wakes, which
// would otherwise favour whichever kind happened to run on warm CPUs.
void ChannelRoundTripBesideRawSocketpair(benchmark::State& state) {
    constexpr int kRounds = 8;
    constexpr int kSettle = 500;
    constexpr int kRun = 2500;
    SimulatedNode raw_node(std::make_shared<Simulator>(std::make_shared<EchoModel>()));
    SimulatedNode channel_node(std::make_shared<Simulator>(std::make_shared<EchoModel>()));
    auto channel = hidpp::Channel::create(channel_node.transport()).value();
    const hidpp::Feature feature(channel, 0xFF, 0x05);
    const auto& raw = *raw_node.transport();
    const hidpp::sync::EventFd never;
    const auto request = hidpp::Message::make_short(0xFF, 0x05, 0x11, {1, 2, 3});
    std::array<std::uint8_t, hidpp::kMaxReportLength> buffer{};
    const auto raw_round_trip = [&] {
        return raw.write_report(request.bytes()).has_value() && raw.read_report(buffer, never.fd()).has_value();
    };
    const auto channel_round_trip = [&] { return feature.call(1, {1, 2, 3}).has_value(); };

    // One run: `kSettle` round trips dropped, then `kRun` timed.
    const auto run = [&](auto&& round_trip, std::vector<Clock::duration>& samples) {
        for (int i = 0; i < kSettle + kRun; ++i) {
            const auto t0 = Clock::now();
            if (!round_trip()) return false;
            if (i >= kSettle) samples.push_back(Clock::now() - t0);
        }
        return true;
    };

    std::vector<Clock::duration> raw_samples, channel_samples;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            if (!run(raw_round_trip, raw_samples) || !run(channel_round_trip, channel_samples)) {
                state.SkipWithError("a round trip failed");
                return;
            }
        }
    }
    const double raw_us = median_us(raw_samples);
    const double channel_us = median_us(channel_samples);
    state.counters["raw_median_us"] = raw_us;
    state.counters["channel_median_us"] = channel_us;
    state.counters["ratio"] = raw_us > 0 ? channel_us / raw_us : 0;
}
BENCHMARK(ChannelRoundTripBesideRawSocketpair)->Iterations(1)->Unit(benchmark::kMillisecond);

// Unsolicited reports from the simulated device, through the reader thread and a feature's
// observation (the thumb wheel's), into one subscriber queue.
void UnsolicitedReportsIntoOneQueue(benchmark::State& state) {
    constexpr int kBatch = 1000;
    constexpr std::uint8_t kThumbwheelIndex = 0x0A;
    auto sim = std::make_shared<Simulator>(std::make_shared<EchoModel>());
    SimulatedNode node(sim);
    auto channel = hidpp::Channel::create(node.transport()).value();
    const hidpp::Thumbwheel wheel(channel, hidpp::kNodeDeviceIndex, kThumbwheelIndex);
    auto events = wheel.subscribe();
    const auto notification = hidpp::Message::make_long(hidpp::kNodeDeviceIndex, kThumbwheelIndex, 0x00, {0x00, 0x02});

    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sim->push(notification);
        for (int i = 0; i < kBatch; ++i)
            if (!events.pop()) state.SkipWithError("subscription closed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(UnsolicitedReportsIntoOneQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

// Identifying the MX Master 4 stand-in: the protocol probe, the FeatureSet lookup, its count,
// the 46 feature-table slots, and building the feature objects.
void IdentifyAndReadFeatureTable(benchmark::State& state) {
    auto mouse = std::make_shared<orvel_testing::MouseModel>();
    SimulatedNode node(std::make_shared<Simulator>(mouse), orvel_testing::mouse_node());
    auto channel = hidpp::Channel::create(node.transport()).value();
    std::vector<Clock::duration> samples;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto device = hidpp::HidppDevice::open(channel, hidpp::kNodeDeviceIndex);
        samples.push_back(Clock::now() - t0);
        if (!device || !*device || (*device)->feature_table().size() != 46) {
            state.SkipWithError("the stand-in did not identify");
            return;
        }
    }
    state.counters["median_ms"] = median_us(samples) / 1000;
    state.counters["requests"] = 1 + 1 + 1 + 46;
}
BENCHMARK(IdentifyAndReadFeatureTable)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
