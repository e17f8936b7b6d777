// Observations on a live channel: which reports become events, and the subscriptions' lives.
#include <gtest/gtest.h>

#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/wireless_device_status.h"
#include "support.h"

namespace {

using namespace hidpp_test;
using hidpp::Message;

constexpr std::uint8_t kIndex = 0x0A;

Message rotation(std::int16_t amount, std::uint8_t function_byte = 0x00, std::uint8_t device = 0xFF,
                 std::uint8_t index = kIndex) {
    return Message::make_long(device, index, function_byte,
                              {static_cast<std::uint8_t>(amount >> 8), static_cast<std::uint8_t>(amount)});
}

std::int16_t rotation_of(const std::optional<hidpp::ThumbwheelEvent>& e) { return e ? e->rotation : -1; }

// Waits until the reader has offered every report pushed so far to every observer.
void settle(Rig& rig, Watch& watch) {
    const auto marker = Message::make_short(0x7F, 0x7F, 0x00);
    rig.sim->push(marker);
    while (auto seen = watch.next()) {
        if (seen->message == marker) return;
    }
    FAIL() << "the reader never offered the marker";
}

TEST(Observation, DeliversOnlyUnsolicitedNotificationsOfItsFeatureAndDevice) {
    Rig rig(std::make_shared<orvel_testing::TableModel>());
    hidpp::Thumbwheel wheel(rig.channel, 0xFF, kIndex);
    auto events = wheel.subscribe();
    rig.sim->push(rotation(1, 0x00, 0x01));         // another device
    rig.sim->push(rotation(2, 0x00, 0xFF, 0x0B));   // another feature
    rig.sim->push(rotation(3, 0x01));               // software id 1: a late reply, not an event
    rig.sim->push(rotation(4, 0x10));               // event 1: not one the decoder takes
    rig.sim->push(rotation(5));
    EXPECT_EQ(rotation_of(events.pop_until(Clock::now() + 5s)), 5);
    EXPECT_FALSE(events.try_pop().has_value());
}

TEST(Observation, AReplyIsNeverAnEvent) {
    Rig rig;  // echoes every request
    hidpp::Thumbwheel wheel(rig.channel, 0xFF, kIndex);
    auto events = wheel.subscribe();
    // A request with software id 0 whose reply looks exactly like a notification.
    const auto request = hidpp::Request::make_short(0xFF, kIndex, 0, 0, {0x00, 0x07, 0});
    ASSERT_TRUE(rig.channel->request(request, hidpp::ReplyMatcher::hidpp20(request.message()), false).has_value());
    rig.sim->push(rotation(9));
    EXPECT_EQ(rotation_of(events.pop_until(Clock::now() + 5s)), 9);
}

TEST(Observation, SubscribersSeeOnlyLaterEventsEachInReportOrder) {
    Rig rig(std::make_shared<orvel_testing::TableModel>());
    Watch watch(*rig.channel);
    hidpp::Thumbwheel wheel(rig.channel, 0xFF, kIndex);
    rig.sim->push(rotation(1));  // decoded and discarded: nobody subscribed yet
    settle(rig, watch);

    auto first = wheel.subscribe();
    auto second = wheel.subscribe();
    for (std::int16_t r : {2, 3, 4}) rig.sim->push(rotation(r));
    for (auto* events : {&first, &second})
        for (std::int16_t r : {2, 3, 4}) EXPECT_EQ(rotation_of(events->pop_until(Clock::now() + 5s)), r);
}

TEST(Observation, ADroppedSubscriberLeavesTheOthersReceiving) {
    Rig rig(std::make_shared<orvel_testing::TableModel>());
    hidpp::Thumbwheel wheel(rig.channel, 0xFF, kIndex);
    auto kept = wheel.subscribe();
    { auto dropped = wheel.subscribe(); }
    rig.sim->push(rotation(6));
    EXPECT_EQ(rotation_of(kept.pop_until(Clock::now() + 5s)), 6);
    { auto dropped = wheel.subscribe(); }  // pruned here or at the next event
    rig.sim->push(rotation(7));
    EXPECT_EQ(rotation_of(kept.pop_until(Clock::now() + 5s)), 7);
}

TEST(Observation, SubscribersDrainAndSeeTheEndOnceTheFeatureObjectIsGone) {
    Rig rig(std::make_shared<orvel_testing::TableModel>());
    Watch watch(*rig.channel);
    auto wheel = std::make_unique<hidpp::Thumbwheel>(rig.channel, 0xFF, kIndex);
    auto events = wheel->subscribe();
    rig.sim->push(rotation(1));
    rig.sim->push(rotation(2));
    settle(rig, watch);
    wheel.reset();
    rig.sim->push(rotation(3));  // no observer any more
    settle(rig, watch);
    EXPECT_EQ(rotation_of(events.pop()), 1);
    EXPECT_EQ(rotation_of(events.pop()), 2);
    EXPECT_FALSE(events.pop().has_value());
    EXPECT_TRUE(events.closed());
}

TEST(Observation, OutlivingItsChannelIsHarmless) {
    auto rig = std::make_unique<Rig>();
    // WirelessDeviceStatus holds no channel share: its observation alone.
    auto status = std::make_unique<hidpp::WirelessDeviceStatus>(rig->channel, 0xFF, 0x04);
    auto broadcasts = status->subscribe();
    rig.reset();  // the channel and its reader are gone
    status.reset();
    EXPECT_FALSE(broadcasts.pop().has_value());
}

}  // namespace
