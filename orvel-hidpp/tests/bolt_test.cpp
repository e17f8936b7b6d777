// The Bolt receiver: recognition, identity register, notification decoding, and the devices
// in its pairing slots.
#include <gtest/gtest.h>

#include "hidpp/feature/device_information.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/receiver/bolt.h"
#include "support.h"

namespace {

using namespace hidpp_test;
using hidpp::BoltReceiver;
using hidpp::Message;
using N = hidpp::ReceiverNotification;
using Bytes = std::vector<std::uint8_t>;
using orvel_testing::BoltReceiverModel;

// A simulated Bolt receiver with a channel over it. Members are built in declaration order, which
// the initialisers rely on: the simulator takes the receiver model, the node takes the simulator,
// and the channel takes the node's transport. value() throws if creation fails, ending the test.
struct ReceiverRig {
    explicit ReceiverRig(orvel_testing::ReceiverState state = {}, hidpp::ChannelOptions options = {})
        : receiver(std::make_shared<BoltReceiverModel>(std::move(state))),
          sim(std::make_shared<orvel_testing::Simulator>(receiver)),
          node(sim, orvel_testing::bolt_receiver_node()),
          channel(hidpp::Channel::create(node.transport(), nullptr, options).value()) {}

    std::shared_ptr<BoltReceiverModel> receiver;
    std::shared_ptr<orvel_testing::Simulator> sim;
    orvel_testing::SimulatedNode node;
    std::shared_ptr<hidpp::Channel> channel;
};

// open accepts the receiver rig but refuses an echo node that reports vendor 0x046D and product
// 0xC549, so recognition rests on the USB ids.
TEST(BoltReceiver, IsRecognisedByItsUsbIds) {
    ReceiverRig bolt;
    EXPECT_TRUE(BoltReceiver::open(bolt.channel).has_value());
    Rig other(std::make_shared<orvel_testing::EchoModel>(), {}, {.vendor_id = 0x046D, .product_id = 0xC549});
    EXPECT_FALSE(BoltReceiver::open(other.channel).has_value());
}

TEST(BoltReceiver, ReadsItsIdentityRegisterAsUtf8) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 16> identity;
        std::optional<std::string> expected;
    };
    // The first expected string gives its length, 16, because building from a bare literal stops
    // at the first zero byte and the identity keeps its padding. The second literal is split after
    // \xA9 since 'c' and 'e' are hex digits that would join the escape. In the third, 0xC3 needs a
    // continuation byte and gets 'L', so the read fails.
    const Case cases[] = {
        {"text with zero padding", {'B', 'O', 'L', 'T', ' ', 'C', '5', '4', '8', 0, 0, 0, 0, 0, 0, 0},
         std::string("BOLT C548\0\0\0\0\0\0\0", 16)},
        {"two-byte character", {'R', 0xC3, 0xA9, 'c', 'e', 'p', 't', 'e', 'u', 'r', ' ', '0', '1', '2', '3', '4'},
         std::string("R\xC3\xA9" "cepteur 01234")},
        {"not UTF-8", {'B', 0xC3, 'L', 'T', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        ReceiverRig bolt({.identity = c.identity});
        const auto receiver = BoltReceiver::open(bolt.channel);
        ASSERT_TRUE(receiver.has_value());
        const auto identity = receiver->read_identity();
        // Each case first sends the register read that read_long_register also makes: a short
        // report to 0xFF with sub-id 0x83 and register 0xFB.
        EXPECT_EQ(bolt.sim->requests().at(0), Message::make_short(0xFF, 0x83, 0xFB, {0, 0, 0})) << c.name;
        if (c.expected) {
            ASSERT_TRUE(identity.has_value()) << c.name;
            EXPECT_EQ(*identity, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(identity.has_value()) << c.name;
            // Text that is not UTF-8 is reported as an unsupported response, not replaced.
            EXPECT_EQ(identity.error(), hidpp::RegisterError::unsupported_response()) << c.name;
        }
    }
}

// decode_notification maps a device index, sub-id and payload to a notification, or to none when
// the sub-id is unknown, the sender is not accepted for it, or the payload fails its checks.
TEST(BoltNotifications, DecodeByTheirSubId) {
    using hidpp::receiver::bolt::decode_notification;
    struct Case {
        const char* name;
        std::uint8_t device_index, sub_id;
        Bytes payload;
        std::optional<N> expected;
    };
    // The model id comes little-endian from the last two connection bytes, 0x42 0xB0 giving
    // 0xB042. The 0x53 and 0x4E notifications decode only from index 0xFF, the receiver itself. A
    // 0x4F name whose length byte says 14 decodes to nothing, and 0xFF can start no UTF-8
    // sequence, so that 0x4D case fails.
    const std::vector<Case> cases = {
        {"connection, link lost", 0x02, 0x41, {0x00, 0x42, 0x42, 0xB0},
         N{N::DeviceConnection{2, 2, 0xB042, false, false}}},
        {"connection, encrypted", 0x01, 0x41, {0x00, 0x25, 0x42, 0xB0},
         N{N::DeviceConnection{1, 0, 0xB042, true, true}}},
        {"0x53", 0xFF, 0x53, {0x00}, N{N::Notification53{true}}},
        {"0x53 from a slot", 0x01, 0x53, {0x00}, std::nullopt},
        {"0x4F record", 0xFF, 0x4F,
         {0x34, 0x12, 0x00, 0x00, 0x07, 0x78, 0x56, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0, 0, 0x99, 0},
         N{N::Notification4FRecord{0x1234, 7, 0x5678, {0x0201, 0x06050403}, 0x99}}},
        {"0x4F name", 0xFF, 0x4F, {0x01, 0x00, 0x01, 0x03, 'M', 'X', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         N{N::Notification4FName{1, "MX4"}}},
        {"0x4F empty name", 0xFF, 0x4F, {0x01, 0x00, 0x01, 0x00}, N{N::Notification4FName{1, ""}}},
        {"0x4F name of 14", 0xFF, 0x4F, {0x01, 0x00, 0x01, 0x0E, 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'},
         std::nullopt},
        {"0x4F other kind", 0xFF, 0x4F, {0x01, 0x00, 0x02}, std::nullopt},
        {"0x4D empty", 0xFF, 0x4D, {0x00, 0x00, '1', '2', 0, 0, 0, 0x0A, 0x0B}, N{N::Notification4D{"", {0x0B0A, 0}}}},
        {"0x4D six digits", 0xFF, 0x4D, {0x00, '1', '2', '3', '4', '5', '6', 0x01, 0x00, 0x02, 0, 0, 0},
         N{N::Notification4D{"123456", {0x0001, 0x02}}}},
        {"0x4D not UTF-8", 0xFF, 0x4D, {0x00, 0xFF, '2'}, std::nullopt},
        {"0x4E code 3", 0xFF, 0x4E, {0x03, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, N{N::Notification4E{5, 3, {1, 2}}}},
        {"0x4E code 4", 0xFF, 0x4E, {0x04}, N{N::Notification4E{4, 4, {}}}},
        {"0x4E from a slot", 0x03, 0x4E, {0x04}, std::nullopt},
        {"unknown sub-id", 0xFF, 0x40, {0x00}, std::nullopt},
    };
    // Comparing optionals checks both that a notification was produced and that it equals the
    // expected one.
    for (const auto& c : cases)
        EXPECT_EQ(decode_notification(c.device_index, c.sub_id, c.payload), c.expected) << c.name;
}

// The echo model answers each request with its own bytes, so the reply to this 0x41 request would
// otherwise read as a notification from slot 1.
TEST(BoltReceiver, SubscribersGetNotificationsButNeverReplies) {
    Rig rig(std::make_shared<orvel_testing::EchoModel>(), {}, orvel_testing::bolt_receiver_node());
    auto receiver = BoltReceiver::open(rig.channel);
    ASSERT_TRUE(receiver.has_value());
    auto notifications = receiver->subscribe();
    // A request whose echoed reply carries sub-id 0x41 completes the request: not a notification.
    const auto request = hidpp::Request::make_short(0x01, 0x41, 0, 4, {0x42, 0x42, 0xB0});
    ASSERT_TRUE(rig.channel->request(request, hidpp::ReplyMatcher::hidpp20(request.message()), false).has_value());
    // Pushed only once the request has completed; had the earlier reply leaked to subscribers, it
    // would be popped first and name slot 1, not 3.
    rig.sim->push(BoltReceiverModel::notification(0x03, 0x41, {0x00, 0x01, 0x42, 0xB0}));
    // Waits at most five seconds; an empty result means nothing arrived.
    const auto n = notifications.pop_until(Clock::now() + 5s);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, (N{N::DeviceConnection{3, 1, 0xB042, false, true}}));
}

// Three ways an index fails to open: 0xFF answers only HID++ 1.0, empty slot 1 is reported as no
// device, and slot 3, made silent, times out after the 300 ms request time-out.
TEST(BoltReceiver, EmptyOrSilentSlotsAndTheReceiverItselfDoNotIdentify) {
    ReceiverRig bolt({}, {.request_timeout = 300ms});
    bolt.sim->locked([&] { bolt.receiver->set_silent(3); });
    struct Case {
        std::uint8_t index;
        hidpp::OpenError error;
    };
    const Case cases[] = {
        {0xFF, hidpp::ProbeError::hidpp10_only()},
        {1, hidpp::ProbeError::no_device()},
        {3, hidpp::ProbeError::channel(hidpp::ChannelError::of(hidpp::ChannelError::Kind::Timeout))},
    };
    for (const auto& c : cases) {
        const auto device = hidpp::HidppDevice::open(bolt.channel, c.index);
        ASSERT_FALSE(device.has_value()) << int(c.index);
        EXPECT_EQ(device.error(), c.error) << int(c.index);
    }
}

// The receiver answers for an empty slot at once, with a HID++ 1.0 error report that echoes
// the HID++ 2.0 request; the request ends with it instead of waiting for its time-out.
TEST(BoltReceiver, FeatureRequestToAnEmptySlotEndsAtOnceWithTheReceiversError) {
    // With a minute-long time-out, any wait for it would show as a hung call.
    ReceiverRig bolt({}, {.request_timeout = 60s});
    // Calls function 1 of feature index 0x05 on slot 2, where nothing is paired.
    const auto r = hidpp::Feature(bolt.channel, 2, 0x05).call(1, {0x01});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), hidpp::FeatureError::feature(orvel_testing::kErrorUnknownDevice));
}

TEST(BoltReceiver, APairedMouseIdentifiesAndNotifiesWithItsSlot) {
    ReceiverRig bolt;
    auto mouse = std::make_shared<orvel_testing::MouseModel>();
    // Pairs the mouse model in slot 2, so requests to index 2 reach it through the receiver.
    bolt.sim->locked([&] { bolt.receiver->pair(2, mouse); });
    const auto device = hidpp::HidppDevice::open(bolt.channel, 2);
    ASSERT_TRUE(device.has_value() && device->has_value());
    const auto& mx = **device;
    EXPECT_EQ(mx.device_index(), 2);
    // 0xB042 is the model id the mouse reports through device information.
    EXPECT_EQ(mx.feature<hidpp::DeviceInformation>()->device_info().value().model_id, 0xB042);

    auto events = mx.feature<hidpp::Thumbwheel>()->subscribe();
    // This report names index 0xFF, not slot 2; the popped rotation of 2 shows the subscription
    // passed over it and took the next one.
    bolt.sim->push(mouse->notification(0xFF, hidpp::Thumbwheel::kId, 0, {0x00, 0x01}));  // not this device
    bolt.sim->push(mouse->notification(2, hidpp::Thumbwheel::kId, 0, {0x00, 0x02}));
    const auto event = events.pop_until(Clock::now() + 5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->rotation, 2);
}

}  // namespace
