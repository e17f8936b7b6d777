// The ring thread's placement and frame arithmetic, and its life without a compositor.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "orvel_log/log.h"
#include "orvel_testing/scoped_env.h"
#include "ring/client_impl.h"

namespace {

using namespace orveld;
using namespace orveld::ring::client;

TEST(RingPlacement, CentresOnThePointerAndSlidesBackInsideTheOutput) {
    const std::vector<OutputRect> outputs{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    struct Case {
        std::uint16_t size;
        GlobalCursor cursor;
        std::size_t output;
        double left, top;
        std::int32_t margin_left, margin_top;
    };
    const Case cases[] = {
        {360, {2000, 100}, 1, 0, 0, 0, 0},
        {360, {3000, 700}, 1, 900, 520, 900, 520},
        {360, {4470, 1430}, 1, 2200, 1080, 2200, 1080},
        {361, {3000, 700}, 1, 899.5, 519.5, 899, 519},  // truncated for the compositor only
        {360, {0, 0}, 0, 0, 0, 0, 0},                    // left and top edges belong to the output
        {360, {1919.5, 500}, 0, 1560, 320, 1560, 320},
        {360, {1920, 500}, 1, 0, 320, 0, 320},           // the right edge belongs to the next
    };
    for (const auto& c : cases) {
        const auto p = place(outputs, c.size, c.cursor);
        ASSERT_TRUE(p) << c.cursor.x << "," << c.cursor.y;
        EXPECT_EQ(p->output, c.output);
        EXPECT_EQ(p->left, c.left);
        EXPECT_EQ(p->top, c.top);
        EXPECT_EQ(p->margin_left, c.margin_left);
        EXPECT_EQ(p->margin_top, c.margin_top);
    }
}

TEST(RingPlacement, FindsNoOutputOutsideEveryRectangle) {
    const std::vector<OutputRect> outputs{{0, 0, 0, 0}, {0, 0, 1920, 1080}, {100, 100, 200, 200}};
    EXPECT_FALSE(place(outputs, 360, {1920, 10}));
    EXPECT_FALSE(place(outputs, 360, {10, 1080}));
    EXPECT_FALSE(place({}, 360, {0, 0}));
    EXPECT_FALSE(place(std::vector<OutputRect>{{0, 0, 0, 0}}, 360, {0, 0})) << "no geometry yet";
    EXPECT_EQ(place(outputs, 360, {150, 150})->output, 1u) << "overlapping: the first in list order";
    const auto small = place(std::vector<OutputRect>{{0, 0, 300, 2000}}, 360, {150, 1000});
    EXPECT_EQ(small->left, 0) << "an output narrower than the ring";
    EXPECT_EQ(small->top, 820);
}

TEST(RingFrames, SizeOpacityAndGrowthFollowTheAnimation) {
    using orvel_core::Animation;
    struct Case {
        std::int32_t scale;
        Animation animation;
        std::uint16_t opening;
        std::uint64_t elapsed;
        std::uint32_t pixels;
        float opacity, factor;
    };
    const Case cases[] = {
        {2, Animation::None, 120, 0, 720, 1, 1},
        {1, Animation::Fade, 120, 60, 360, 0.5f, 1},
        {1, Animation::Grow, 120, 0, 360, 0, 0.66f},
        {1, Animation::Grow, 120, 500, 360, 1, 1},
        {1, Animation::Fade, 10, 20, 360, 0.5f, 1},   // opening below 40 counts as 40
        {1, Animation::Fade, 900, 100, 360, 0.5f, 1},  // above 200 as 200
        {70000, Animation::None, 120, 0, 360, 1, 1},   // a scale beyond 16 bits counts as 1
    };
    for (const auto& c : cases) {
        orvel_core::Style style;
        style.animation = c.animation;
        style.opening = c.opening;
        const auto f = frame_params(c.scale, 360, style, c.elapsed);
        EXPECT_EQ(f.pixels, c.pixels);
        EXPECT_FLOAT_EQ(f.opacity, c.opacity);
        EXPECT_FLOAT_EQ(f.factor, c.factor);
    }
}

// Without a compositor the thread answers nothing and ends when the daemon lets go.
TEST(RingThread, WithoutACompositorDiscardsRequestsUntilTheQueueCloses) {
    orvel_testing::ScopedEnv display("WAYLAND_DISPLAY", "/nonexistent/wayland-socket");
    orvel_log::Capture log;
    auto [request_tx, request_rx] = hidpp::sync::make_queue<ring::Request>();
    auto [event_tx, event_rx] = hidpp::sync::make_queue<RingEvent>();
    std::jthread thread([rx = std::move(request_rx), tx = std::move(event_tx)]() mutable {
        run(std::move(rx), std::move(tx), Options{});
    });
    request_tx.send(ring::Open{std::make_unique<orvel_core::Ring>(orvel_core::default_ring()),
                               std::make_unique<orvel_core::Style>(), 360, {10, 10}});
    request_tx.send(ring::Close{});
    { auto gone = std::move(request_tx); }
    EXPECT_FALSE(event_rx.pop()) << "no event at all, then the channel closes with the thread";
    thread.join();
    EXPECT_EQ(log.with_message("no Wayland compositor; the Actions Ring will not open").size(), 1u);
}

}  // namespace
