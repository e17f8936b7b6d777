// The whole orveld binary on the real kernel: it reads its layout from a stand-in compositor,
// creates its virtual input device on uinput, finds the mouse behind uhid through the real
// hidraw class, and its chords are read back from the device's event node.
#include <linux/input.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evdev.h"
#include "hidpp/feature/reprog_controls.h"
#include "orvel_device/ops.h"
#include "orvel_testing/child_process.h"
#include "orvel_testing/daemon_home.h"
#include "orvel_testing/mouse.h"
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

// The daemon leaves SIGINT at its default action until its first wait listens for it; a
// signal sent before that would kill it. Its main thread's mask tells when it listens.
bool listens_for_interrupt(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("SigBlk:") && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGINT - 1))))
                return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

class DaemonBinary : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        compositor_ = orvel_testing::StandInCompositor::start(
            {{.keymaps = {orvel_testing::keymap_event(orvel_inject_test::layout_text("us"))}}}, error);
        ASSERT_TRUE(compositor_) << error;
    }

    std::unique_ptr<Child> start() {
        return std::make_unique<Child>(
            ORVELD_BINARY, home_.env({"WAYLAND_DISPLAY=" + compositor_->socket(), "NO_COLOR=1", "ORVELD_LOG=debug"}));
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
    ASSERT_TRUE(listens_for_interrupt(daemon->pid(), kLimit));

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
    ASSERT_TRUE(listens_for_interrupt(daemon->pid(), kLimit));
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

}  // namespace
