// g++ 12 warns falsely, under AddressSanitizer, on moving a device error's detail variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <poll.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "hidpp/feature/wireless_device_status.h"
#include "orvel_device/reconnect.h"
#include "orvel_log/log.h"
#include "orvel_testing/simulated_mouse.h"

namespace orvel_device {
namespace {

using testing::SimulatedMouse;
using Watch = ReconnectWatcher::Watch;

void broadcast(SimulatedMouse& mouse, std::uint8_t status, std::uint8_t request, std::uint8_t reason = 0) {
    mouse.notify(hidpp::WirelessDeviceStatus::kId, 0, {status, request, reason});
}

TEST(Reconnect, ReconnectionOrReconfigurationEndsTheWait) {
    orvel_log::Capture log;
    SimulatedMouse mouse;
    auto watcher = reconnect::watch(mouse.link());
    ASSERT_TRUE(watcher);

    broadcast(mouse, 2, 5);  // neither: logged, and the wait goes on
    broadcast(mouse, 1, 0, 1);
    EXPECT_EQ(watcher->next(), Watch::Back);
    // Status 0 with request 1 is the second kind of broadcast that ends the wait.
    broadcast(mouse, 0, 1);
    EXPECT_EQ(watcher->next(), Watch::Back);
    // Two in a row: one call each.
    broadcast(mouse, 1, 0);
    broadcast(mouse, 1, 1);
    EXPECT_EQ(watcher->next(), Watch::Back);
    EXPECT_EQ(watcher->next(), Watch::Back);
    // try_next returns at once; with both queued broadcasts consumed, nothing is left to report.
    EXPECT_EQ(watcher->try_next(), Watch::Waiting);

    const auto records = log.with_message("the mouse broadcast its status");
    // Five records, one for each broadcast sent, including the first, which ended no wait.
    ASSERT_EQ(records.size(), 5u);
    for (const auto& record : records) {
        EXPECT_EQ(record.level, orvel_log::Level::Debug);
        EXPECT_EQ(record.target, "orvel_device::reconnect");
    }
    // The first record is the one that was passed over; its unknown values print as Other(n) and
    // reason 0 as Unknown.
    ASSERT_NE(records[0].find("broadcast"), nullptr);
    EXPECT_EQ(*records[0].find("broadcast"),
              "WirelessDeviceStatusBroadcast { status: Other(2), request: Other(5), reason: Unknown }");
    EXPECT_EQ(*records[1].find("broadcast"),
              "WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest, reason: PowerSwitchActivated }");
}

TEST(Reconnect, PollLoopsWaitOnItsDescriptor) {
    SimulatedMouse mouse;
    auto watcher = reconnect::watch(mouse.link());
    ASSERT_TRUE(watcher);
    EXPECT_EQ(watcher->try_next(), Watch::Waiting);

    // Status 0 with request 0 ends no wait, so only the second broadcast can yield Back.
    broadcast(mouse, 0, 0);  // examined and passed over
    broadcast(mouse, 0, 1);
    pollfd fd{watcher->fd(), POLLIN, 0};
    Watch watch = Watch::Waiting;
    // Each wake-up examines what is queued; the first broadcast may come alone.
    for (int wakeups = 0; watch == Watch::Waiting && wakeups < 2; ++wakeups) {
        // Waits up to 5000 ms; 1 means the watcher's descriptor became readable.
        ASSERT_EQ(::poll(&fd, 1, 5000), 1);
        watch = watcher->try_next();
    }
    EXPECT_EQ(watch, Watch::Back);
}

TEST(Reconnect, StoppedWaitReturnsWaiting) {
    SimulatedMouse mouse;
    auto watcher = reconnect::watch(mouse.link());
    ASSERT_TRUE(watcher);
    std::stop_source stop;
    stop.request_stop();
    // With the stop already requested, next returns Waiting at once instead of blocking.
    EXPECT_EQ(watcher->next(stop.get_token()), Watch::Waiting);
}

TEST(Reconnect, NeedsTheWirelessStatusFeature) {
    SimulatedMouse mouse(testing::without_feature(hidpp::WirelessDeviceStatus::kId));
    const auto watcher = reconnect::watch(mouse.link());
    ASSERT_FALSE(watcher);
    // The error names the feature the simulated mouse was built without, and its message prints
    // the id in lowercase hex.
    EXPECT_EQ(watcher.error(), DeviceError::unsupported(0x1D4B));
    EXPECT_EQ(watcher.error().message(), "the device does not report feature 0x1d4b");
}

}  // namespace
}  // namespace orvel_device
