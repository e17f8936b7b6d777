// g++ 12 sees the moved-from request of the ring queue as uninitialised; it is not.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;

// Panel taps show the ring, whose only slot, the top one, sends ctrl+c. There is no back binding
// for marks, as these tests read the ring thread's queues themselves instead of waiting on the
// virtual device.
constexpr const char* kRingConfig =
    "[bindings.haptic_panel]\ntap = { action = \"show_actions_ring\" }\n"
    "[ring.top]\naction = \"shortcut\"\nkey = \"c\"\nctrl = true\n";

// The waveforms the simulated mouse has played, in order, read through its state accessor.
std::vector<std::uint8_t> waveforms(Mouse& mouse) {
    return mouse.state([](auto& s) { return s.waveforms_played; });
}

// The ring handle driven by real presses on the simulated mouse, with the pointer source and
// the click watchers stood in by the test and the ring thread's queues held by it.
class RingHandleTest : public ::testing::Test {
protected:
    // Must run before any tap. The default pointer is {100, 200}; std::nullopt gives a pointer
    // source that reports no position. Each query counts in located_. Each click watcher counts in
    // watching_ until the daemon drops it: the returned pointer holds null, and only its deleter
    // runs.
    void start(std::optional<GlobalCursor> pointer = GlobalCursor{100, 200}) {
        daemon_.set_locate([this, pointer] {
            ++located_;
            return pointer;
        });
        Options options = daemon_.options();
        options.watch_clicks = [this](ClickSender sender) -> std::shared_ptr<void> {
            watched(std::move(sender));
            ++watching_;
            return std::shared_ptr<void>(nullptr, [this](void*) { --watching_; });
        };
        mouse_ = &daemon_.plug();
        daemon_.start(std::move(options));
        ASSERT_TRUE(daemon_.wait_for("listening"));
    }
    // A press and then a release in one batch: one tap.
    void tap_panel() { daemon_.send(*mouse_, {held({Control::HapticPanel}), held({})}); }
    // Waits up to five seconds for the daemon's next request to the ring thread; nullopt when none
    // comes.
    std::optional<ring::Request> next_request() {
        return daemon_.ring_requests().pop_until(std::chrono::steady_clock::now() + 5s);
    }

    // A click from the watchers the daemon started last.
    void click() {
        // The sender is only there once the daemon has opened a ring, so the test waits for it.
        // Each opening replaces it, so the click goes to the latest watcher.
        ASSERT_TRUE(DaemonHarness::wait_until([&] {
            std::lock_guard lock(clicks_mutex_);
            return clicks_.has_value();
        }));
        std::lock_guard lock(clicks_mutex_);
        clicks_->send(ClickElsewhere{});
    }
    void watched(ClickSender sender) {
        std::lock_guard lock(clicks_mutex_);
        clicks_.emplace(std::move(sender));
    }

    // Atomic, as the daemon's thread runs the locate and watcher callbacks.
    std::atomic<int> located_ = 0;
    std::atomic<int> watching_ = 0;
    std::mutex clicks_mutex_;
    std::optional<ClickSender> clicks_;
    Mouse* mouse_ = nullptr;
    DaemonHarness daemon_{kRingConfig};  // last: its thread ends before the members above go
};

// No Shown event is sent, so the second tap closes a ring the ring thread never reported placed.
TEST_F(RingHandleTest, OpensAtThePointerThenASecondPressClosesEvenBeforeItIsShown) {
    start();
    tap_panel();
    auto open = next_request();
    ASSERT_TRUE(open && std::holds_alternative<ring::Open>(*open));
    const auto& request = std::get<ring::Open>(*open);
    EXPECT_EQ(request.cursor, (GlobalCursor{100, 200}));
    // With no ring_size in the config the opening asks for 360; the reload test sets 480.
    EXPECT_EQ(request.size, 360);
    EXPECT_EQ(request.ring->size(), 1u);
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 1; }));
    tap_panel();
    auto close = next_request();
    ASSERT_TRUE(close && std::holds_alternative<ring::Close>(*close));
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }));
}

TEST_F(RingHandleTest, HoverTicksAndAPickPlaysAndRunsTheSlotsAction) {
    start();
    tap_panel();
    ASSERT_TRUE(next_request());
    // The test speaks for the ring thread. By the click test, Shown{50, 150, 360} places a 360
    // square with its top-left corner at (50, 150).
    daemon_.ring_events().send(ring_event::Shown{50, 150, 360});
    // Hovering on no slot plays nothing and hovering on slot 0 plays 4, so the expected list holds
    // one 4. The pick then plays 1 and runs ctrl+c as four key events: ctrl down, c down, c up,
    // ctrl up.
    daemon_.ring_events().send(ring_event::Hover{kNoSlot});
    daemon_.ring_events().send(ring_event::Hover{0});
    daemon_.ring_events().send(ring_event::Pick{0});
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return daemon_.recorded().keys().size() == 4; }));
    EXPECT_EQ(waveforms(*mouse_), (std::vector<std::uint8_t>{4, 1}));
    // The pick closes the ring, which drops its watcher.
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return watching_ == 0; }));
    // Closed by the pick: the next press opens again.
    tap_panel();
    auto again = next_request();
    ASSERT_TRUE(again && std::holds_alternative<ring::Open>(*again));
}

TEST_F(RingHandleTest, AClickOnTheSquaresLeftEdgeIsInsideAndOnItsRightEdgeOutside) {
    // Shared so that the test can move the pointer after the daemon holds its copy of the locate
    // callback.
    auto pointer = std::make_shared<GlobalCursor>(GlobalCursor{100, 200});
    daemon_.set_locate([pointer] { return std::optional<GlobalCursor>(*pointer); });
    Options options = daemon_.options();
    // No watcher is counted here: the daemon gets null back.
    options.watch_clicks = [this](ClickSender sender) -> std::shared_ptr<void> {
        watched(std::move(sender));
        return nullptr;
    };
    mouse_ = &daemon_.plug();
    daemon_.start(std::move(options));
    ASSERT_TRUE(daemon_.wait_for("listening"));
    tap_panel();
    ASSERT_TRUE(next_request());
    // The first query, made for the opening.
    ASSERT_TRUE(daemon_.wait_for("located the pointer", 1));
    daemon_.ring_events().send(ring_event::Shown{50, 150, 360});
    daemon_.ring_events().send(ring_event::Hover{0});  // behind Shown in the same queue
    // Events are handled in order, so the hover's tick shows that Shown was taken and the square
    // is known before any click.
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return waveforms(*mouse_).size() == 1; }));
    *pointer = GlobalCursor{50, 150};
    click();
    ASSERT_TRUE(daemon_.wait_for("located the pointer", 2));
    *pointer = GlobalCursor{410, 200};
    click();
    ASSERT_TRUE(daemon_.wait_for("clicked outside the Actions Ring; closing it"));
    // One query for the opening and one for each of the two clicks.
    EXPECT_EQ(daemon_.log().with_message("located the pointer").size(), 3u);
    auto close = next_request();
    ASSERT_TRUE(close && std::holds_alternative<ring::Close>(*close));
}

// The daemon applies the new file once the harness's hangup is raised. The next opening then
// carries size 480, only the left slot, and the panel colour #102030 as 0x10, 0x20, 0x30 with an
// alpha of 255.
TEST_F(RingHandleTest, AReloadReplacesTheRingItsStyleAndSizeForTheNextOpening) {
    start();
    daemon_.write_config(
        "ring_size = 480\n[bindings.haptic_panel]\ntap = { action = \"show_actions_ring\" }\n"
        "[ring.left]\naction = \"paste\"\n[ring_style]\npanel = \"#102030\"\n");
    daemon_.hangup().raise();
    ASSERT_TRUE(daemon_.wait_for("configuration changed; applying it"));
    tap_panel();
    auto open = next_request();
    ASSERT_TRUE(open && std::holds_alternative<ring::Open>(*open));
    const auto& request = std::get<ring::Open>(*open);
    EXPECT_EQ(request.size, 480);
    ASSERT_EQ(request.ring->size(), 1u);
    EXPECT_EQ(request.ring->begin()->first, orvel_core::Slot::Left);
    EXPECT_EQ(request.style->panel, (orvel_core::Colour{0x10, 0x20, 0x30, 255}));
}

TEST_F(RingHandleTest, WithoutAPositionTheRingIsNotOpened) {
    start(std::nullopt);
    tap_panel();
    ASSERT_TRUE(daemon_.wait_for("KWin did not report the pointer; not opening the ring"));
    // Once the warning is logged, nothing is queued for the ring thread; try_pop does not wait.
    EXPECT_FALSE(daemon_.ring_requests().try_pop());
}

TEST(RingHandle, AnEmptyRingWarnsAfterThePointerQueryAndNoSourceWarnsAtOnce) {
    {
        // An empty [ring] table: the pointer is still queried once, and the emptiness warning only
        // follows that query.
        DaemonHarness daemon("[bindings.haptic_panel]\ntap = { action = \"show_actions_ring\" }\n[ring]\n");
        int located = 0;
        daemon.set_locate([&] {
            ++located;
            return std::optional<GlobalCursor>(GlobalCursor{1, 1});
        });
        Mouse& mouse = daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        daemon.send(mouse, {held({Control::HapticPanel}), held({})});
        ASSERT_TRUE(daemon.wait_for("the Actions Ring is empty; nothing to show"));
        EXPECT_EQ(located, 1);
    }
    {
        // No set_locate, so there is no pointer source and the warning comes without any query.
        DaemonHarness daemon(kRingConfig);
        Mouse& mouse = daemon.plug();
        daemon.start();
        ASSERT_TRUE(daemon.wait_for("listening"));
        daemon.send(mouse, {held({Control::HapticPanel}), held({})});
        ASSERT_TRUE(daemon.wait_for("no pointer source; the Actions Ring cannot be placed"));
    }
}

}  // namespace
}  // namespace orveld::testing
