// The ring thread against a real headless KWin: placement on one output and on a second one
// at scale 2, hover, pick and dismissal through KWin's fake input, and KWin's own screenshots.
// KWin sends a layer surface one configure (sway sends more), so the first frame must come
// from that one.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "orvel_testing/fake_input.h"
#include "orvel_testing/headless_kwin.h"
#include "orvel_testing/scoped_env.h"
#include "ring/client_impl.h"
#include "ring_thread.h"

namespace {

namespace fs = std::filesystem;
using namespace orveld;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvel_testing::FakeInput;
using orvel_testing::HeadlessKwin;
using orvel_testing::KwinSetup;
using orvel_testing::KwinShot;
using orvel_testing::opaque_style;
using orvel_testing::two_slots;

constexpr std::uint32_t kBackground = 0xff000000;  // KWin without a wallpaper

std::uint32_t argb(orvel_core::Colour c) {
    return 0xff000000u | std::uint32_t(c.red) << 16 | std::uint32_t(c.green) << 8 | c.blue;
}

// The smallest rectangle of a screenshot that holds every pixel other than the background,
// in the output's logical points.
struct Box {
    double left, top, right, bottom;
    double centre_x() const { return (left + right) / 2; }
    double centre_y() const { return (top + bottom) / 2; }
};
std::optional<Box> painted(const KwinShot& shot, int scale) {
    std::optional<Box> box;
    for (std::uint32_t y = 0; y < shot.height; ++y)
        for (std::uint32_t x = 0; x < shot.width; ++x) {
            if (shot.at(x, y) == kBackground) continue;
            const double l = double(x) / scale, t = double(y) / scale, r = double(x + 1) / scale,
                         b = double(y + 1) / scale;
            if (!box) box = Box{l, t, r, b};
            box->left = std::min(box->left, l);
            box->top = std::min(box->top, t);
            box->right = std::max(box->right, r);
            box->bottom = std::max(box->bottom, b);
        }
    return box;
}

class RingOnKwin : public ::testing::Test {
protected:
    void start_kwin(const KwinSetup& setup) {
        std::string error;
        kwin_ = HeadlessKwin::start(setup, error);
        ASSERT_TRUE(kwin_) << error;
        display_.emplace("WAYLAND_DISPLAY", kwin_->socket().c_str());
        input_.emplace(kwin_->socket());
        ASSERT_TRUE(input_->ok()) << "KWin offers no fake input";
    }

    // Moves onto a spot and waits for the Hover it must cause. The surface may not be mapped
    // yet when the pointer first arrives, so the pointer is nudged off and back until it is.
    // A ring that opened under the pointer may first report the slot it was on (`under`), when
    // KWin's enter comes before the move.
    bool hover(double x, double y, std::uint8_t slot, std::optional<std::uint8_t> under = std::nullopt) {
        const auto until = Clock::now() + 10s;
        for (int nudge = 0; Clock::now() < until; nudge ^= 1) {
            input_->move(x + nudge, y);
            if (auto event = ring_.next(100ms)) {
                if (under && *event == RingEvent(ring_event::Hover{*under})) {
                    under.reset();
                    continue;
                }
                EXPECT_EQ(*event, RingEvent(ring_event::Hover{slot}));
                return true;
            }
        }
        return false;
    }

    // Screenshots of `output` until `done` holds for one (KWin shows a committed frame at its
    // next repaint), or the time is up; the last screenshot.
    template <class Done>
    std::optional<KwinShot> shoot_until(const std::string& output, Done&& done, std::chrono::seconds limit = 10s) {
        std::optional<KwinShot> shot;
        for (const auto until = Clock::now() + limit; Clock::now() < until;) {
            std::string error;
            shot = kwin_->screenshot(output, error);
            if (!shot) {
                ADD_FAILURE() << error;
                return std::nullopt;
            }
            if (done(*shot)) break;
        }
        return shot;
    }

    std::unique_ptr<HeadlessKwin> kwin_;
    std::optional<orvel_testing::ScopedEnv> display_;
    std::optional<FakeInput> input_;
    orvel_testing::RingThread ring_;  // ended first, while the compositor is still there
};

// The ring's panel is a disc of 0.9 S about the square's centre: where KWin drew it says where
// KWin put the surface.
TEST_F(RingOnKwin, PutsTheSurfaceWhereTheShownSquareSaysOnOneOutput) {
    ASSERT_NO_FATAL_FAILURE(start_kwin({}));
    ring_.start();
    input_->move(1279, 719);  // away from every ring below
    struct Case {
        GlobalCursor cursor;
        ring_event::Shown square;
    };
    const Case cases[] = {
        {{10, 10}, {0, 0, 360}},          // slid back inside at the top-left corner
        {{640, 360}, {460, 180, 360}},    // centred
        {{1275, 715}, {920, 360, 360}},   // slid back at the bottom-right corner
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cursor.x);
        const auto shown = ring_.open(c.cursor, opaque_style(orvel_core::Animation::None), two_slots());
        ASSERT_TRUE(shown) << kwin_->log();
        EXPECT_EQ(*shown, c.square);
        const double cx = c.square.x + 180, cy = c.square.y + 180;
        std::optional<Box> box;
        shoot_until("Virtual-0", [&](const KwinShot& shot) {
            box = painted(shot, 1);
            return box && std::abs(box->centre_x() - cx) <= 1 && std::abs(box->centre_y() - cy) <= 1;
        });
        ASSERT_TRUE(box) << "nothing on screen";
        EXPECT_NEAR(box->centre_x(), cx, 1);
        EXPECT_NEAR(box->centre_y(), cy, 1);
        EXPECT_NEAR(box->right - box->left, 324, 2);
        EXPECT_NEAR(box->bottom - box->top, 324, 2);
    }
}

TEST_F(RingOnKwin, PlacesAndPaintsTheRingOnASecondOutputAtScale2) {
    ASSERT_NO_FATAL_FAILURE(start_kwin({.outputs = 2, .scale = 2}));
    ring_.start();
    input_->move(100, 100);
    const auto style = opaque_style(orvel_core::Animation::None);
    const auto shown = ring_.open({1920, 360}, style, two_slots());
    ASSERT_TRUE(shown) << kwin_->log();
    EXPECT_EQ(*shown, (ring_event::Shown{1740, 180, 360}));
    ASSERT_TRUE(hover(1740 + 302, 180 + 180, 2));
    // Nothing of the ring on the first output.
    const auto first = shoot_until("Virtual-0", [](const KwinShot&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_FALSE(painted(*first, 2));

    // The output's physical pixel of ring point (x, y): Virtual-1 starts at 1280, at scale 2.
    const auto at = [&](const KwinShot& shot, double x, double y) {
        return shot.at(static_cast<std::uint32_t>((shown->x - 1280 + x) * 2),
                       static_cast<std::uint32_t>((shown->y + y) * 2));
    };
    const auto matches = [&](const KwinShot& shot) {
        return at(shot, 180, 58) == argb(style.slot) && at(shot, 290, 170) == argb(style.hovered) &&
               at(shot, 180, 140) == argb(style.panel) && at(shot, 160, 180) == argb(style.cancel) &&
               at(shot, 58, 180) == argb(style.panel);  // slot 6 is not configured
    };
    const auto shot = shoot_until("Virtual-1", matches);
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 2560u);
    EXPECT_EQ(at(*shot, 180, 58), argb(style.slot));
    EXPECT_EQ(at(*shot, 290, 170), argb(style.hovered));
    EXPECT_EQ(at(*shot, 180, 140), argb(style.panel));
    EXPECT_EQ(at(*shot, 160, 180), argb(style.cancel));
    EXPECT_EQ(at(*shot, 58, 180), argb(style.panel));
    const auto box = painted(*shot, 2);
    ASSERT_TRUE(box);
    EXPECT_NEAR(1280 + box->centre_x(), 1920, 0.5);
    EXPECT_NEAR(box->centre_y(), 360, 0.5);
}

// On a scale-2 output KWin shows the ring as painted at scale 2, pixel for pixel: a ring painted
// at scale 1 and enlarged by KWin has the same colours in the middle of its shapes but not along
// their edges.
TEST_F(RingOnKwin, ShowsTheRingPaintedAtTheOutputsScale) {
    ASSERT_NO_FATAL_FAILURE(start_kwin({.outputs = 2, .scale = 2}));
    ring_.start();
    input_->move(100, 100);  // away from the ring, on the first output
    const auto style = opaque_style(orvel_core::Animation::None);
    const auto ring = orvel_core::default_ring();
    const auto shown = ring_.open({1920, 360}, style, ring);
    ASSERT_TRUE(shown) << kwin_->log();
    ASSERT_EQ(*shown, (ring_event::Shown{1740, 180, 360}));
    const auto painted = orvel_testing::paint_ring(ring, style, 360, 2);
    // The square's top-left corner is at output pixel ((1740 - 1280) x 2, 180 x 2).
    const auto differing = [&](const KwinShot& shot) {
        return orvel_testing::differing_inside(
            painted, [&](std::uint32_t x, std::uint32_t y) { return shot.at(920 + x, 360 + y); });
    };
    const auto shot = shoot_until("Virtual-1", [&](const KwinShot& s) { return differing(s) == 0; });
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 2560u);
    EXPECT_EQ(differing(*shot), 0u);
}

TEST_F(RingOnKwin, HoversPicksAndDismissesThroughFakeInput) {
    ASSERT_NO_FATAL_FAILURE(start_kwin({}));
    ring_.start();
    const auto shown = ring_.open({640, 360}, opaque_style(orvel_core::Animation::Grow), two_slots());
    ASSERT_TRUE(shown) << kwin_->log();
    EXPECT_EQ(*shown, (ring_event::Shown{460, 180, 360}));

    ASSERT_TRUE(hover(460 + 302, 180 + 180, 2)) << kwin_->log();
    input_->move(460 + 180 + 86, 180 + 180 - 86);  // slot 1's place: not configured
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Hover{kNoSlot}));
    input_->move(460 + 180, 180 + 58);
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Hover{0}));
    input_->move(460 + 180, 180 + 62);  // within the same slot: nothing
    input_->click(BTN_RIGHT);           // other buttons do nothing
    input_->click();
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Pick{0}));
    input_->move(460 + 302, 180 + 180);
    EXPECT_FALSE(ring_.next(300ms)) << "the ring closed itself on the pick";

    // Again, under the pointer left on slot 2, and a click on the centre dismisses.
    ASSERT_TRUE(ring_.open({640, 360}, opaque_style(orvel_core::Animation::Fade), two_slots()));
    ASSERT_TRUE(hover(460 + 180, 180 + 58, 0, 2));
    input_->move(460 + 180, 180 + 180);
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Hover{kNoSlot}));
    input_->click();
    EXPECT_EQ(ring_.next(), RingEvent(ring_event::Dismiss{}));
}

// No pointer comes near and nothing else happens: the one configure must bring a frame, and
// an animated ring must reach its last, full frame on its own.
TEST_F(RingOnKwin, AFrameIsOnScreenAfterTheOnlyConfigure) {
    ASSERT_NO_FATAL_FAILURE(start_kwin({}));
    ring_.start();
    input_->move(1279, 719);
    for (const auto animation : {orvel_core::Animation::None, orvel_core::Animation::Grow, orvel_core::Animation::Fade}) {
        SCOPED_TRACE(static_cast<int>(animation));
        const auto style = opaque_style(animation);
        const auto shown = ring_.open({640, 360}, style, two_slots());
        ASSERT_TRUE(shown) << kwin_->log();
        const auto whole = [&](const KwinShot& shot) {
            return shot.at(460 + 180, 180 + 58) == argb(style.slot) &&
                   shot.at(460 + 160, 180 + 180) == argb(style.cancel) &&
                   shot.at(460 + 180, 180 + 140) == argb(style.panel);
        };
        const auto shot = shoot_until("Virtual-0", whole);
        ASSERT_TRUE(shot);
        EXPECT_TRUE(whole(*shot)) << "no full frame on screen";
        EXPECT_FALSE(ring_.next(0ms)) << "nothing but the frame happened";
        ring_.send(ring::Close{});
        const auto gone = shoot_until("Virtual-0", [](const KwinShot& s) { return !painted(s, 1); });
        ASSERT_TRUE(gone);
        EXPECT_FALSE(painted(*gone, 1)) << "the closed ring stayed on screen";
    }
}

}  // namespace
