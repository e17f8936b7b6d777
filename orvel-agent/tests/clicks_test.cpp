// Click watchers where no input device exists: which events count, and a directory of
// nodes that are no input devices. The real devices are read in the VM tier.
#include "orveld/clicks.h"

#include <linux/input.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "orvel_log/log.h"

namespace orveld::clicks {
namespace {

// Only EV_KEY presses (value 1) of the five buttons left, right, middle, side and extra count. A
// release (0), an autorepeat (2), other buttons or keys, and events of other types with the same
// code do not.
TEST(ClickEvents, OnlyPressesOfTheMouseButtonsCount) {
    struct Case {
        std::uint16_t type, code;
        std::int32_t value;
        bool click;
    };
    const Case cases[] = {
        {EV_KEY, BTN_LEFT, 1, true},    {EV_KEY, BTN_RIGHT, 1, true}, {EV_KEY, BTN_MIDDLE, 1, true},
        {EV_KEY, BTN_SIDE, 1, true},    {EV_KEY, BTN_EXTRA, 1, true}, {EV_KEY, BTN_LEFT, 0, false},
        {EV_KEY, BTN_LEFT, 2, false},   {EV_KEY, BTN_FORWARD, 1, false}, {EV_KEY, BTN_TOUCH, 1, false},
        {EV_KEY, KEY_A, 1, false},      {EV_KEY, BTN_MISC, 1, false}, {EV_REL, BTN_LEFT, 1, false},
        {EV_SYN, SYN_REPORT, 0, false},
    };
    // The streamed fields name the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(is_click(c.type, c.code, c.value), c.click) << c.type << " " << c.code << " " << c.value;
}

// Each test gets a fresh directory from mkdtemp. It is removed with an error_code overload, so a
// failed removal does not throw in TearDown.
class ClickWatchDir : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char dir[] = "/tmp/orvel-clicks-XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        dir_ = dir;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::filesystem::path dir_;
};

TEST_F(ClickWatchDir, WatchesNothingWithoutInputDevices) {
    // Both an empty directory and a missing one give zero devices and exactly one debug line with
    // devices=0.
    for (const auto& dir : {dir_, dir_ / "missing"}) {
        // The receiver is kept alive for the loop body; watch takes only the sender.
        auto [sender, receiver] = hidpp::sync::make_queue<ClickElsewhere>();
        orvel_log::Capture log;
        const Watchers watchers = watch(sender, dir);
        EXPECT_EQ(watchers.devices(), 0u);
        const auto lines = log.with_message("watching for a click elsewhere");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, orvel_log::Level::Debug);
        EXPECT_EQ(lines[0].target, "orveld::clicks");
        EXPECT_EQ(*lines[0].find("devices"), "0");
    }
}

TEST_F(ClickWatchDir, WarnsAboutAnEventNodeThatIsNoInputDevice) {
    // Only the node named like an event node is tried. event0 is a regular file, so the input
    // ioctl fails with ENOTTY, whose text is checked below; mouse0 draws no warning.
    std::ofstream(dir_ / "event0") << "not a device";
    std::ofstream(dir_ / "mouse0") << "not an event node";
    auto [sender, receiver] = hidpp::sync::make_queue<ClickElsewhere>();
    orvel_log::Capture log;
    const Watchers watchers = watch(sender, dir_);
    EXPECT_EQ(watchers.devices(), 0u);
    const auto lines = log.with_message("could not watch a pointing device");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, orvel_log::Level::Warn);
    EXPECT_EQ(*lines[0].find("path"), (dir_ / "event0").string());
    EXPECT_EQ(*lines[0].find("error"), "Inappropriate ioctl for device");
}

}  // namespace
}  // namespace orveld::clicks
