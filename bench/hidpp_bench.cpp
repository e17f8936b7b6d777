// The HID++ channel over the simulated node: what a request round trip costs beside the bare
// socketpair round trip it rides on, and how fast the reader hands notifications to a queue.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/feature.h"
#include "hidpp/sync.h"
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
// and requests through a Channel, on two equal nodes, in one long run each after a warm-up;
// the counters give both medians and their ratio. Each is measured on its own: interleaved
// runs let the bare round trip borrow the CPUs that the channel's extra thread keeps awake.
void ChannelRoundTripBesideRawSocketpair(benchmark::State& state) {
    constexpr int kWarmUp = 2000;
    constexpr std::size_t kSamples = 20000;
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

    const auto run = [&](auto&& round_trip, std::size_t count) {
        std::vector<Clock::duration> samples;
        samples.reserve(count);
        for (int i = 0; i < kWarmUp; ++i) round_trip();
        for (std::size_t i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            if (!round_trip()) return std::vector<Clock::duration>{};
            samples.push_back(Clock::now() - t0);
        }
        return samples;
    };

    std::vector<Clock::duration> raw_samples, channel_samples;
    for (auto _ : state) {
        raw_samples = run(raw_round_trip, kSamples);
        channel_samples = run(channel_round_trip, kSamples);
        if (raw_samples.empty() || channel_samples.empty()) {
            state.SkipWithError("a round trip failed");
            return;
        }
    }
    const double raw_us = median_us(raw_samples);
    const double channel_us = median_us(channel_samples);
    state.counters["raw_median_us"] = raw_us;
    state.counters["channel_median_us"] = channel_us;
    state.counters["ratio"] = raw_us > 0 ? channel_us / raw_us : 0;
}
BENCHMARK(ChannelRoundTripBesideRawSocketpair)->Iterations(1)->Unit(benchmark::kMillisecond);

// Unsolicited reports from the simulated device, through the reader thread and an observer,
// into one subscriber queue.
void UnsolicitedReportsIntoOneQueue(benchmark::State& state) {
    constexpr int kBatch = 1000;
    auto sim = std::make_shared<Simulator>(std::make_shared<EchoModel>());
    SimulatedNode node(sim);
    auto channel = hidpp::Channel::create(node.transport()).value();
    auto [sender, receiver] = hidpp::sync::make_queue<hidpp::Message>();
    const auto registration = channel->observe([sender = std::move(sender)](const hidpp::Message& m, bool matched) {
        if (!matched && m.feature_index() == 0x0A && m.software_id() == 0) sender.send(m);
    });
    const auto notification = hidpp::Message::make_long(0xFF, 0x0A, 0x00, {0x01, 0x02});

    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) sim->push(notification);
        for (int i = 0; i < kBatch; ++i)
            if (!receiver.pop()) state.SkipWithError("queue closed");
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(UnsolicitedReportsIntoOneQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
