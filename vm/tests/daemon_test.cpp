// The whole orveld binary on the real kernel: it reads its layout from a stand-in compositor,
// creates its virtual input device on uinput, finds the mouse behind uhid through the real
// hidraw class, and its chords are read back from the device's event node.
#include <linux/input.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evdev.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/unified_battery.h"
#include "orvel_device/ops.h"
#include "orvel_testing/child_process.h"
#include "orvel_testing/daemon_home.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/silent_socket.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/stand_in_compositor.h"
#include "orvel_testing/uhid_device.h"
#include "orvel_testing/xkb_text.h"

namespace {

using namespace std::chrono_literals;
using orvel_core::Control;
using orvel_testing::Child;
using orvel_testing::DaemonHome;
using orvel_testing::UhidDevice;
using orvel_vm::InputEvent;
using testing::ElementsAre;

// Generous: everything runs under TCG.
constexpr auto kLimit = 30s;
// From a signal to the end: a second or two when quiet, but TCG on a loaded host has taken 19 s;
// below the 90 s that sd-bus alone would wait on a silent bus.
constexpr auto kSignalLimit = 60s;

constexpr const char* kWaiting = "no MX Master 4 found — is it on, and paired? Waiting for it";

// The simulated mouse behind one uhid device: its model stays reachable for its state.
struct UhidMouse {
    std::shared_ptr<orvel_testing::MouseModel> model = std::make_shared<orvel_testing::MouseModel>();
    std::shared_ptr<orvel_testing::Simulator> simulator = std::make_shared<orvel_testing::Simulator>(model);
    std::unique_ptr<UhidDevice> device;

    static std::unique_ptr<UhidMouse> plug() {
        auto mouse = std::make_unique<UhidMouse>();
        auto device = UhidDevice::create(orvel_testing::direct_mouse(), mouse->simulator);
        EXPECT_TRUE(device) << device.error();
        if (!device) return nullptr;
        mouse->device = std::move(*device);
        return mouse;
    }

    bool diverted(Control control) {
        const auto cid = orvel_device::ops::control_id(control);
        return simulator->locked([&] {
            for (const auto& c : model->state().controls)
                if (c.cid == cid) return c.divert;
            return false;
        });
    }

    // Every control, the wheel and the thumb wheel reporting to the host, as without a daemon.
    bool all_native() {
        return simulator->locked([&] {
            const auto& state = model->state();
            return std::ranges::none_of(state.controls, [](const auto& c) { return c.divert; }) &&
                   !state.wheel_mode.divert && !state.thumbwheel_divert;
        });
    }

    // The controls held down now, as the mouse reports them: none releases every one.
    void hold(std::initializer_list<Control> controls) {
        std::vector<std::uint8_t> params;
        for (const auto control : controls) {
            const auto cid = orvel_device::ops::control_id(control);
            params.insert(params.end(), {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid)});
        }
        simulator->push(model->notification(0xFF, hidpp::ReprogControls5::kId, 0, std::move(params)));
    }
};

// Whether `done` holds within the limit, looked at every millisecond.
template <class F>
bool eventually(F&& done) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class DaemonBinary : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        compositor_ = orvel_testing::StandInCompositor::start(
            {{.keymaps = {orvel_testing::keymap_event(orvel_inject_test::layout_text("us"))}}}, error);
        ASSERT_TRUE(compositor_) << error;
    }

    std::unique_ptr<Child> start() { return start(home_, compositor_->socket()); }
    static std::unique_ptr<Child> start(const DaemonHome& home, const std::string& display,
                                        std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), {"WAYLAND_DISPLAY=" + display, "NO_COLOR=1", "ORVELD_LOG=debug"});
        return std::make_unique<Child>(ORVELD_BINARY, home.env(std::move(extra)));
    }

    // Waits for the daemon's log line, `count` times in all.
    static testing::AssertionResult logged(Child& daemon, const std::string& message, std::size_t count = 1) {
        if (daemon.wait_for_output(" orveld: " + message, kLimit, count)) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "no " << count << " x \"" << message << "\" in:\n" << daemon.output();
    }

    DaemonHome home_;
    std::unique_ptr<orvel_testing::StandInCompositor> compositor_;
};

TEST_F(DaemonBinary, WithoutAMouseItWaitsAndAnInterruptEndsItCleanly) {
    auto daemon = start();
    ASSERT_TRUE(logged(*daemon, kWaiting));
    EXPECT_TRUE(std::filesystem::exists(home_.lock()));

    daemon->signal(SIGINT);
    const auto result = daemon->finish(kLimit);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, testing::HasSubstr(" INFO orveld: keyboard layout read"));
    EXPECT_EQ(daemon->occurrences(kWaiting), 1u) << "logged once per search, not per scan";
    EXPECT_FALSE(std::filesystem::exists(home_.status()));
    EXPECT_FALSE(std::filesystem::exists(home_.lock()));
}

TEST_F(DaemonBinary, TheUhidMouseIsSetUpItsChordsTypedAndItsControlsHandedBack) {
    std::ofstream(home_.config()) << "[bindings.back]\ntap = { action = \"shortcut\", key = \"t\", ctrl = true, shift = true }\n";
    auto mouse = UhidMouse::plug();
    ASSERT_TRUE(mouse);
    auto daemon = start();
    ASSERT_TRUE(logged(*daemon, "mouse found"));
    ASSERT_TRUE(logged(*daemon, "listening"));
    EXPECT_TRUE(mouse->diverted(Control::Back));

    // The device exists from before the mouse was looked for.
    const auto node = orvel_vm::event_node_named("orvel virtual input");
    ASSERT_TRUE(node);
    orvel_vm::EventNode events(*node);
    ASSERT_TRUE(events.is_open());
    const auto key = [](std::uint16_t code, std::int32_t value) { return InputEvent{EV_KEY, code, value}; };
    const auto chord = ElementsAre(key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_T, 1), key(KEY_T, 0),
                                   key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0));

    // A click of Back: the chord goes out as one frame when the button comes up, and nothing else.
    mouse->hold({Control::Back});
    mouse->hold({});
    auto frame = events.next_frame(kLimit);
    ASSERT_TRUE(frame) << frame.error() << "\n" << daemon->output();
    EXPECT_THAT(*frame, chord);
    EXPECT_FALSE(events.has_pending());

    // Unplugged: the daemon notices, searches, and sets up the mouse that comes back.
    mouse->device->destroy();
    ASSERT_TRUE(logged(*daemon, "the mouse is gone; waiting for it to come back"));
    ASSERT_TRUE(logged(*daemon, kWaiting));
    auto back = UhidMouse::plug();
    ASSERT_TRUE(back);
    ASSERT_TRUE(logged(*daemon, "mouse found", 2));
    ASSERT_TRUE(logged(*daemon, "listening", 2));
    EXPECT_TRUE(back->diverted(Control::Back));
    back->hold({Control::Back});
    back->hold({});
    frame = events.next_frame(kLimit);
    ASSERT_TRUE(frame) << frame.error() << "\n" << daemon->output();
    EXPECT_THAT(*frame, chord);
    EXPECT_FALSE(events.has_pending());
    EXPECT_TRUE(std::filesystem::exists(home_.status()));

    // The interrupt hands every control, the wheel and the thumb wheel back to the mouse.
    daemon->signal(SIGINT);
    const auto result = daemon->finish(kLimit);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_THAT(result.out, testing::HasSubstr(" INFO orveld: handing the controls back"));
    for (int c = 0; c < 7; ++c) EXPECT_FALSE(back->diverted(static_cast<Control>(c))) << c;
    back->simulator->locked([&] {
        EXPECT_FALSE(back->model->state().wheel_mode.divert);
        EXPECT_FALSE(back->model->state().thumbwheel_divert);
    });
    EXPECT_FALSE(std::filesystem::exists(home_.status()));
    EXPECT_FALSE(std::filesystem::exists(home_.lock()));
    EXPECT_EQ(orvel_vm::event_node_named("orvel virtual input"), std::nullopt);
}

// Signals at each stage of the daemon's life, on the real binary: whenever one comes, the
// daemon ends with status 0, gives the mouse back everything it took, and leaves no runtime
// file behind. Each stage is reached by waiting on the daemon's log (and, for the set-up, on
// the mouse itself), never by timing.
class DaemonBinaryInterrupt : public DaemonBinary {};

TEST_F(DaemonBinaryInterrupt, EveryStageEndsCleanlyWithEverythingHandedBack) {
    enum class Stage { ConfigurationLoaded, DivertedBeforeTheFirstPass, CompositorSilent, BusSilent, Running };
    struct Case {
        const char* name;
        Stage stage;
        int signo;
        bool set_up;  // whether the mouse is certainly set up when the signal comes
    };
    const Case cases[] = {
        {"SIGINT after the configuration is loaded", Stage::ConfigurationLoaded, SIGINT, false},
        {"SIGINT with the controls diverted, before the event loop's first pass", Stage::DivertedBeforeTheFirstPass,
         SIGINT, true},
        {"SIGINT while the compositor does not answer", Stage::CompositorSilent, SIGINT, false},
        {"SIGINT while the session bus does not answer", Stage::BusSilent, SIGINT, false},
        {"SIGTERM while running", Stage::Running, SIGTERM, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonHome home;
        // Back and Forward diverted, and the wheel and the thumb wheel taken too.
        std::ofstream(home.config()) << "[device]\nsmooth_scroll = true\nthumbwheel = \"volume\"\n"
                                        "[bindings.back]\ntap = { action = \"shortcut\", key = \"t\", ctrl = true }\n"
                                        "[bindings.forward]\ntap = { action = \"copy\" }\n";
        std::string error;
        auto compositor = orvel_testing::StandInCompositor::start(
            {{.keymaps = {orvel_testing::keymap_event(orvel_inject_test::layout_text("us"))}}}, error);
        ASSERT_TRUE(compositor) << error;
        orvel_testing::SilentSocket silent;
        ASSERT_TRUE(silent.ok());
        auto mouse = UhidMouse::plug();
        ASSERT_TRUE(mouse);
        if (c.stage == Stage::DivertedBeforeTheFirstPass) {
            // The set-up's battery read waits for the test; every control is diverted by then.
            mouse->simulator->add_fault({.match = {.feature_index = mouse->model->index_of(hidpp::UnifiedBattery::kId)},
                                         .times = 1,
                                         .hold = true});
        }

        std::vector<std::string> bus;
        if (c.stage == Stage::BusSilent) bus.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + silent.path());
        auto daemon = DaemonBinary::start(home, c.stage == Stage::CompositorSilent ? silent.path() : compositor->socket(),
                                          std::move(bus));
        switch (c.stage) {
            case Stage::ConfigurationLoaded:
            case Stage::CompositorSilent: ASSERT_TRUE(logged(*daemon, "configuration loaded")); break;
            case Stage::BusSilent: {
                // The desktop actions' connection waits in the silent bus's backlog.
                ASSERT_TRUE(logged(*daemon, "keyboard layout read"));
                pollfd connected{silent.fd(), POLLIN, 0};
                ASSERT_EQ(::poll(&connected, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 1);
                break;
            }
            case Stage::DivertedBeforeTheFirstPass:
                ASSERT_TRUE(logged(*daemon, "listening"));
                ASSERT_TRUE(eventually([&] { return mouse->simulator->held_count() > 0; }));
                EXPECT_TRUE(mouse->diverted(Control::Back));
                break;
            case Stage::Running: {
                ASSERT_TRUE(logged(*daemon, "listening"));
                // The event loop runs: a click of Back comes out as its chord.
                const auto node = orvel_vm::event_node_named("orvel virtual input");
                ASSERT_TRUE(node);
                orvel_vm::EventNode events(*node);
                mouse->hold({Control::Back});
                mouse->hold({});
                const auto frame = events.next_frame(kLimit);
                ASSERT_TRUE(frame) << frame.error() << "\n" << daemon->output();
                break;
            }
        }
        if (c.set_up) {
            EXPECT_FALSE(mouse->all_native());
        }

        const auto sent = std::chrono::steady_clock::now();
        daemon->signal(c.signo);
        mouse->simulator->release_held();
        const auto result = daemon->finish(kSignalLimit);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        std::cout << "[ " << c.name << ": ended " << took.count() << " ms after the signal ]\n";

        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(mouse->all_native());
        if (c.set_up) {
            EXPECT_THAT(result.out, testing::HasSubstr(" INFO orveld: handing the controls back"));
        }
        if (c.stage == Stage::CompositorSilent || c.stage == Stage::BusSilent) {
            EXPECT_THAT(result.out, testing::Not(testing::HasSubstr("mouse found")));
        }
        // sd-bus alone would wait out its 90 s authentication time-out.
        if (c.stage == Stage::BusSilent) {
            EXPECT_LT(took, kSignalLimit);
        }
        EXPECT_FALSE(std::filesystem::exists(home.lock()));
        EXPECT_FALSE(std::filesystem::exists(home.status()));
        EXPECT_EQ(orvel_vm::event_node_named("orvel virtual input"), std::nullopt);
    }
}

}  // namespace
