// Click watchers over the kernel's own /dev/input: uinput devices made here (a mouse, a
// keyboard and the daemon's own virtual device) are watched, or left alone, as the daemon
// does while the Actions Ring is up.
#include <linux/input.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include "orvel_inject/keymap.h"
#include "orvel_inject/virtual_input.h"
#include "orvel_log/log.h"
#include "orveld/clicks.h"

namespace {

using namespace std::chrono_literals;
using orveld::ClickElsewhere;

// A uinput device described by its name and the events it can send.
class TestDevice {
public:
    struct Codes {
        unsigned type;
        std::initializer_list<unsigned> codes;
    };

    static std::unique_ptr<TestDevice> create(const char* name, std::initializer_list<Codes> capabilities) {
        libevdev* dev = libevdev_new();
        libevdev_set_name(dev, name);
        libevdev_set_id_bustype(dev, BUS_USB);
        for (const auto& [type, codes] : capabilities) {
            libevdev_enable_event_type(dev, type);
            for (unsigned code : codes) libevdev_enable_event_code(dev, type, code, nullptr);
        }
        libevdev_uinput* uinput = nullptr;
        const int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
        libevdev_free(dev);
        EXPECT_EQ(rc, 0) << name;
        if (rc != 0) return nullptr;
        return std::unique_ptr<TestDevice>(new TestDevice(uinput));
    }
    ~TestDevice() { libevdev_uinput_destroy(uinput_); }

    // One frame: the event, then SYN_REPORT.
    void send(unsigned type, unsigned code, int value) {
        ASSERT_EQ(libevdev_uinput_write_event(uinput_, type, code, value), 0);
        ASSERT_EQ(libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0), 0);
    }

private:
    explicit TestDevice(libevdev_uinput* uinput) : uinput_(uinput) {}
    libevdev_uinput* uinput_;
};

std::unique_ptr<TestDevice> mouse(const char* name) {
    return TestDevice::create(name, {{EV_KEY, {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_TOUCH}},
                                     {EV_REL, {REL_X, REL_Y}}});
}

constexpr const char* kKeymapText = R"(xkb_keymap {
  xkb_keycodes "vm" { minimum = 8; maximum = 255; <AC01> = 38; };
  xkb_types "vm" { include "basic" };
  xkb_compat "vm" { };
  xkb_symbols "vm" { key <AC01> { [ a ] }; };
};
)";

class ClickWatchersOnEvdev : public testing::Test {
protected:
    void SetUp() override {
        // Whatever pointing devices the machine itself has.
        baseline_ = orveld::clicks::watch(clicks_.first).devices();
    }

    // Waits for one message each, at most a few seconds each.
    int receive(int count) {
        int got = 0;
        while (got < count && clicks_.second.pop_until(std::chrono::steady_clock::now() + 5s)) ++got;
        return got;
    }

    // Once the last expected message is in, any unexpected one (caused by an event written
    // before it) follows within moments.
    bool quiet() { return !clicks_.second.pop_until(std::chrono::steady_clock::now() + 500ms); }

    std::pair<orveld::ClickSender, orveld::ClickReceiver> clicks_ = hidpp::sync::make_queue<ClickElsewhere>();
    std::size_t baseline_ = 0;
};

TEST_F(ClickWatchersOnEvdev, OnlyButtonPressesOfPointingDevicesOtherThanOursCount) {
    auto pointer = mouse("orvel test mouse");
    auto keyboard = TestDevice::create("orvel test keyboard", {{EV_KEY, {KEY_A, KEY_B}}});
    auto keymap = orvel_inject::Keymap::from_text(kKeymapText);
    ASSERT_TRUE(keymap) << keymap.error().debug();
    auto own = orvel_inject::VirtualInput::create(std::move(*keymap));
    ASSERT_TRUE(own) << own.error().debug();
    ASSERT_TRUE(pointer && keyboard);

    orvel_log::Capture log;
    const auto watchers = orveld::clicks::watch(clicks_.first);
    EXPECT_EQ(watchers.devices(), baseline_ + 1);
    const auto lines = log.with_message("watching for a click elsewhere");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].find("devices"), std::to_string(baseline_ + 1));

    // A held button repeats; still one press.
    pointer->send(EV_KEY, BTN_LEFT, 1);
    pointer->send(EV_KEY, BTN_LEFT, 2);
    pointer->send(EV_KEY, BTN_LEFT, 2);
    pointer->send(EV_REL, REL_X, 5);
    pointer->send(EV_KEY, BTN_LEFT, 0);
    pointer->send(EV_KEY, BTN_TOUCH, 1);
    keyboard->send(EV_KEY, KEY_A, 1);
    keyboard->send(EV_KEY, KEY_A, 0);
    // The daemon's own clicks.
    const orvel_inject::InputEvent left_down[] = {{EV_KEY, BTN_LEFT, 1}};
    const orvel_inject::InputEvent left_up[] = {{EV_KEY, BTN_LEFT, 0}};
    ASSERT_TRUE(own->emit(left_down));
    ASSERT_TRUE(own->emit(left_up));
    // The side buttons count as well.
    pointer->send(EV_KEY, BTN_SIDE, 1);
    pointer->send(EV_KEY, BTN_SIDE, 0);
    pointer->send(EV_KEY, BTN_EXTRA, 1);

    EXPECT_EQ(receive(3), 3);
    EXPECT_TRUE(quiet());
}

TEST_F(ClickWatchersOnEvdev, ADeviceRemovedMidWatchIsDroppedAlone) {
    auto first = mouse("orvel test mouse");
    auto second = mouse("orvel second test mouse");
    ASSERT_TRUE(first && second);
    orvel_log::Capture log;
    const auto watchers = orveld::clicks::watch(clicks_.first);
    EXPECT_EQ(watchers.devices(), baseline_ + 2);

    second.reset();
    first->send(EV_KEY, BTN_RIGHT, 1);
    first->send(EV_KEY, BTN_RIGHT, 0);
    EXPECT_EQ(receive(1), 1);
    // A second round of the watcher: by now it has seen the removal.
    first->send(EV_KEY, BTN_MIDDLE, 1);
    EXPECT_EQ(receive(1), 1);

    const auto lines = log.with_message("a pointing device stopped reporting");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(lines[0].target, "orveld::clicks");
    EXPECT_EQ(*lines[0].find("error"), "No such device");
    EXPECT_TRUE(quiet());
}

}  // namespace
