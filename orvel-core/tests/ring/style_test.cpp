/*
 * Tests the ring's style and layout. Colour text is parsed from the hex notations `#rgb`,
 * `#rrggbb` and `#rrggbbaa`, and anything else is rejected with a message that quotes the input.
 * The default ring is checked slot by slot. Configs loaded through ConfigDir show that a written
 * [ring] table replaces the default one instead of merging with it.
 */
#include "orvel_core/ring/style.h"

#include <gtest/gtest.h>

#include "config_dir.h"
#include "orvel_core/config.h"

namespace orvel_core {
namespace {

using testing::ConfigDir;

TEST(Colour, Notations) {
    // Short forms double each digit: #f80 becomes ff, 88, 00, which is 255, 136, 0. Alpha is 255
    // unless eight digits give it. Hex letters may be in either case.
    const std::vector<std::pair<std::string, Colour>> accepted{
        {"#ABC", {170, 187, 204, 255}},
        {"#abc", {170, 187, 204, 255}},
        {"#000", {0, 0, 0, 255}},
        {"#f80", {255, 136, 0, 255}},
        {"#112233", {17, 34, 51, 255}},
        {"#11223344", {17, 34, 51, 68}},
        {"#aAbBcCdD", {0xAA, 0xBB, 0xCC, 0xDD}},
    };
    for (const auto& [text, colour] : accepted) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_colour(text), colour);
    }
    // The rejections cover digit counts of 0, 4, 5, 7 and 9, a missing or doubled #, surrounding
    // spaces, non-hex letters, non-ASCII bytes and empty text.
    for (const std::string text : {"#", "#ffff", "#fffff", "#fffffff", "#fffffffff", "fff", " #fff", "#fff ", "#ggg",
                                   "", "#\xC3\xA9\xC3\xA9\xC3\xA9", "##fff"}) {
        SCOPED_TRACE(text);
        const auto parsed = parse_colour(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message(), "a colour is written `#rgb`, `#rrggbb` or `#rrggbbaa`, not `" + text + "`");
    }
}

TEST(Ring, DefaultHoldsAllEightSlots) {
    // Default entries carry no icon, only the action.
    const auto entry = [](ActionKind kind) { return Entry{std::nullopt, Action(kind)}; };
    EXPECT_EQ(default_ring(), (Ring{
                                  {Slot::Top, entry(ActionKind::Copy)},
                                  {Slot::TopRight, entry(ActionKind::Paste)},
                                  {Slot::Right, entry(ActionKind::NextDesktop)},
                                  {Slot::BottomRight, entry(ActionKind::Screenshot)},
                                  {Slot::Bottom, entry(ActionKind::PlayPause)},
                                  {Slot::BottomLeft, entry(ActionKind::LockScreen)},
                                  {Slot::Left, entry(ActionKind::PreviousDesktop)},
                                  {Slot::TopLeft, entry(ActionKind::Undo)},
                              }));
}

TEST(Ring, AWrittenTableReplacesTheDefaultWhole) {
    const ConfigDir dir;
    const auto one = dir.load(R"(
[ring.top_left]
action = "switch_host"
host = 3
icon = "~/host.png"
)");
    ASSERT_TRUE(one) << one.error().message();
    // Only the written slot is present, and the other seven default slots are gone.
    EXPECT_EQ(one->ring, (Ring{{Slot::TopLeft, Entry{"~/host.png", Action(SwitchHost{3})}}}));

    const auto names = dir.load(R"(
[ring]
top = { action = "copy" }
top_right = { action = "copy" }
right = { action = "copy" }
bottom_right = { action = "copy" }
bottom = { action = "copy" }
bottom_left = { action = "copy" }
left = { action = "copy" }
top_left = { action = "copy" }
)");
    ASSERT_TRUE(names) << names.error().message();
    EXPECT_EQ(names->ring.size(), 8u);
    EXPECT_EQ(names->ring.begin()->first, Slot::Top);
    // The ring iterates with Slot::Top first and Slot::TopLeft last.
    EXPECT_EQ(names->ring.rbegin()->first, Slot::TopLeft);
}

}  // namespace
}  // namespace orvel_core
