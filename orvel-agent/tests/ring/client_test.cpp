// The ring thread's placement and frame arithmetic, the frames it writes into its buffers, and
// its life without a compositor or beside one that offers no layer shell.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>

#include "orvel_log/log.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/stand_in_compositor.h"
#include "ring/client_impl.h"
#include "ring_thread.h"

namespace {

using namespace orveld;
using namespace orveld::ring::client;
using namespace std::chrono_literals;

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

// A P x P pixmap cleared to transparent by us. (cairo knows a surface it made itself is clear and
// paints a first shape on it another way, a level apart at some edges.)
struct Cleared {
    std::vector<std::uint32_t> pixels;
    ring::paint::Surface surface;
    explicit Cleared(std::uint32_t p)
        : pixels(static_cast<std::size_t>(p) * p),
          surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels.data()),
                                                      CAIRO_FORMAT_ARGB32, static_cast<int>(p), static_cast<int>(p),
                                                      static_cast<int>(4 * p))) {}
};

// The frame as a whole, on one pixmap: the ring painted, through the scaling about its centre
// and faded for an animated frame.
std::unique_ptr<Cleared> frame_painted_whole(const FrameContent& content, const FrameParams& frame) {
    ring::paint::Painter painter;
    auto whole = std::make_unique<Cleared>(frame.pixels);
    if (frame.opacity >= 1 && frame.factor == 1) {
        painter.paint(whole->surface.get(), content.ring, content.size, content.style, content.hovered, frame.scale);
        return whole;
    }
    cairo_t* cr = cairo_create(whole->surface.get());
    paint_frame(cr, painter, content, frame);
    cairo_destroy(cr);
    cairo_surface_flush(whole->surface.get());
    return whole;
}

// What the ring thread writes into a buffer, band by band, is the frame painted whole, pixel for
// pixel: at sizes where many bands meet and one whose band height does not divide the side, for
// still, hovered, growing and fading frames. The frames go into the second buffer's place
// of a real memfd, as the thread writes them.
TEST(RingFrames, BandsWrittenToTheBufferAreTheFramePaintedWhole) {
    using orvel_core::Animation;
    const auto ring = orvel_core::default_ring();
    struct Case {
        std::uint16_t size;
        std::int32_t scale;
        Animation animation;
        std::uint64_t elapsed;  // of an opening time of 120 ms
        std::uint8_t hovered;
    };
    const Case cases[] = {
        {360, 2, Animation::None, 0, kNoSlot},  // 720 px: bands of 91 rows, the last of 83
        {360, 2, Animation::None, 0, 4},        // the label, low in the frame
        {720, 2, Animation::None, 0, 2},        // 1440 px: 32 bands of 45 rows
        {361, 1, Animation::None, 0, 6},        // 361 px: a band of 181 rows and one of 180
        {360, 2, Animation::Grow, 60, 4},
        {720, 2, Animation::Grow, 30, kNoSlot},
        {361, 1, Animation::Fade, 90, 0},
        {720, 2, Animation::Grow, 500, 2},      // the animation's last frame: the ring as painted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " at scale " << c.scale << ", animation "
                                        << static_cast<int>(c.animation) << " at " << c.elapsed << " ms");
        orvel_core::Style style;
        style.animation = c.animation;
        style.opening = 120;
        const FrameParams frame = frame_params(c.scale, c.size, style, c.elapsed);
        const FrameContent content{ring, c.size, style, c.hovered};
        const std::size_t bytes = 4 * static_cast<std::size_t>(frame.pixels) * frame.pixels;

        const int fd = ::memfd_create("orvel-ring-test", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(2 * bytes)), 0);
        ring::paint::Painter painter;
        FrameWriter writer;
        // An animated frame follows another, with another slot hovered: nothing of it may show.
        if (c.animation != Animation::None) {
            const FrameContent before{ring, c.size, style, c.hovered == kNoSlot ? std::uint8_t{0} : kNoSlot};
            ASSERT_TRUE(writer.write(fd, static_cast<off_t>(bytes), painter, before,
                                     frame_params(c.scale, c.size, style, 20)));
        }
        ASSERT_TRUE(writer.write(fd, static_cast<off_t>(bytes), painter, content, frame));
        std::vector<unsigned char> written(bytes);
        ASSERT_EQ(::pread(fd, written.data(), bytes, static_cast<off_t>(bytes)), static_cast<ssize_t>(bytes));
        ::close(fd);

        const auto whole = frame_painted_whole(content, frame);
        const auto* expected = reinterpret_cast<const unsigned char*>(whole->pixels.data());
        // A still frame is the same to the bit. An animated one is painted through the scaling
        // in a group the band's size, and an icon resampled in it may round a level apart.
        const int tolerance = frame.opacity < 1 || frame.factor != 1 ? 1 : 0;
        std::size_t painted = 0, differing = 0, first = bytes;
        for (std::size_t i = 0; i < bytes; i += 4) {
            painted += expected[i + 3] != 0;
            for (std::size_t k = i; k < i + 4; ++k)
                if (std::abs(expected[k] - written[k]) > tolerance) {
                    ++differing;
                    first = std::min(first, i);
                    break;
                }
        }
        EXPECT_GT(painted, bytes / 4 / 4) << "the frame shows the ring";
        EXPECT_EQ(differing, 0u) << "first at row " << first / 4 / frame.pixels << ", column "
                                 << first / 4 % frame.pixels;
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

// A compositor that answers but offers no layer shell (the stand-in offers a seat alone) is
// told apart from one that never answered.
TEST(RingThread, ACompositorWithoutALayerShellTurnsTheOpeningAway) {
    std::string error;
    const auto compositor = orvel_testing::StandInCompositor::start({orvel_testing::SeatScript{}}, error);
    ASSERT_TRUE(compositor) << error;
    orvel_testing::ScopedEnv display("WAYLAND_DISPLAY", compositor->socket().c_str());
    orvel_log::Capture log;
    orvel_testing::RingThread ring;
    ring.start({.globals_wait = 1h});  // an answer within the test is the compositor's own
    ring.send_open({10, 10}, orvel_testing::opaque_style(), orvel_testing::two_slots());
    EXPECT_EQ(ring.next(30s), RingEvent(ring_event::Dismiss{}));
    EXPECT_EQ(log.with_message("the compositor advertises no layer shell; the ring cannot be placed").size(), 1u);
    EXPECT_TRUE(log.with_message("the compositor did not answer; the ring cannot be placed").empty());
    ring.stop();
}

}  // namespace
