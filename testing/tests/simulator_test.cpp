// The simulator's core on its own, as a driver other than the socketpair (the uhid tier) sees it.
#include <gtest/gtest.h>

#include "orvel_testing/bolt_receiver.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulator.h"

namespace {

using hidpp::Message;
using orvel_testing::Fault;
using orvel_testing::Report;
using orvel_testing::Simulator;

// Copies a message's bytes into a `Report`, so it can be compared with what the simulator returns
// or pushes.
Report bytes_of(const Message& m) { return Report(m.bytes().begin(), m.bytes().end()); }

TEST(Simulator, MapsEachReportToItsRepliesThroughTheFaults) {
    Simulator sim(std::make_shared<orvel_testing::EchoModel>());
    std::vector<Report> pushed;
    sim.set_sink([&](std::span<const std::uint8_t> r) { pushed.emplace_back(r.begin(), r.end()); });
    // For feature index 2, the first matching request is skipped and only the next one is delayed
    // by 40 ms, once.
    sim.add_fault({.match = {.feature_index = 2}, .skip = 1, .times = 1, .delay = std::chrono::milliseconds(40)});
    // Requests to feature index 3 get no answer until `release_held`.
    sim.add_fault({.match = {.feature_index = 3}, .hold = true});

    const auto request = Message::make_short(0xFF, 0x02, 0x11, {7, 0, 0});
    ASSERT_EQ(sim.handle(request.bytes()).size(), 1u);  // skipped: answered at once
    const auto delayed = sim.handle(request.bytes());
    ASSERT_EQ(delayed.size(), 1u);
    EXPECT_EQ(delayed[0].delay, std::chrono::milliseconds(40));
    EXPECT_EQ(delayed[0].report, bytes_of(Message::make_long(0xFF, 0x02, 0x11, {7})));
    // With both the skip and the single delay used up, a third matching request is answered again
    // with no delay.
    EXPECT_EQ(sim.handle(request.bytes())[0].delay.count(), 0);  // `times` used up

    // Held: nothing is returned now.
    EXPECT_TRUE(sim.handle(Message::make_short(0xFF, 0x03, 0x11).bytes()).empty());
    EXPECT_TRUE(sim.handle(Report{0x01, 0x02}).empty());  // not HID++: recorded, unanswered
    // Five requests in all: three to index 2, one held at index 3 and the non-HID++ report.
    EXPECT_EQ(sim.received().size(), 5u);
    // Releasing the held request sends its reply to the sink, so it lands in `pushed` ahead of the
    // push that follows.
    EXPECT_EQ(sim.release_held(), 1u);
    sim.push(Message::make_long(0xFF, 0x04, 0x00));
    EXPECT_EQ(pushed, (std::vector<Report>{bytes_of(Message::make_long(0xFF, 0x03, 0x11)),
                                           bytes_of(Message::make_long(0xFF, 0x04, 0x00))}));
}

TEST(Simulator, AnEmptySinkDetachesSoLaterPushesAreDropped) {
    Simulator sim(std::make_shared<orvel_testing::EchoModel>());
    std::size_t delivered = 0;
    sim.set_sink([&](std::span<const std::uint8_t>) { ++delivered; });
    sim.push(Message::make_long(0xFF, 0x04, 0x00));
    sim.set_sink(nullptr);  // what a driver does when it goes away
    sim.push(Message::make_long(0xFF, 0x04, 0x00));
    // Only the push made before the sink was cleared is counted.
    EXPECT_EQ(delivered, 1u);
}

TEST(Simulator, TheMouseStandInIsTheDescribedMxMaster4) {
    const auto state = orvel_testing::mx_master_4();
    EXPECT_EQ(state.features.size(), 46u);
    EXPECT_EQ(state.model_id, 0xB042);
    orvel_testing::MouseModel mouse;
    // `index_of` maps a feature id to the slot the test expects in the described mouse.
    EXPECT_EQ(mouse.index_of(0x1B04), 7);
    EXPECT_EQ(mouse.index_of(0x4540), 0);
    // Root answers where a feature sits; the receiver routes its slots to the mouse.
    const auto lookup = mouse.answer(Message::make_short(0xFF, 0x00, 0x01, {0x1B, 0x04, 0}));
    ASSERT_EQ(lookup.size(), 1u);
    // The root feature's lookup of 0x1B04 gives the same index 7 in its first parameter.
    EXPECT_EQ(lookup[0].param(0), 7);
    orvel_testing::BoltReceiverModel receiver;
    receiver.pair(1, std::make_shared<orvel_testing::MouseModel>());
    // Device index 1 is paired, so the receiver passes the lookup to the mouse and the same answer
    // comes back.
    EXPECT_EQ(receiver.answer(Message::make_short(0x01, 0x00, 0x01, {0x1B, 0x04, 0}))[0].param(0), 7);
    // Nothing is paired at index 2, so the receiver answers with a HID++ 1.0 error, which shows in
    // the reply's feature index byte.
    EXPECT_EQ(receiver.answer(Message::make_short(0x02, 0x00, 0x11, {}))[0].feature_index(), hidpp::kHidpp10Error);
}

}  // namespace
