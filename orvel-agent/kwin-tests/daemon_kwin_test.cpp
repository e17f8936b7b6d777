// The whole daemon on a headless KWin: its own task with the keymap read from KWin, the real
// pointer source running its script in KWin, the real ring thread on KWin's layer shell, fake
// input moving and clicking KWin's pointer, and the simulated mouse pressing its controls.
// Clicks elsewhere come from the test, as there is no evdev here.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include "orvel_testing/fake_input.h"
#include "orvel_testing/headless_kwin.h"
#include "orveld/ring/cursor.h"
#include "ring_daemon_test.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;
class DaemonOnKwin : public RingDaemonTest {
protected:
    DaemonHarness& daemon() override { return *daemon_; }
    const Recorded& recorded() const override { return *recorded_; }

    void SetUp() override {
        std::string error;
        kwin_ = orvel_testing::HeadlessKwin::start({}, error);
        ASSERT_TRUE(kwin_) << error;
        display_.emplace("WAYLAND_DISPLAY", kwin_->socket().c_str());
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", kwin_->bus_address().c_str());
        state_.emplace("XDG_STATE_HOME", (kwin_->scratch() + "/state").c_str());
        input_.emplace(kwin_->socket());
        ASSERT_TRUE(input_->ok());

        daemon_.emplace(kRingConfig);
        // Generous for a loaded machine; the first report ends the wait anyway.
        auto source = ring::cursor::KwinCursor::create({.wait = 3s});
        ASSERT_TRUE(source) << kwin_->log();
        auto shared = std::make_shared<ring::cursor::KwinCursor>(std::move(*source));
        daemon_->set_locate([shared] { return shared->locate(); });
        Options options = daemon_->options();
        options.virtual_input = [recorded = recorded_](int abandon) -> Result<orvel_inject::VirtualInput> {
            auto keymap = orvel_inject::Keymap::read(abandon);
            if (!keymap) return std::unexpected(Error("no keymap from KWin"));
            return orvel_inject::VirtualInput(std::move(*keymap), std::make_unique<RecordingWriter>(recorded));
        };
        watch_clicks(options);
        mouse_ = &daemon_->plug();
        daemon_->start_with_ring(std::move(options));
        // KWin answers the keymap request in its own time on a loaded machine.
        ASSERT_TRUE(daemon_->wait_for("listening", 1, 30s));
    }
    void TearDown() override { daemon_.reset(); }  // the daemon and the ring thread end before KWin

    // Puts KWin's pointer at (x, y) and taps the panel until the ring is on the screen. A tap
    // may close instead: the ring thread's report that a ring was placed can come after that
    // ring was closed, and the daemon then takes it as up. An opening the ring thread turns
    // away fails the test.
    void open_at(double x, double y) {
        const auto refused = [&] {
            return !daemon_->log().with_message("the compositor advertises no layer shell; the ring cannot be placed").empty() ||
                   !daemon_->log().with_message("the compositor did not answer; the ring cannot be placed").empty();
        };
        input_->move(x, y);
        for (int tap = 0; tap < 3; ++tap) {
            const int opened = opened_;
            send({held({Control::HapticPanel}), held({})});
            if (opened_ == opened) continue;
            // The ring thread may hold the opening until KWin's globals reach it.
            const bool shown = DaemonHarness::wait_until([&] { return refused() || on_screen(x, y); }, 30s);
            ASSERT_FALSE(refused()) << "the ring thread turned the opening away:\n" << daemon_->dump();
            ASSERT_TRUE(shown) << "the ring is not on the screen:\n" << daemon_->dump();
            return;
        }
        FAIL() << "three taps did not open the ring:\n" << daemon_->dump();
    }

    // Moves onto the top slot of a ring centred on (x, y) and waits for the hover's waveform.
    // The surface may be mapped after the pointer got there, so the pointer is nudged until
    // the ring sees it.
    bool hover_top(double x, double y) {
        const auto before = waveforms().size();
        const auto until = std::chrono::steady_clock::now() + 10s;
        for (int nudge = 0; std::chrono::steady_clock::now() < until; nudge ^= 1) {
            input_->move(x + nudge, y - kTopSlot);
            if (DaemonHarness::wait_until([&] { return waveforms().size() > before; }, 100ms)) return true;
        }
        return false;
    }

    // Whether KWin shows a ring centred on (x, y): the spot 30 up and left of the centre is
    // the panel, not KWin's black background.
    bool on_screen(double x, double y) {
        std::string error;
        const auto shot = kwin_->screenshot("Virtual-0", error);
        EXPECT_TRUE(shot) << error;
        return shot && shot->at(static_cast<std::uint32_t>(x - 30), static_cast<std::uint32_t>(y - 30)) != 0xff000000;
    }

    std::unique_ptr<orvel_testing::HeadlessKwin> kwin_;
    std::optional<orvel_testing::ScopedEnv> display_;
    std::optional<orvel_testing::ScopedEnv> address_;
    std::optional<orvel_testing::ScopedEnv> state_;
    std::optional<orvel_testing::FakeInput> input_;
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    std::optional<DaemonHarness> daemon_;
};

// The ring opens where KWin says the pointer is: its top slot answers 122 above it. The
// picked slot types ctrl+c with the codes of KWin's own keymap.
TEST_F(DaemonOnKwin, APressOpensTheRingAtKwinsPointerAndAPickTypesInKwinsLayout) {
    ASSERT_EQ(daemon_->log().with_message("read the compositor's keymap").size(), 1u);
    ASSERT_NO_FATAL_FAILURE(open_at(400, 300));
    ASSERT_TRUE(hover_top(400, 300)) << daemon_->dump() << kwin_->log();
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4}));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return on_screen(400, 300); }, 10s));

    input_->click();
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return keys_but_marks().size() == 4; }, 10s));
    EXPECT_EQ(keys_but_marks(), (std::vector<Key>{{KEY_LEFTCTRL, 1}, {KEY_C, 1}, {KEY_C, 0}, {KEY_LEFTCTRL, 0}}));
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4, 1}));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }, 10s));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return !on_screen(400, 300); }, 10s)) << "the ring stayed up";
}

// A click elsewhere asks KWin where the pointer is now: outside the ring, which closes.
TEST_F(DaemonOnKwin, AClickWhereKwinSaysIsOutsideClosesTheRing) {
    ASSERT_NO_FATAL_FAILURE(open_at(900, 450));
    ASSERT_TRUE(hover_top(900, 450)) << daemon_->dump() << kwin_->log();  // the daemon knows it is up
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return on_screen(900, 450); }, 10s));
    input_->move(100, 100);
    click_elsewhere();
    ASSERT_TRUE(daemon_->wait_for("clicked outside the Actions Ring; closing it", 1, 10s));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }, 10s));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return !on_screen(900, 450); }, 10s)) << "the ring stayed up";
}

}  // namespace
}  // namespace orveld::testing
