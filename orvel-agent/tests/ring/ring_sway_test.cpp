// The ring thread against a real headless sway with two outputs (the second at scale 2),
// driven by a virtual pointer, with screenshots taken by grim; and behind a proxy that holds
// sway's first answers back.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <cairo.h>

#include "orvel_log/log.h"
#include "orvel_testing/headless_sway.h"
#include "orvel_testing/holding_proxy.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/virtual_pointer.h"
#include "ring/client_impl.h"
#include "ring_thread.h"
#include "ring/paint.h"

namespace {

namespace fs = std::filesystem;
using namespace orveld;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvel_testing::opaque_style;
using orvel_testing::sway_installed;
using orvel_testing::two_slots;
using orvel_testing::VirtualPointer;

// The layout: HEADLESS-1 at 0,0 1280x720 (scale 1), HEADLESS-2 at 1280,0 1280x720 logical (scale 2).
constexpr std::uint32_t kLayoutWidth = 2560, kLayoutHeight = 720;
constexpr const char* kSecondOutput =
    "create_output; output HEADLESS-1 position 0 0; output HEADLESS-2 mode 2560x1440 position 1280 0 scale 2";

class RingOnSway : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sway_installed()) GTEST_SKIP() << "sway is not installed";
        std::string error;
        sway_ = orvel_testing::HeadlessSway::start(kSecondOutput, error);
        ASSERT_TRUE(sway_) << error;
        display_.emplace("WAYLAND_DISPLAY", sway_->socket().c_str());
    }

    // Moves onto a spot and waits for the Hover it must cause. The surface may not be mapped
    // yet when the pointer first arrives, so the pointer is nudged off and back until it is.
    bool hover(VirtualPointer& pointer, double x, double y, std::uint8_t slot) {
        const auto until = Clock::now() + 5s;
        for (int nudge = 0; Clock::now() < until; nudge ^= 1) {
            pointer.move(x + nudge, y);
            if (auto event = ring_.next(100ms)) {
                EXPECT_EQ(*event, RingEvent(ring_event::Hover{slot}));
                return true;
            }
        }
        return false;
    }

    std::unique_ptr<orvel_testing::HeadlessSway> sway_;
    std::optional<orvel_testing::ScopedEnv> display_;
    orvel_testing::RingThread ring_;  // ended first, while the compositor is still there
};

// Reads one pixel of a PNG screenshot as (r, g, b, a).
std::array<int, 4> png_pixel(cairo_surface_t* s, int x, int y) {
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
    return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff), static_cast<int>(v & 0xff),
            static_cast<int>(v >> 24)};
}

TEST_F(RingOnSway, PlacesTheRingOnTheOutputUnderThePointerAndPaintsIt) {
    ring_.start();
    VirtualPointer pointer(sway_->socket(), kLayoutWidth, kLayoutHeight);
    ASSERT_TRUE(pointer.ok());
    const auto style = opaque_style(orvel_core::Animation::None);

    // On the first output, near its top-left corner: slid back inside it.
    const auto corner = ring_.open({10, 10}, style, two_slots());
    ASSERT_TRUE(corner) << sway_->log();
    EXPECT_EQ(*corner, (ring_event::Shown{0, 0, 360}));

    // On the scale-2 output, centred on the pointer.
    const auto shown = ring_.open({1920, 360}, style, two_slots());
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, (ring_event::Shown{1740, 180, 360}));
    ASSERT_TRUE(hover(pointer, 1740 + 302, 180 + 180, 2));

    // Output-local physical pixels of ring point (x, y) on the scale-2 output.
    const auto at = [&](cairo_surface_t* shot, float x, float y) {
        return png_pixel(shot, static_cast<int>((shown->x - 1280 + x) * 2), static_cast<int>((shown->y + y) * 2));
    };
    const auto rgba = [](orvel_core::Colour c) { return std::array<int, 4>{c.red, c.green, c.blue, 255}; };
    const fs::path shot_path = fs::temp_directory_path() / fmt::format("orvel-ring-shot-{}.png", ::getpid());
    // The hover's frame may still be on its way to the output: shoot until it shows.
    bool matched = false;
    for (int attempt = 0; attempt < 20 && !matched; ++attempt) {
        ASSERT_EQ(std::system(fmt::format("grim -o HEADLESS-2 {}", shot_path.string()).c_str()), 0);
        orveld::ring::paint::Surface shot(cairo_image_surface_create_from_png(shot_path.c_str()));
        ASSERT_EQ(cairo_surface_status(shot.get()), CAIRO_STATUS_SUCCESS);
        ASSERT_EQ(cairo_image_surface_get_width(shot.get()), 2560);
        matched = at(shot.get(), 180, 58) == rgba(style.slot) && at(shot.get(), 290, 170) == rgba(style.hovered) &&
                  at(shot.get(), 180, 140) == rgba(style.panel) && at(shot.get(), 160, 180) == rgba(style.cancel) &&
                  at(shot.get(), 58, 180) == rgba(style.panel);  // slot 6 is not configured
        if (attempt == 19) {
            EXPECT_EQ(at(shot.get(), 180, 58), rgba(style.slot));
            EXPECT_EQ(at(shot.get(), 290, 170), rgba(style.hovered));
            EXPECT_EQ(at(shot.get(), 180, 140), rgba(style.panel));
            EXPECT_EQ(at(shot.get(), 160, 180), rgba(style.cancel));
            EXPECT_EQ(at(shot.get(), 58, 180), rgba(style.panel));
        }
    }
    fs::remove(shot_path);
    EXPECT_TRUE(matched);
}

// On the scale-2 output the screen shows the ring as painted at scale 2, pixel for pixel: a ring
// painted at scale 1 and enlarged by sway has the same colours in the middle of its shapes but
// not along their edges.
TEST_F(RingOnSway, ShowsTheRingPaintedAtTheOutputsScale) {
    ring_.start();
    const auto style = opaque_style(orvel_core::Animation::None);
    const auto ring = orvel_core::default_ring();
    const auto shown = ring_.open({1920, 360}, style, ring);
    ASSERT_TRUE(shown) << sway_->log();
    ASSERT_EQ(*shown, (ring_event::Shown{1740, 180, 360}));
    const auto painted = orvel_testing::paint_ring(ring, style, 360, 2);
    const fs::path shot_path = fs::temp_directory_path() / fmt::format("orvel-ring-scale-{}.png", ::getpid());
    std::size_t differing = 0;
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
        ASSERT_EQ(std::system(fmt::format("grim -o HEADLESS-2 {}", shot_path.string()).c_str()), 0);
        orveld::ring::paint::Surface shot(cairo_image_surface_create_from_png(shot_path.c_str()));
        ASSERT_EQ(cairo_surface_status(shot.get()), CAIRO_STATUS_SUCCESS);
        ASSERT_EQ(cairo_image_surface_get_width(shot.get()), 2560);
        const auto* data = cairo_image_surface_get_data(shot.get());
        const int stride = cairo_image_surface_get_stride(shot.get());
        // The square's top-left corner is at output pixel ((1740 - 1280) x 2, 180 x 2).
        differing = orvel_testing::differing_inside(painted, [&](std::uint32_t x, std::uint32_t y) {
            return reinterpret_cast<const std::uint32_t*>(data + (360 + y) * stride)[920 + x];
        });
        if (differing == 0) break;
    }
    fs::remove(shot_path);
    EXPECT_EQ(differing, 0u);
}

// The seat has no pointer until the virtual pointer exists: the thread asks for the pointer
// only when the capability comes. The growing animation must not attach before configure.
TEST_F(RingOnSway, HoverAndPickThroughRealPointerEvents) {
    ring_.start();
    const auto shown = ring_.open({640, 360}, opaque_style(orvel_core::Animation::Grow), two_slots());
    ASSERT_TRUE(shown) << sway_->log();
    EXPECT_EQ(*shown, (ring_event::Shown{460, 180, 360}));
    VirtualPointer pointer(sway_->socket(), kLayoutWidth, kLayoutHeight);
    ASSERT_TRUE(pointer.ok());

    ASSERT_TRUE(hover(pointer, 460 + 302, 180 + 180, 2));
    pointer.move(460 + 180 + 86, 180 + 180 - 86);  // slot 1's place: not configured
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Hover{kNoSlot}));
    pointer.move(460 + 180, 180 + 58);
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Hover{0}));
    pointer.move(460 + 180, 180 + 62);  // within the same slot: nothing
    pointer.click(BTN_RIGHT);           // other buttons do nothing
    pointer.click();
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Pick{0}));
    pointer.move(460 + 302, 180 + 180);
    EXPECT_FALSE(ring_.next(300ms)) << "the ring closed itself on the pick";

    // The thread goes on: a ring opens again.
    EXPECT_TRUE(ring_.open({640, 360}, opaque_style(orvel_core::Animation::Fade), two_slots()));
}

TEST_F(RingOnSway, AClickOnTheCentreDismisses) {
    ring_.start();
    VirtualPointer pointer(sway_->socket(), kLayoutWidth, kLayoutHeight);
    ASSERT_TRUE(pointer.ok());
    const auto shown = ring_.open({1920, 360}, opaque_style(orvel_core::Animation::Fade), two_slots());
    ASSERT_TRUE(shown) << sway_->log();
    ASSERT_TRUE(hover(pointer, shown->x + 180, shown->y + 58, 0));
    pointer.move(shown->x + 180, shown->y + 180);
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Hover{kNoSlot}));
    pointer.click();
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Dismiss{}));
}

TEST_F(RingOnSway, DismissesItselfAtItsTimeOutAndCloseSendsNothing) {
    ring_.start({.timeout = 300ms});
    const auto opened = Clock::now();
    ASSERT_TRUE(ring_.open({640, 360}, opaque_style(orvel_core::Animation::Grow), two_slots())) << sway_->log();
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Dismiss{}));
    EXPECT_GE(Clock::now() - opened, 300ms);

    ASSERT_TRUE(ring_.open({640, 360}, opaque_style(orvel_core::Animation::None), two_slots()));
    ring_.send(ring::Close{});
    EXPECT_FALSE(ring_.next(600ms)) << "a closed ring neither times out nor answers the close";
}

TEST_F(RingOnSway, ACompositorThatGoesAwayEndsTheThread) {
    orvel_log::Capture log;
    ring_.start();
    ASSERT_TRUE(ring_.open({640, 360}, opaque_style(orvel_core::Animation::None), two_slots())) << sway_->log();
    sway_.reset();
    const auto until = Clock::now() + 10s;
    while (ring_.events().pop_until(until)) {
    }
    EXPECT_TRUE(ring_.events().closed()) << "the event channel closes with the thread";
    ring_.join();
    EXPECT_EQ(log.with_message("the ring's event loop stopped").size(), 1u);
}

constexpr const char* kNoLayerShell = "the compositor advertises no layer shell; the ring cannot be placed";
constexpr const char* kNoAnswer = "the compositor did not answer; the ring cannot be placed";

// sway behind a proxy that holds back what sway sends for a while after the ring thread
// connects: the thread takes its first requests before it has heard of any global.
class RingBehindASlowCompositor : public RingOnSway {
protected:
    bool start(ring::client::Options options, std::chrono::milliseconds hold) {
        proxy_ = orvel_testing::HoldingProxy::start(sway_->socket(), hold, error_);
        if (!proxy_) return false;
        behind_.emplace("WAYLAND_DISPLAY", proxy_->socket().c_str());
        ring_.start(options);
        return true;
    }
    // Starts the thread anew behind a proxy that holds sway's answers and sends `requests`
    // meanwhile: an opening at each cursor, a close for each empty one. The hold counts from the
    // thread's connection, which comes after `started`: requests all sent within the hold were
    // all taken before the answers. A loaded machine gets a longer hold. The hold, or nothing.
    std::optional<std::chrono::milliseconds> send_held(const std::vector<std::optional<GlobalCursor>>& requests) {
        for (auto hold = 1500ms; hold <= 48s; hold *= 2) {
            ring_.stop();
            proxy_.reset();
            const auto started = Clock::now();
            if (!start({.globals_wait = 1h}, hold)) return std::nullopt;
            for (const auto& cursor : requests) {
                if (cursor) ring_.send_open(*cursor, opaque_style(), two_slots());
                else ring_.send(ring::Close{});
            }
            if (Clock::now() - started < hold) return hold;
        }
        error_ = "the requests never went out within the hold";
        return std::nullopt;
    }

    void TearDown() override { ring_.stop(); }  // before the proxy goes

    std::string error_;
    std::unique_ptr<orvel_testing::HoldingProxy> proxy_;
    std::optional<orvel_testing::ScopedEnv> behind_;
};

// An opening taken before the globals waits for them and for the outputs' places, then opens
// on its output: it is not turned away.
TEST_F(RingBehindASlowCompositor, AnOpeningTakenBeforeTheGlobalsOpensOnceTheyCome) {
    orvel_log::Capture log;
    // The wait's limit is far beyond the hold: a loaded machine may be slow to answer.
    ASSERT_TRUE(start({.globals_wait = 60s}, 1500ms)) << error_;
    ring_.send_open({1920, 360}, opaque_style(orvel_core::Animation::None), two_slots());
    EXPECT_EQ(ring_.next(30s), RingEvent(ring_event::Shown{1740, 180, 360})) << sway_->log();
    EXPECT_TRUE(log.with_message(kNoLayerShell).empty());
    EXPECT_TRUE(log.with_message(kNoAnswer).empty());
}

// Requests taken before the answers keep their meaning in order: the daemon, having sent a
// close last, must not then hear of a ring shown. A later opening tells what came of them: only
// the ring they leave open is reported before the later one.
TEST_F(RingBehindASlowCompositor, RequestsTakenBeforeTheAnswersKeepTheirMeaningInOrder) {
    const GlobalCursor first{640, 360}, second{1920, 360};
    struct Case {
        const char* requests;
        std::vector<std::optional<GlobalCursor>> held;  // an opening at each cursor, a close for each empty one
        std::optional<ring_event::Shown> shown;
    };
    const Case cases[] = {
        {"an open, then a close", {first, std::nullopt}, std::nullopt},
        {"a close, then an open", {std::nullopt, first}, ring_event::Shown{460, 180, 360}},
        {"two opens", {first, second}, ring_event::Shown{1740, 180, 360}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requests);
        const auto hold = send_held(c.held);
        ASSERT_TRUE(hold) << error_;
        if (c.shown)
            EXPECT_EQ(ring_.next(30s), RingEvent(*c.shown)) << sway_->log();
        else
            // Room for the answers, so the later opening most likely comes on its own; taken
            // with the held requests it must still be the only ring shown.
            std::this_thread::sleep_for(*hold);
        ring_.send_open({10, 10}, opaque_style(), two_slots());
        EXPECT_EQ(ring_.next(30s), RingEvent(ring_event::Shown{0, 0, 360}));
    }
}

// A compositor that never answers holds an opening only up to the wait's limit.
TEST_F(RingBehindASlowCompositor, AnOpeningIsHandledWithWhatCameOnceTheWaitRunsOut) {
    orvel_log::Capture log;
    ASSERT_TRUE(start({.globals_wait = 300ms}, 24h)) << error_;
    ring_.send_open({640, 360}, opaque_style(), two_slots());
    EXPECT_EQ(ring_.next(30s), RingEvent(ring_event::Dismiss{}));
    EXPECT_EQ(log.with_message(kNoAnswer).size(), 1u);
    EXPECT_TRUE(log.with_message(kNoLayerShell).empty()) << "sway has a layer shell; it only did not answer";
}

TEST_F(RingBehindASlowCompositor, ClosingTheRequestsEndsTheThreadWhileItWaitsForTheGlobals) {
    orvel_log::Capture log;
    ASSERT_TRUE(start({.globals_wait = 1h}, 24h)) << error_;
    ring_.send_open({640, 360}, opaque_style(), two_slots());
    ring_.close_requests();
    // The event channel closes with the thread.
    const auto until = Clock::now() + 30s;
    while (ring_.events().pop_until(until)) {
    }
    const bool ended = ring_.events().closed();
    proxy_.reset();  // a thread still waiting ends on the lost connection, not in an hour
    EXPECT_TRUE(ended) << "the thread went on waiting for the globals";
    ring_.join();
    EXPECT_TRUE(log.with_message("the ring's event loop stopped").empty());
}

}  // namespace
