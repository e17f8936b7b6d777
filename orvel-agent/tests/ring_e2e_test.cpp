// The Actions Ring end to end: the daemon's own task and the real ring thread on a headless
// sway, a virtual pointer on its seat, and the simulated mouse. The pointer source reports where
// the test put the virtual pointer; clicks elsewhere come from the test, as there is no evdev here.

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <cairo.h>

#include "orvel_testing/headless_sway.h"
#include "orvel_testing/virtual_pointer.h"
#include "ring/paint.h"
#include "ring_daemon_test.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;
class RingEndToEnd : public RingDaemonTest {
protected:
    DaemonHarness& daemon() override { return daemon_; }
    const Recorded& recorded() const override { return daemon_.recorded(); }

    void SetUp() override {
        if (!orvel_testing::sway_installed()) GTEST_SKIP() << "sway is not installed";
        std::string error;
        sway_ = orvel_testing::HeadlessSway::start("", error);
        ASSERT_TRUE(sway_) << error;
        display_.emplace("WAYLAND_DISPLAY", sway_->socket().c_str());
        pointer_ = std::make_unique<orvel_testing::VirtualPointer>(sway_->socket(), 1280, 720);
        ASSERT_TRUE(pointer_->ok());
        const auto empty = pixel(370, 270);
        ASSERT_TRUE(empty) << "no screenshot";
        background_ = *empty;

        daemon_.set_locate([this] {
            std::lock_guard lock(mutex_);
            return std::optional<GlobalCursor>(at_);
        });
        Options options = daemon_.options();
        watch_clicks(options);
        mouse_ = &daemon_.plug();
        daemon_.start_with_ring(std::move(options));
        ASSERT_TRUE(daemon_.wait_for("listening"));
    }

    // Moves the virtual pointer; the pointer source reports it from now on.
    void point(double x, double y) {
        {
            std::lock_guard lock(mutex_);
            at_ = {x, y};
        }
        pointer_->move(x, y);
    }
    // Taps the panel with the pointer at (x, y) until the daemon opens the ring. A tap may close
    // instead: the ring thread's report that a ring was placed can come after that ring was
    // closed, and the daemon then takes it as up.
    void open_at(double x, double y) {
        point(x, y);
        refused_ = refusals();
        for (int tap = 0; tap < 2; ++tap) {
            const int opened = opened_;
            send({held({Control::HapticPanel}), held({})});
            if (opened_ > opened) return;
        }
        FAIL() << "two taps did not open the ring:\n" << daemon_.dump();
    }

    // Moves onto the top slot of the ring opened at (x, y) and waits for the hover's waveform.
    // The surface may be mapped after the pointer got there, so the pointer is nudged until the
    // ring sees it; an opening the ring thread turned away is tried again.
    bool hover_top(double x, double y) {
        const auto before = waveforms().size();
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (int nudge = 0; std::chrono::steady_clock::now() < until; nudge ^= 1) {
            point(x + nudge, y - kTopSlot);
            if (DaemonHarness::wait_until([&] { return waveforms().size() > before; }, 100ms)) return true;
            if (refusals() > refused_) {
                if (!DaemonHarness::wait_until([&] { return watching_ == 0; })) return false;
                open_at(x, y);
            }
        }
        return false;
    }

    // Openings the ring thread turned away before it had bound the compositor's globals and
    // heard the outputs' places.
    std::size_t refusals() {
        return daemon_.log().with_message("the compositor advertises no layer shell; the ring cannot be placed").size() +
               daemon_.log().with_message("the compositor did not answer; the ring cannot be placed").size() +
               daemon_.log().with_message("no display holds the pointer; not opening the ring").size();
    }

    // Whether a ring centred on (x, y) shows: a spot of it up and left of (x, y), where a
    // cursor at (x, y) does not reach, is not the empty background.
    bool on_screen(double x, double y) {
        const auto shot = pixel(x - 30, y - 30);
        return shot && *shot != background_;
    }
    std::optional<std::uint32_t> pixel(double x, double y) {
        const auto path = std::filesystem::temp_directory_path() / fmt::format("orvel-e2e-{}.png", ::getpid());
        if (std::system(fmt::format("grim -o HEADLESS-1 {}", path.string()).c_str()) != 0) return std::nullopt;
        ring::paint::Surface shot(cairo_image_surface_create_from_png(path.c_str()));
        std::filesystem::remove(path);
        if (cairo_surface_status(shot.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
        const auto* row = cairo_image_surface_get_data(shot.get()) +
                          static_cast<int>(y) * cairo_image_surface_get_stride(shot.get());
        return reinterpret_cast<const std::uint32_t*>(row)[static_cast<int>(x)];
    }

    std::unique_ptr<orvel_testing::HeadlessSway> sway_;
    std::optional<orvel_testing::ScopedEnv> display_;
    std::unique_ptr<orvel_testing::VirtualPointer> pointer_;
    std::uint32_t background_ = 0;
    std::size_t refused_ = 0;
    GlobalCursor at_{640, 360};
    DaemonHarness daemon_{kRingConfig};  // last: the daemon and the ring thread end before the rest
};

// The top slot answers 122 above the reported pointer: the ring is centred on it.
TEST_F(RingEndToEnd, HoverTicksAPickTicksAndRunsTheSlotAndAClickElsewhereCloses) {
    open_at(640, 360);
    ASSERT_TRUE(hover_top(640, 360)) << daemon_.dump() << sway_->log();
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4}));

    pointer_->click();
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return keys_but_marks().size() == 4; }));
    EXPECT_EQ(keys_but_marks(),
              (std::vector<Key>{{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_LEFTCTRL, 0}}));
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4, 1}));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }));

    // Elsewhere on the output: the hover's tick also says the daemon has heard the ring placed.
    open_at(400, 300);
    ASSERT_TRUE(hover_top(400, 300));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return on_screen(400, 300); }));
    point(1000, 600);
    click_elsewhere();
    ASSERT_TRUE(daemon_.wait_for("clicked outside the Actions Ring; closing it"));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return !on_screen(400, 300); })) << "the ring stayed up";
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4, 1, 4}));
}

TEST_F(RingEndToEnd, ASecondShowWhileOpeningClosesTheRing) {
    open_at(640, 360);
    ASSERT_TRUE(hover_top(640, 360)) << daemon_.dump() << sway_->log();
    pointer_->click();  // picked: closed, and the ring thread is known to place rings
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return waveforms().size() == 2 && watching_ == 0; }));

    point(400, 300);
    const int opened = opened_;
    const auto located = daemon_.log().with_message("located the pointer").size();
    send({held({Control::HapticPanel}), held({}), held({Control::HapticPanel}), held({})});
    EXPECT_EQ(opened_, opened + 1) << "the second tap must close, not open again";
    EXPECT_EQ(daemon_.log().with_message("located the pointer").size(), located + 1);
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return !on_screen(400, 300); })) << "the ring stayed up";
    // Closed for the daemon too: the next taps open it there again.
    open_at(400, 300);
    EXPECT_TRUE(hover_top(400, 300));
}

}  // namespace
}  // namespace orveld::testing
