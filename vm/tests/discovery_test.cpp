// Discovery over the kernel's own /sys/class/hidraw: simulated devices behind uhid, found
// (or left alone) the way the daemon finds the real mouse.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hidpp/feature/root.h"
#include "orvel_device/discover.h"
#include "orvel_device/link.h"
#include "orvel_testing/bolt_receiver.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/uhid_device.h"

namespace {

using orvel_device::Route;
using orvel_testing::Simulator;
using orvel_testing::UhidDevice;

// What the receiver stand-in's identity register holds, as discovery reads it.
std::string receiver_text() {
    // Bolt routes carry the receiver's identity as text, so the expected routes are built from the
    // default ReceiverState identity, which is what the simulated receiver answers with.
    const auto identity = orvel_testing::ReceiverState{}.identity;
    return std::string(identity.begin(), identity.end());
}

// A simulator for a mouse on its own node. The leave-alone test also uses it only as a recorder of
// anything written to a node.
std::shared_ptr<Simulator> mouse() {
    return std::make_shared<Simulator>(std::make_shared<orvel_testing::MouseModel>());
}

// A receiver with the mouse in `slot` and the other slots empty.
std::shared_ptr<Simulator> receiver_with_mouse_in(std::uint8_t slot) {
    // Pairing just one slot means a scan of this receiver should yield exactly one link.
    auto receiver = std::make_shared<orvel_testing::BoltReceiverModel>();
    receiver->pair(slot, std::make_shared<orvel_testing::MouseModel>());
    return std::make_shared<Simulator>(receiver);
}

// ASSERT cannot be used in a function that returns a value. So a failed creation is recorded
// through EXPECT with its error, and nullptr is returned so that the caller's ASSERT_TRUE stops
// the test.
std::unique_ptr<UhidDevice> create(const orvel_testing::UhidDescription& description,
                                   std::shared_ptr<Simulator> simulator) {
    auto device = UhidDevice::create(description, std::move(simulator));
    EXPECT_TRUE(device) << device.error();
    return device ? std::move(*device) : nullptr;
}

// The routes keep the order in which scan returned the links, so order comparisons stay
// meaningful.
std::vector<Route> routes(const std::vector<orvel_device::Link>& links) {
    std::vector<Route> out;
    for (const auto& link : links) out.push_back(link.route());
    return out;
}

TEST(Discovery, FindsTheMouseOnANodeOfItsOwn) {
    auto device = create(orvel_testing::direct_mouse(), mouse());
    ASSERT_TRUE(device);

    // scan walks every hidraw node in the VM. The count of 1 relies on earlier tests' devices
    // being gone, which happens when their UhidDevice is dropped at the end of the test.
    auto links = orvel_device::discover::scan();
    ASSERT_TRUE(links) << links.error().message();
    ASSERT_EQ(links->size(), 1u);
    const auto& link = links->front();
    EXPECT_EQ(link.route(), Route{Route::Direct{}});
    EXPECT_EQ(link.info().model_id, 0xB042);
    // A node of its own is addressed with device index 0xFF; through a receiver the index is the
    // slot number, as the next test checks with 3.
    EXPECT_EQ(link.device().device_index(), 0xFF);
    EXPECT_TRUE(link.is_connected());
    // The link's channel still talks to the mouse after the scan.
    auto root = link.device().feature<hidpp::Root>();
    ASSERT_TRUE(root);
    // This is a real round trip through the Root feature, so it shows that the scan left the
    // link's channel open and working.
    EXPECT_TRUE(root->get_feature(0x0001));
}

TEST(Discovery, FindsTheMouseInItsReceiverSlot) {
    auto device = create(orvel_testing::bolt_receiver(), receiver_with_mouse_in(3));
    ASSERT_TRUE(device);

    auto links = orvel_device::discover::scan();
    ASSERT_TRUE(links) << links.error().message();
    EXPECT_THAT(routes(*links), testing::ElementsAre(Route{Route::Bolt{receiver_text(), 3}}));
    ASSERT_EQ(links->size(), 1u);
    EXPECT_EQ(links->front().device().device_index(), 3);
    EXPECT_EQ(links->front().info().model_id, 0xB042);
}

TEST(Discovery, ReturnsEveryMouseInTheOrderOfTheClassDirectory) {
    auto receiver = create(orvel_testing::bolt_receiver(), receiver_with_mouse_in(2));
    auto direct = create(orvel_testing::direct_mouse(), mouse());
    ASSERT_TRUE(receiver && direct);

    std::vector<Route> expected;
    // The entries are symlinks, so each one is made canonical before it is compared with
    // sysfs_dir. This way the expected order follows the class directory whatever hidraw numbers
    // the two devices were given.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw")) {
        auto dir = std::filesystem::canonical(entry.path());
        if (dir == receiver->sysfs_dir()) expected.push_back(Route{Route::Bolt{receiver_text(), 2}});
        if (dir == direct->sysfs_dir()) expected.push_back(Route{Route::Direct{}});
    }
    auto links = orvel_device::discover::scan();
    ASSERT_TRUE(links) << links.error().message();
    EXPECT_EQ(routes(*links), expected);
}

// Nodes that discovery must not even open: another vendor, or a HID++ node without the long
// collection. Their simulators would record anything written to them.
TEST(Discovery, LeavesNodesWithoutALogitechHidppCollectionAlone) {
    // This description differs from a direct mouse only in its vendor id.
    auto other_vendor = orvel_testing::direct_mouse();
    other_vendor.vendor_id = 0x1234;
    // This one keeps the receiver's identity but replaces its report descriptor with one that, per
    // the comment above, lacks the long HID++ collection.
    auto short_only = orvel_testing::bolt_receiver();
    short_only.report_descriptor = orvel_testing::hidpp_report_descriptor(true, false);
    std::vector<std::shared_ptr<Simulator>> simulators;
    std::vector<std::unique_ptr<UhidDevice>> devices;
    for (const auto& description : {other_vendor, short_only}) {
        // Each node gets its own simulator, kept here so that afterwards an empty received()
        // proves nothing was written to that node.
        simulators.push_back(mouse());
        devices.push_back(create(description, simulators.back()));
        ASSERT_TRUE(devices.back());
    }

    auto links = orvel_device::discover::scan();
    ASSERT_TRUE(links) << links.error().message();
    EXPECT_THAT(*links, testing::IsEmpty());
    for (const auto& simulator : simulators) EXPECT_THAT(simulator->received(), testing::IsEmpty());
}

}  // namespace
