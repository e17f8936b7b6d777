// Identifying the MX Master 4 stand-in and reading its feature table, with the faults a real
// wireless device shows.
#include <gtest/gtest.h>

#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/device_friendly_name.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/feature/device_type_and_name.h"
#include "hidpp/feature/force_sensing_button.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/hosts_info.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/root.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"
#include "hidpp/feature/wireless_device_status.h"
#include "orvel_log/log.h"
#include "support.h"

namespace {

using namespace hidpp_test;
using hidpp::ChannelError;
using hidpp::FeatureError;
using orvel_testing::Fault;
using orvel_testing::Match;

// FeatureSet sits at feature index 1, right after Root at 0. Every slot read in these tests is
// addressed to this index.
constexpr std::uint8_t kFeatureSetIndex = 1;

// FeatureSet function 1 for one slot.
Match slot_read(std::uint8_t slot) {
    // Matches only function 1 of FeatureSet with this slot as its single parameter, so a fault or
    // a count can target one slot.
    return Match{.feature_index = kFeatureSetIndex, .function = 1, .params = {slot}};
}

// Collects, in the order they were sent, every request that read the given slot, re-asks included.
// The tests compare how many there were and their software ids.
std::vector<hidpp::Message> slot_reads(const orvel_testing::Simulator& sim, std::uint8_t slot) {
    std::vector<hidpp::Message> out;
    for (const auto& m : sim.requests())
        if (slot_read(slot).matches(m)) out.push_back(m);
    return out;
}

// The pair is passed as the per-request deadline and then the pause between attempts. The default
// 100ms and 20ms keep the retry tests fast.
hidpp::DeviceOptions quick(std::chrono::milliseconds timeout = 100ms, std::chrono::milliseconds pause = 20ms) {
    return hidpp::DeviceOptions{timeout, pause};
}

TEST(HidppDevice, OpensTheStandInWithItsWholeTableAndEveryFeatureObject) {
    orvel_log::Capture capture;
    MouseRig rig;
    const auto device = rig.open();
    EXPECT_EQ(device.protocol_version(), (hidpp::ProtocolVersion{4, 5}));
    EXPECT_EQ(device.device_index(), 0xFF);
    ASSERT_EQ(device.feature_table().size(), 46u);
    // The table leaves out Root, so position i holds the feature read from slot i+1. Position 0 is
    // FeatureSet itself (id 0x0001), and position 12 is slot 13, which the log checks below
    // expect.
    EXPECT_EQ(device.feature_table()[0], (hidpp::FeatureTableEntry{0x0001, 0, 0}));
    EXPECT_EQ(device.feature_table()[12], (hidpp::FeatureTableEntry{0x1815, 0, 2}));

    // A feature object's index equals its slot number, so HiResWheel at index 9 was read from slot
    // 9.
    EXPECT_EQ(device.feature<hidpp::Root>()->handle().feature_index(), 0);
    EXPECT_EQ(device.feature<hidpp::FeatureSet>()->handle().feature_index(), kFeatureSetIndex);
    EXPECT_EQ(device.feature<hidpp::HiResWheel>()->handle().feature_index(), 9);
    EXPECT_TRUE(device.feature<hidpp::DeviceInformation>());
    EXPECT_TRUE(device.feature<hidpp::DeviceTypeAndName>());
    EXPECT_TRUE(device.feature<hidpp::DeviceFriendlyName>());
    EXPECT_TRUE(device.feature<hidpp::UnifiedBattery>());
    EXPECT_TRUE(device.feature<hidpp::ChangeHost>());
    EXPECT_TRUE(device.feature<hidpp::HostsInfo>());
    EXPECT_TRUE(device.feature<hidpp::HapticFeedback>());
    EXPECT_TRUE(device.feature<hidpp::ForceSensingButton>());
    EXPECT_TRUE(device.feature<hidpp::ReprogControls5>());
    EXPECT_TRUE(device.feature<hidpp::WirelessDeviceStatus>());
    EXPECT_TRUE(device.feature<hidpp::SmartShiftWheelEnhanced>());
    EXPECT_TRUE(device.feature<hidpp::Thumbwheel>());
    EXPECT_TRUE(device.feature<hidpp::AdjustableDpi>());

    // Enumeration logs one summary entry carrying the count, then one "feature" entry per slot, in
    // slot order.
    const auto enumerating = capture.with_message("enumerating feature table");
    ASSERT_EQ(enumerating.size(), 1u);
    EXPECT_EQ(enumerating[0].target, "hidpp::device");
    EXPECT_EQ(*enumerating[0].find("count"), "46");
    const auto features = capture.with_message("feature");
    ASSERT_EQ(features.size(), 46u);
    EXPECT_EQ(*features[12].find("slot"), "13");
    EXPECT_EQ(*features[12].find("id"), "0x1815");
    EXPECT_EQ(*features[12].find("version"), "2");
}

TEST(HidppDevice, ReasksASlotThatAnswersLateAndSwallowsTheLateReply) {
    orvel_log::Capture capture;
    MouseRig rig;
    Watch watch(*rig.channel);
    // The first read of slot 3 is answered after 400ms, well past the 150ms deadline. That ask
    // times out and a second one goes out, while the late reply is still pending.
    rig.sim->add_fault({.match = slot_read(3), .times = 1, .delay = 400ms});
    const auto device = rig.open(quick(150ms));
    EXPECT_EQ(device.feature_table().size(), 46u);

    const auto reasked = capture.with_message("feature-table read timed out — re-asking");
    ASSERT_GE(reasked.size(), 1u);
    EXPECT_EQ(*reasked[0].find("slot"), "3");
    // (A later slot whose first ask has the software id of slot 3's reserved first ask, once
    // the 15 ids have come round, waits for that reservation and loses its first attempt too.)
    const auto asks = slot_reads(*rig.sim, 3);
    ASSERT_EQ(asks.size(), 2u);
    // The two asks must carry different software ids, so the late answer to the first cannot be
    // taken as the answer to the second.
    EXPECT_NE(asks[0].software_id(), asks[1].software_id());

    // The first ask's reply comes at last and is swallowed by its reservation.
    while (auto seen = watch.next()) {
        // Stops at the first unmatched report with the first ask's function byte, which is that
        // late reply arriving after its ask was given up.
        if (!seen->matched && seen->message.function_byte() == asks[0].function_byte()) break;
    }
    bool swallowed = false;
    // The late reply shows up as a raw report flagged stale rather than being delivered anywhere.
    for (const auto& r : capture.with_message("raw report received")) swallowed |= *r.find("stale") == "true";
    EXPECT_TRUE(swallowed);
}

TEST(HidppDevice, GivesUpOnASlotAfterFourLostAttempts) {
    orvel_log::Capture capture;
    MouseRig rig;
    // With no times limit, every read of slot 2 goes unanswered, so all attempts are lost.
    rig.sim->add_fault({.match = slot_read(2), .silent = true});
    const auto start = Clock::now();
    const auto device = hidpp::HidppDevice::open(rig.channel, 0xFF, quick(50ms, 20ms));
    ASSERT_FALSE(device.has_value());
    // The final timeout comes out nested: a channel Timeout, inside a FeatureError, inside an
    // OpenError.
    EXPECT_EQ(device.error(), hidpp::OpenError(FeatureError::channel(ChannelError::of(ChannelError::Kind::Timeout))));
    EXPECT_GE(Clock::now() - start, 4 * 50ms + 3 * 20ms);  // no pause after the fourth
    // Slot 2 is asked exactly four times, and enumeration stops there, so slot 3 is never read.
    EXPECT_EQ(slot_reads(*rig.sim, 2).size(), 4u);
    EXPECT_EQ(slot_reads(*rig.sim, 3).size(), 0u);
    std::vector<std::string> attempts;
    for (const auto& r : capture.with_message("feature-table read timed out — re-asking"))
        if (*r.find("slot") == "2") attempts.push_back(*r.find("attempt"));
    // The log entry and its attempt number appear for all four lost attempts, the last one
    // included, even though its message says re-asking.
    EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST(HidppDevice, FailsAtOnceOnAnErrorReplyToASlot) {
    MouseRig rig;
    rig.sim->add_fault({.match = slot_read(5), .error = orvel_testing::ErrorReply{orvel_testing::ErrorReply::Protocol::Hidpp20, 5}});
    // The default slot deadline: a slow first ask would be asked again and blur the count.
    const auto device = hidpp::HidppDevice::open(rig.channel, 0xFF);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), hidpp::OpenError(FeatureError::feature(5)));
    EXPECT_EQ(device.error().message(), "a HID++2.0 feature returned an error");
    // An error reply is not retried: the slot is asked only once before open fails.
    EXPECT_EQ(slot_reads(*rig.sim, 5).size(), 1u);
}

TEST(HidppDevice, BuildsOnlyWhatTheTableAndVersionsAllow) {
    // Each case edits the simulated state and may add a fault. It then states the expected table
    // size, whether a HostsInfo object is built, and whether only Root and FeatureSet exist.
    struct Case {
        const char* name;
        std::function<void(orvel_testing::MouseState&)> change;
        std::optional<Fault> fault;
        std::size_t table_size;
        bool hosts_info;
        bool feature_set_only;
    };
    // With count 0, the table is empty and only the two base objects exist. With HostsInfo lowered
    // to version 1, or its version read as 0 from a short reply to slot 13, the table stays whole
    // but no HostsInfo object is made.
    const std::vector<Case> cases = {
        {"count 0", [](auto& s) { s.feature_count = 0; }, std::nullopt, 0, false, true},
        {"HostsInfo version 1", [](auto& s) { s.features[12].version = 1; }, std::nullopt, 46, false, false},
        {"a short reply gives version 0", [](auto&) {}, Fault{.match = slot_read(13), .short_reply = true}, 46, false, false},
    };
    for (const auto& c : cases) {
        auto state = orvel_testing::mx_master_4();
        // The edit is applied before the rig is built, so the simulator starts from the changed
        // state.
        c.change(state);
        MouseRig rig(state);
        if (c.fault) rig.sim->add_fault(*c.fault);
        const auto device = rig.open();
        EXPECT_EQ(device.feature_table().size(), c.table_size) << c.name;
        EXPECT_EQ(device.feature<hidpp::HostsInfo>() != nullptr, c.hosts_info) << c.name;
        EXPECT_TRUE(device.feature<hidpp::Root>() && device.feature<hidpp::FeatureSet>()) << c.name;
        EXPECT_EQ(device.feature<hidpp::HiResWheel>() == nullptr, c.feature_set_only) << c.name;
        // This guards the count-0 case, whose table is empty. In the other cases the id at
        // position 12 stays 0x1815 even when its version is lowered or unreadable.
        if (c.table_size > 12) {
            EXPECT_EQ(device.feature_table()[12].id, 0x1815) << c.name;
        }
    }
}

TEST(HidppDevice, IsNoDeviceWhenRootReportsNoFeatureSet) {
    auto state = orvel_testing::mx_master_4();
    // The first state entry is FeatureSet, so Root now reports none.
    state.features.erase(state.features.begin());  // FeatureSet gone
    MouseRig rig(state);
    const auto device = hidpp::HidppDevice::open(rig.channel, 0xFF);
    // Opening still succeeds, but the inner optional is empty. A device without FeatureSet counts
    // as no device, not as an error.
    ASSERT_TRUE(device.has_value());
    EXPECT_FALSE(device->has_value());
}

TEST(HidppDevice, FeatureObjectsOutliveTheDeviceAndKeepObserving) {
    MouseRig rig;
    std::shared_ptr<hidpp::Thumbwheel> wheel;
    {
        const auto device = rig.open();
        // The shared_ptr copy keeps the Thumbwheel alive after the device is destroyed at the end
        // of the block.
        wheel = device.feature<hidpp::Thumbwheel>();
    }
    auto events = wheel->subscribe();
    // Function 0 with bytes {0x00, 0x0C} should decode as rotation 0x000C, which is 12.
    rig.sim->push(rig.mouse->notification(0xFF, hidpp::Thumbwheel::kId, 0, {0x00, 0x0C}));
    // Waits up to five seconds for the event, so a delivery that never happens fails the test
    // instead of hanging it.
    const auto event = events.pop_until(Clock::now() + 5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->rotation, 12);
}

}  // namespace
