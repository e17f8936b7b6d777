// The virtual input device on the real kernel: what its operations write through uinput is
// read back from its /dev/input/event* node, frame by frame, as the compositor sees it.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <bitset>
#include <memory>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evdev.h"
#include "orvel_core/shortcut.h"
#include "orvel_inject/keymap.h"
#include "orvel_inject/virtual_input.h"

namespace {

using orvel_vm::InputEvent;
using testing::ElementsAre;
using testing::IsEmpty;

// A layout of three keys, in libxkbcommon's text form (key codes are the kernel's plus 8).
constexpr const char* kKeymapText = R"(xkb_keymap {
  xkb_keycodes "vm" { minimum = 8; maximum = 255; <AD05> = 28; <AC01> = 38; <AB01> = 52; };
  xkb_types "vm" { include "basic" };
  xkb_compat "vm" { };
  xkb_symbols "vm" { key <AD05> { [ t ] }; key <AC01> { [ a ] }; key <AB01> { [ z ] }; };
};
)";

// value() throws if the text does not parse, which fails the test that called it.
orvel_core::Shortcut chord(const char* text) { return orvel_core::Shortcut::parse(text).value(); }

InputEvent key(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
InputEvent rel(std::uint16_t code, std::int32_t value) { return {EV_REL, code, value}; }

class VirtualInputOnUinput : public testing::Test {
protected:
    void SetUp() override {
        auto keymap = orvel_inject::Keymap::from_text(kKeymapText);
        ASSERT_TRUE(keymap) << keymap.error().debug();
        auto created = orvel_inject::VirtualInput::create(std::move(*keymap));
        ASSERT_TRUE(created) << created.error().debug();
        // The device is held in an optional so that a test can destroy it partway through by
        // calling reset.
        device_.emplace(std::move(*created));
        // Creation returns once the kernel has registered the device and its event node.
        auto node = orvel_vm::event_node_named("orvel virtual input");
        ASSERT_TRUE(node);
        node_path_ = *node;
        // The node is opened after creation, so it sees only the events caused by the test's own
        // calls.
        events_ = std::make_unique<orvel_vm::EventNode>(*node);
        ASSERT_TRUE(events_->is_open());
    }

    // A missing frame is a non-fatal failure. An empty vector is returned so that the caller's
    // comparison still prints what was expected.
    std::vector<InputEvent> frame() {
        auto frame = events_->next_frame();
        EXPECT_TRUE(frame) << frame.error();
        return frame.value_or(std::vector<InputEvent>{});
    }

    std::optional<orvel_inject::VirtualInput> device_;
    std::string node_path_;
    std::unique_ptr<orvel_vm::EventNode> events_;
};

TEST_F(VirtualInputOnUinput, TheDeviceHasItsIdentityKeysAndAxes) {
    // A separate blocking descriptor is used just for the ioctls, leaving events_ and its queue
    // untouched.
    int fd = ::open(node_path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    input_id id{};
    ASSERT_EQ(::ioctl(fd, EVIOCGID, &id), 0);
    EXPECT_EQ(id.bustype, BUS_USB);
    EXPECT_EQ(id.vendor, 0x1234);
    EXPECT_EQ(id.product, 0x5678);
    EXPECT_EQ(id.version, 0x0111);

    std::bitset<KEY_CNT> keys;
    // Bit `code` sits in word code / 64 at position code % 64. For example, KEY_A (30) is bit 30
    // of word 0, and BTN_LEFT (272) is bit 16 of word 4; the size rounds up so KEY_CNT bits fit.
    unsigned long key_words[(KEY_CNT + 63) / 64] = {};
    ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof key_words), key_words), 0);
    for (int code = 0; code < KEY_CNT; ++code) keys[code] = (key_words[code / 64] >> (code % 64)) & 1;
    for (int code : {KEY_T, KEY_A, KEY_Z, KEY_TAB, KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA,
                     KEY_SYSRQ, KEY_MUTE, KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_BACK, KEY_FORWARD, KEY_NEXTSONG,
                     KEY_PLAYPAUSE, KEY_PREVIOUSSONG, KEY_REFRESH, KEY_PRINT, BTN_LEFT, BTN_RIGHT, BTN_MIDDLE,
                     BTN_SIDE, BTN_EXTRA})
        EXPECT_TRUE(keys[code]) << "key " << code;
    // 24 is the length of the list above, so the device has these keys and no others.
    EXPECT_EQ(keys.count(), 24u);

    unsigned long rel_bits = 0;
    // All REL codes up to REL_HWHEEL_HI_RES fit in one word. Exact equality also shows that no
    // REL_X or REL_Y axis is declared.
    ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_REL, sizeof rel_bits), &rel_bits), 0);
    EXPECT_EQ(rel_bits, (1ul << REL_HWHEEL) | (1ul << REL_WHEEL) | (1ul << REL_WHEEL_HI_RES) |
                            (1ul << REL_HWHEEL_HI_RES));
    ::close(fd);
}

TEST_F(VirtualInputOnUinput, ATapIsOneFrameOfPressesThenReleases) {
    ASSERT_TRUE(device_->tap(chord("ctrl+shift+z")));
    // Keys are pressed in chord order and released in reverse order, all in one frame.
    EXPECT_THAT(frame(), ElementsAre(key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_Z, 1), key(KEY_Z, 0),
                                     key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)));
    ASSERT_TRUE(device_->tap(chord("a")));
    EXPECT_THAT(frame(), ElementsAre(key(KEY_A, 1), key(KEY_A, 0)));
    EXPECT_FALSE(events_->has_pending());
}

TEST_F(VirtualInputOnUinput, APressedChordStaysDownUntilItsRelease) {
    ASSERT_TRUE(device_->press(chord("ctrl+alt+t"), true));
    // No release follows, since press with false is a separate call that writes its own frame.
    EXPECT_THAT(frame(), ElementsAre(key(KEY_LEFTCTRL, 1), key(KEY_LEFTALT, 1), key(KEY_T, 1)));
    EXPECT_FALSE(events_->has_pending());
    ASSERT_TRUE(device_->press(chord("ctrl+alt+t"), false));
    EXPECT_THAT(frame(), ElementsAre(key(KEY_T, 0), key(KEY_LEFTALT, 0), key(KEY_LEFTCTRL, 0)));
    EXPECT_FALSE(events_->has_pending());
}

TEST_F(VirtualInputOnUinput, ScrollingCarriesHighResolutionAmountsAndCompletedNotches) {
    struct Step {
        std::int32_t vertical, horizontal;
        std::vector<InputEvent> frame;
    };
    // Vertical and horizontal amounts each add up separately, and a notch is sent for each full
    // 120. Traced: 60 leaves 60; +60 makes 120, so 1 notch and 0 left; 360 gives 3 notches; -200
    // gives -1 notch and -80 left; +100 leaves 20. Then 20+120 gives 1 notch with 20 left, while
    // horizontal 30 stays below a notch.
    const Step steps[] = {
        {60, 0, {rel(REL_WHEEL_HI_RES, 60)}},
        {60, 0, {rel(REL_WHEEL_HI_RES, 60), rel(REL_WHEEL, 1)}},
        {360, 0, {rel(REL_WHEEL_HI_RES, 360), rel(REL_WHEEL, 3)}},
        {-200, 0, {rel(REL_WHEEL_HI_RES, -200), rel(REL_WHEEL, -1)}},
        {100, 0, {rel(REL_WHEEL_HI_RES, 100)}},
        {0, -120, {rel(REL_HWHEEL_HI_RES, -120), rel(REL_HWHEEL, -1)}},
        {120, 30, {rel(REL_WHEEL_HI_RES, 120), rel(REL_WHEEL, 1), rel(REL_HWHEEL_HI_RES, 30)}},
    };
    for (const auto& step : steps) {
        // SCOPED_TRACE labels each failure with the step's arguments, since all steps share one
        // loop.
        SCOPED_TRACE(testing::Message() << "scroll(" << step.vertical << ", " << step.horizontal << ")");
        ASSERT_TRUE(device_->scroll(step.vertical, step.horizontal));
        EXPECT_EQ(frame(), step.frame);
    }
    // Nothing to scroll writes no frame at all.
    ASSERT_TRUE(device_->scroll(0, 0));
    EXPECT_FALSE(events_->has_pending());
}

TEST_F(VirtualInputOnUinput, DroppingTheDeviceRemovesIt) {
    // Destroying the device removes its node, while events_ keeps its descriptor open. The next
    // read then fails with ENODEV, which next_frame reports as "No such device".
    device_.reset();
    EXPECT_EQ(orvel_vm::event_node_named("orvel virtual input"), std::nullopt);
    EXPECT_THAT(events_->next_frame().error(), testing::HasSubstr("No such device"));
}

}  // namespace
