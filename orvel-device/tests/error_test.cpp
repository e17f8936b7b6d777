/*
 * Checks that each DeviceError factory gives the expected kind, user message, formatted text and
 * debug form, and that only the access-layer kinds carry an AccessError cause. A second test
 * converts every category of hidpp::FeatureError with DeviceError::from and expects a Protocol
 * error whose message depends only on the category. Channel details and feature error codes are
 * dropped from that message.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hidpp/error.h"
#include "orvel_device/error.h"

namespace orvel_device {
namespace {

TEST(DeviceError, MessagesAndDebugForms) {
    struct Case {
        DeviceError error;
        DeviceError::Kind kind;
        const char* message;
        const char* debug;
    };
    // Kept as a named value so the cause check after the table can compare against the same
    // AccessError.
    const AccessError missing{"could not list /sys/class/hidraw: No such file or directory"};
    const Case cases[] = {
        {DeviceError::enumerate(missing), DeviceError::Kind::Enumerate, "could not enumerate HID devices",
         "Enumerate(AccessError(\"could not list /sys/class/hidraw: No such file or directory\"))"},
        {DeviceError::open(AccessError{"tab\there"}), DeviceError::Kind::Open, "could not open the HID node",
         "Open(AccessError(\"tab\\there\"))"},
        // A C1 control (U+009B, CSI) is escaped like a C0 one; other non-ASCII text stays.
        {DeviceError::open(AccessError{"\xC2\x9B" "2J \xC3\xA9"}), DeviceError::Kind::Open, "could not open the HID node",
         "Open(AccessError(\"\\u{9b}2J \xC3\xA9\"))"},
        {DeviceError::not_hidpp(), DeviceError::Kind::NotHidpp, "the HID node does not speak HID++", "NotHidpp"},
        {DeviceError::handshake("the device does not support HID++2.0 or newer"), DeviceError::Kind::Handshake,
         "HID++ handshake failed: the device does not support HID++2.0 or newer",
         "Handshake(\"the device does not support HID++2.0 or newer\")"},
        {DeviceError::no_feature_set(), DeviceError::Kind::NoFeatureSet, "the device reports no FeatureSet feature",
         "NoFeatureSet"},
        {DeviceError::no_device_information(), DeviceError::Kind::NoDeviceInformation,
         "the device reports no DeviceInformation feature", "NoDeviceInformation"},
        {DeviceError::receiver("a HID++1.0 error occurred"), DeviceError::Kind::Receiver,
         "the receiver did not answer: a HID++1.0 error occurred", "Receiver(\"a HID++1.0 error occurred\")"},
        {DeviceError::unsupported(0x1D4B), DeviceError::Kind::Unsupported,
         "the device does not report feature 0x1d4b", "Unsupported { feature: 7499 }"},
        {DeviceError::unsupported(0x0003), DeviceError::Kind::Unsupported,
         "the device does not report feature 0x0003", "Unsupported { feature: 3 }"},
        {DeviceError::out_of_range("haptic intensity", 101), DeviceError::Kind::OutOfRange,
         "101 is not a valid haptic intensity", "OutOfRange { what: \"haptic intensity\", value: 101 }"},
        {DeviceError::protocol("the HID++ channel returned an error"), DeviceError::Kind::Protocol,
         "HID++ request failed: the HID++ channel returned an error",
         "Protocol(\"the HID++ channel returned an error\")"},
    };
    for (const auto& c : cases) {
        // Streams the message on failure so the failing row can be told apart.
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        EXPECT_EQ(c.error.message(), c.message);
        // Formatting with "{}" must give the user message, not the debug form.
        EXPECT_EQ(fmt::format("{}", c.error), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    // Only the access-layer kinds have a cause.
    ASSERT_NE(DeviceError::enumerate(missing).cause(), nullptr);
    // Dereferenced only after the ASSERT above, which stops the test if cause() is null.
    EXPECT_EQ(*DeviceError::enumerate(missing).cause(), missing);
    EXPECT_EQ(DeviceError::protocol("x").cause(), nullptr);
}

// Channel errors give one message whatever their reason, whether a timeout or an I/O failure.
// Feature errors give one message whatever their code, for example 2 or 9.
TEST(DeviceError, FromFeatureErrorKeepsOnlyTheMessage) {
    using hidpp::ChannelError;
    using hidpp::FeatureError;
    struct Case {
        FeatureError error;
        const char* message;
    };
    const Case cases[] = {
        {FeatureError::channel(ChannelError::of(ChannelError::Kind::Timeout)),
         "HID++ request failed: the HID++ channel returned an error"},
        {FeatureError::channel(ChannelError::implementation({"writing to the HID node failed: Input/output error"})),
         "HID++ request failed: the HID++ channel returned an error"},
        {FeatureError::feature(2), "HID++ request failed: a HID++2.0 feature returned an error"},
        {FeatureError::feature(9), "HID++ request failed: a HID++2.0 feature returned an error"},
        {FeatureError::unsupported_response(),
         "HID++ request failed: the received response from the device is (partly) unsupported"},
    };
    for (const auto& c : cases) {
        // Every FeatureError category must map to Kind::Protocol.
        const DeviceError error = DeviceError::from(c.error);
        EXPECT_EQ(error.kind(), DeviceError::Kind::Protocol);
        EXPECT_EQ(error.message(), c.message);
    }
    // A time-out and a broken node read the same.
    EXPECT_EQ(DeviceError::from(cases[0].error), DeviceError::from(cases[1].error));
}

}  // namespace
}  // namespace orvel_device
