// The Actions Ring: painting one frame on an image surface, and, against a headless sway and a
// headless KWin, the time from Request::Open to the first frame on screen on a scale-1 and a
// scale-2 output. The pointer wiggles over slot 0, so the compositor enters the surface as soon
// as it has mapped a committed buffer; the Hover that follows marks the frame's arrival (an
// upper bound on the commit, by at most one round trip of the pointer). Started by root, the
// program runs as KWin's user, whose fake input KWin grants only to clients it can inspect.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>

#include <cairo.h>

#include "orvel_testing/fake_input.h"
#include "orvel_testing/headless_kwin.h"
#include "orvel_testing/headless_sway.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/virtual_pointer.h"
#include "ring/client_impl.h"
#include "ring/paint.h"

namespace {

using namespace orveld;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

orvel_core::Ring labelled_ring() {
    orvel_core::Ring ring = orvel_core::default_ring();
    return ring;
}

// Arguments: ring size, output scale, hovered slot (255: none).
void BM_PaintFrame(benchmark::State& state) {
    const auto size = static_cast<std::uint16_t>(state.range(0));
    const auto scale = static_cast<float>(state.range(1));
    const auto hovered = static_cast<std::uint8_t>(state.range(2));
    const int pixels = static_cast<int>(size * scale);
    ring::paint::Painter painter;
    const auto ring = labelled_ring();
    const orvel_core::Style style;
    ring::paint::Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels, pixels));
    for (auto _ : state) {
        std::memset(cairo_image_surface_get_data(surface.get()), 0,
                    static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get())) * pixels);
        painter.paint(surface.get(), ring, size, style, hovered, scale);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PaintFrame)->Args({360, 1, 255})->Args({360, 2, 255})->Args({360, 2, 2})->Args({720, 2, 2})->Unit(benchmark::kMillisecond);

// Arguments: ring size, output scale, animation (0 none, 2 grow, the default). Each run starts
// a fresh ring thread: `first_ms` is its first opening after start-up (icons not yet parsed),
// the iterations are the openings after it. The compositor's first output (0, 0) has scale 1,
// its second (1280, 0, 1280 x 720 logical) the scale asked for; `move` puts its pointer at a
// global logical position.
template <class Move>
void open_to_first_frame(benchmark::State& state, const std::string& socket, Move&& move) {
    orvel_testing::ScopedEnv display("WAYLAND_DISPLAY", socket.c_str());
    auto [request_tx, request_rx] = hidpp::sync::make_queue<ring::Request>();
    auto [event_tx, event_rx] = hidpp::sync::make_queue<RingEvent>();
    std::jthread thread([rx = std::move(request_rx), tx = std::move(event_tx)]() mutable {
        ring::client::run(std::move(rx), std::move(tx), ring::client::Options{});
    });
    // The ring centred on the middle of the scale-1 or the scale-2 output; slot 0 lies 0.339 S
    // above the centre.
    const auto size = static_cast<std::uint16_t>(state.range(0));
    const GlobalCursor cursor{state.range(1) == 2 ? 1920.0 : 640.0, 360};
    const double slot_y = 360 - 0.33888888 * size;
    orvel_core::Style style;
    style.animation = static_cast<orvel_core::Animation>(state.range(2));
    const auto open = [&] {
        request_tx.send(ring::Open{std::make_unique<orvel_core::Ring>(labelled_ring()),
                                   std::make_unique<orvel_core::Style>(style), size, cursor});
    };
    // Each wiggle is a round trip to the compositor, which enters the surface once mapped.
    const auto until_framed = [&](Clock::time_point start) {
        for (int i = 0; Clock::now() - start < 2s; ++i) {
            move(cursor.x + (i & 1), slot_y);
            while (auto event = event_rx.try_pop())
                if (std::holds_alternative<ring_event::Hover>(*event)) return true;
        }
        return false;
    };
    // The pointer leaves before the ring closes, so no late motion over the closed ring's
    // surface counts for the next one.
    const auto away = [&] {
        move(cursor.x - 600, 360);
        request_tx.send(ring::Close{});
        while (event_rx.pop_until(Clock::now() + 20ms)) {
        }
    };
    // The daemon starts its ring thread at launch, long before the mouse is set up and pressed:
    // the first opening comes once the thread has settled, not while it starts. Until the globals
    // are bound the ring answers Dismiss: the first opening it shows is the first after start-up.
    std::this_thread::sleep_for(1s);
    bool first = false;
    for (auto until = Clock::now() + 5s; Clock::now() < until && !first;) {
        const auto start = Clock::now();
        open();
        auto event = event_rx.pop_until(Clock::now() + 2s);
        if (event && std::holds_alternative<ring_event::Shown>(*event)) {
            if (!until_framed(start)) break;
            state.counters["first_ms"] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            first = true;
        }
    }
    if (!first) {
        state.SkipWithError("the first ring never showed");
        return;
    }
    away();
    for (auto _ : state) {
        const auto start = Clock::now();
        open();
        const bool framed = until_framed(start);
        const auto took = Clock::now() - start;
        if (!framed) {
            state.SkipWithError("the compositor never entered the ring's surface");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        away();
    }
    { auto gone = std::move(request_tx); }
    thread.join();
}
void BM_OpenToFirstFrame(benchmark::State& state) {
    std::string error;
    auto sway = orvel_testing::HeadlessSway::start(
        "create_output; output HEADLESS-1 position 0 0; output HEADLESS-2 mode 2560x1440 position 1280 0 scale 2", error);
    if (!sway) {
        state.SkipWithError(("no headless sway: " + error).c_str());
        return;
    }
    orvel_testing::VirtualPointer pointer(sway->socket(), 2560, 720);
    open_to_first_frame(state, sway->socket(), [&](double x, double y) { pointer.move(x, y); });
}
BENCHMARK(BM_OpenToFirstFrame)
    ->ArgsProduct({{360, 720}, {1, 2}, {0, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

// KWin scales every output alike: both are at scale 2 here.
void BM_OpenToFirstFrameOnKwin(benchmark::State& state) {
    std::string error;
    auto kwin = orvel_testing::HeadlessKwin::start({.outputs = 2, .scale = 2}, error);
    if (!kwin) {
        state.SkipWithError(("no headless KWin: " + error).c_str());
        return;
    }
    orvel_testing::FakeInput pointer(kwin->socket());
    if (!pointer.ok()) {
        state.SkipWithError("KWin offers no fake input");
        return;
    }
    open_to_first_frame(state, kwin->socket(), [&](double x, double y) { pointer.move(x, y); });
}
BENCHMARK(BM_OpenToFirstFrameOnKwin)
    ->ArgsProduct({{360, 720}, {2}, {0, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
    orvel_testing::run_as_kwin_user(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
