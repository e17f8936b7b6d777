// A HID++ Channel over the hidraw transport on a real kernel node: round trips and
// notifications through hidraw and uhid, and the device going away under an open channel.
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hidpp/channel.h"
#include "hidpp/feature.h"
#include "hidpp/protocol.h"
#include "hidpp/sync.h"
#include "orvel_device/transport.h"
#include "orvel_log/log.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/uhid_device.h"
#include "threads.h"

namespace {

using namespace std::chrono_literals;
using orvel_testing::Simulator;
using orvel_testing::UhidDescription;
using orvel_testing::UhidDevice;

struct NodeCase {
    const char* label;
    UhidDescription (*description)();
    std::uint16_t usage_page;  // of the HID++ collection that enumeration keeps
    std::uint16_t usage;
    bool short_reports;  // whether the node takes short reports
};

class HidrawChannel : public testing::TestWithParam<NodeCase> {
protected:
    void SetUp() override {
        const auto& c = GetParam();
        auto description = c.description();
        auto device = UhidDevice::create(description, simulator_);
        ASSERT_TRUE(device) << device.error();
        device_ = std::move(*device);
        auto transport = orvel_device::HidrawTransport::open({
            .path = device_->sysfs_dir(),
            .name = description.name,
            .serial = description.uniq.empty() ? std::nullopt : std::optional(description.uniq),
            .vendor_id = description.vendor_id,
            .product_id = description.product_id,
            .usage_page = c.usage_page,
            .usage = c.usage,
        });
        ASSERT_TRUE(transport) << transport.error().debug();
        transport_ = *transport;
        // The channel's reader is the one thread that creating the channel adds.
        const auto before = orvel_vm::thread_ids();
        auto channel = hidpp::Channel::create(transport_);
        ASSERT_TRUE(channel) << channel.error().debug();
        channel_ = *channel;
        for (pid_t id : orvel_vm::thread_ids())
            if (!before.contains(id)) reader_ = id;
    }

    std::shared_ptr<Simulator> simulator_ =
        std::make_shared<Simulator>(std::make_shared<orvel_testing::EchoModel>());
    std::unique_ptr<UhidDevice> device_;
    std::shared_ptr<orvel_device::HidrawTransport> transport_;
    std::shared_ptr<hidpp::Channel> channel_;
    pid_t reader_ = 0;
};

TEST_P(HidrawChannel, RequestsFromSeveralThreadsGetTheirOwnReplies) {
    constexpr int kThreads = 3, kRequests = 10;
    std::vector<std::future<void>> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&, t] {
            hidpp::Feature feature(channel_, static_cast<std::uint8_t>(1 + t), 0x05);
            for (int i = 0; i < kRequests; ++i) {
                const std::uint8_t tag = static_cast<std::uint8_t>(t * kRequests + i);
                auto reply = feature.call(2, {tag, 0xA0, 0x0B});
                ASSERT_TRUE(reply) << reply.error().debug();
                EXPECT_EQ(reply->device_index(), 1 + t);
                EXPECT_EQ(reply->function(), 2);
                EXPECT_THAT(reply->params().first(4), testing::ElementsAre(tag, 0xA0, 0x0B, 0x00));
            }
        }));
    }
    for (auto& worker : workers) worker.get();

    // A long request, and what reached the device: short reports only where the node takes them.
    hidpp::Feature feature(channel_, 0xFF, 0x07);
    auto reply = feature.call_long(3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->param(15), 16);
    auto received = simulator_->received();
    ASSERT_EQ(received.size(), kThreads * kRequests + 1u);
    for (std::size_t i = 0; i + 1 < received.size(); ++i)
        EXPECT_EQ(received[i].size(), GetParam().short_reports ? 7u : 20u);
    EXPECT_EQ(received.back().size(), 20u);
}

TEST_P(HidrawChannel, NotificationsReachTheObservers) {
    auto [sender, receiver] = hidpp::sync::make_queue<std::pair<hidpp::Message, bool>>();
    auto registration = channel_->observe([sender](const hidpp::Message& message, bool matched) mutable {
        sender.send({message, matched});
    });
    const auto notifications = {hidpp::Message::make_long(0x02, 0x05, 0x00, {0x01, 0x52}),
                                hidpp::Message::make_long(0xFF, 0x09, 0x10, {0x7F})};
    for (const auto& notification : notifications) simulator_->push(notification);
    for (const auto& notification : notifications) {
        auto seen = receiver.pop_until(std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->first, notification);
        EXPECT_FALSE(seen->second);
    }
}

TEST_P(HidrawChannel, ADestroyedDeviceLeavesTheReaderIdleAndTheChannelShutsDown) {
    std::optional<hidpp::Feature> feature(std::in_place, channel_, 0x01, 0x05);
    ASSERT_TRUE(feature->call(1));
    ASSERT_NE(reader_, 0);
    orvel_log::Capture capture;

    device_->destroy();
    // The reader's own handling of the loss is not measured: under an emulated CPU on a loaded
    // host it alone can take tens of milliseconds.
    for (const auto until = std::chrono::steady_clock::now() + 20s;
         transport_->is_connected() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(transport_->is_connected());
    std::this_thread::sleep_for(50ms);
    // A measurement window, not a wait for anything: a reader that spun on the dead node, or
    // kept failing reads, would use this time up.
    const auto cpu_before = orvel_vm::cpu_time(reader_);
    std::this_thread::sleep_for(500ms);
    const auto spent = orvel_vm::cpu_time(reader_) - cpu_before;
    EXPECT_LT(spent, 20ms);
    EXPECT_THAT(capture.with_message("read_report error"), testing::IsEmpty());

    auto reply = feature->call(1);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), hidpp::FeatureError::Kind::Channel);
    EXPECT_FALSE(transport_->write_report(hidpp::Message::make_long(0x01, 0x05, 0x10).bytes()));
    EXPECT_EQ(capture.with_message("HID++ node disconnected").size(), 1u);

    // Dropping the channel stops the parked reader; the last owner closes the node's file.
    const auto node = device_->hidraw_node();
    ASSERT_EQ(orvel_vm::descriptors_open_on(node), 1u);
    auto shutdown = std::async(std::launch::async, [&] {
        feature.reset();
        channel_.reset();
        transport_.reset();
    });
    ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(orvel_vm::thread_gone(reader_, 5s));
    EXPECT_EQ(orvel_vm::descriptors_open_on(node), 0u);
}

INSTANTIATE_TEST_SUITE_P(, HidrawChannel,
                         testing::Values(NodeCase{"BoltReceiver", orvel_testing::bolt_receiver, 0xFF00, 0x0002, true},
                                         NodeCase{"DirectMouse", orvel_testing::direct_mouse, 0xFF43, 0x0202, false}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
