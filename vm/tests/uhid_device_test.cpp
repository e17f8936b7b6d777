// The uhid harness against the real kernel: the node that hid-generic and hidraw make for
// a simulated device, the simulator's answers and notifications coming out of it, and the
// device going away under an open node.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <expected>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evdev.h"
#include "hidpp/protocol.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/uhid_device.h"

namespace {

using orvel_testing::Report;
using orvel_testing::Simulator;
using orvel_testing::UhidDescription;
using orvel_testing::UhidDevice;

// Per the Case comment, the echo simulator answers each request with its header and parameters.
std::shared_ptr<Simulator> echo() {
    return std::make_shared<Simulator>(std::make_shared<orvel_testing::EchoModel>());
}

// Messages are turned into raw Reports so they can be compared with what the node reads and with
// the simulator's received().
Report bytes(const hidpp::Message& message) { return Report(message.bytes().begin(), message.bytes().end()); }

// The file is read byte for byte, which also works for the binary report descriptor.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A raw hidraw descriptor opened for reading and writing. O_NONBLOCK makes read depend on poll for
// its waiting, so read never blocks past the 5 s limit.
class Node {
public:
    explicit Node(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {}
    ~Node() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

    // One report, or the errno of the failed read; waits at most 5 s for it.
    std::expected<Report, int> read() const {
        pollfd pfd{fd_, POLLIN, 0};
        // A poll error and a timeout both come back as ETIMEDOUT. On a destroyed device poll
        // returns 1 at once, and the read below then yields EIO.
        if (::poll(&pfd, 1, 5000) != 1) return std::unexpected(ETIMEDOUT);
        // hidraw returns one report per read, and 64 bytes is more than the 20 bytes of a long
        // report, so n is that report's length.
        std::array<std::uint8_t, 64> buffer{};
        ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n < 0) return std::unexpected(errno);
        return Report(buffer.begin(), buffer.begin() + n);
    }

    std::expected<void, int> write(const Report& report) const {
        // Only failure is reported; a short write is not told apart from a full one.
        if (::write(fd_, report.data(), report.size()) < 0) return std::unexpected(errno);
        return {};
    }

private:
    int fd_;
};

const hidpp::Message kShortRequest = hidpp::Message::make_short(0xFF, 0x00, 0x1A, {0x00, 0x00, 0x5A});
// The long request uses feature index 0x05, which the delay fault in
// DelayedRepliesComeOutWhenTheyAreDue matches; the short request uses feature index 0x00, which
// that fault does not match.
const hidpp::Message kLongRequest = hidpp::Message::make_long(0x01, 0x05, 0x1A, {0x01, 0x02});

struct Case {
    const char* label;
    UhidDescription (*description)();
    // This is the HID_ID line from uevent: a 4-digit bus, then 8-digit vendor and product, as in
    // "0003:0000046D:0000C548".
    const char* hid_id;
    // The receiver case sends both a short and a long request. The direct mouse case sends only
    // the long one, since that node takes long reports only.
    std::vector<hidpp::Message> requests;  // each is answered with its header and parameters
};

class UhidDeviceCase : public testing::TestWithParam<Case> {};

TEST_P(UhidDeviceCase, AppearsAsAHidrawNodeWithItsIdentityAndDescriptor) {
    const auto& c = GetParam();
    auto description = c.description();
    auto device = UhidDevice::create(description, echo());
    ASSERT_TRUE(device) << device.error();

    // sysfs_dir is the hidraw class directory, and its last component (hidrawN) also names the
    // node under /dev.
    auto dir = std::filesystem::path((*device)->sysfs_dir());
    auto name = dir.filename().string();
    EXPECT_EQ((*device)->hidraw_node(), "/dev/" + name);
    // The class entry is a symlink, so canonical resolves it to the same device directory.
    EXPECT_EQ(std::filesystem::canonical("/sys/class/hidraw/" + name), dir);
    auto uevent = read_file(dir / "device/uevent");
    EXPECT_THAT(uevent, testing::HasSubstr(std::string("HID_ID=") + c.hid_id + "\n"));
    EXPECT_THAT(uevent, testing::HasSubstr("HID_NAME=" + description.name + "\n"));
    EXPECT_THAT(read_file(dir / "uevent"), testing::HasSubstr("DEVNAME=" + name + "\n"));
    auto descriptor = read_file(dir / "device/report_descriptor");
    EXPECT_EQ(Report(descriptor.begin(), descriptor.end()), description.report_descriptor);

    Node node((*device)->hidraw_node());
    ASSERT_GE(node.fd(), 0);
    hidraw_devinfo info{};
    ASSERT_EQ(::ioctl(node.fd(), HIDIOCGRAWINFO, &info), 0);
    // hidraw_devinfo holds vendor and product as signed 16-bit values. An id such as 0xC548 is
    // above the int16 range, so the expected value is cast to the same bit pattern.
    EXPECT_EQ(info.vendor, static_cast<std::int16_t>(description.vendor_id));
    EXPECT_EQ(info.product, static_cast<std::int16_t>(description.product_id));
    int size = 0;
    ASSERT_EQ(::ioctl(node.fd(), HIDIOCGRDESCSIZE, &size), 0);
    EXPECT_EQ(static_cast<std::size_t>(size), description.report_descriptor.size());
}

TEST_P(UhidDeviceCase, TheSimulatorAnswersThroughTheNode) {
    const auto& c = GetParam();
    auto device = UhidDevice::create(c.description(), echo());
    ASSERT_TRUE(device) << device.error();
    Node node((*device)->hidraw_node());
    ASSERT_GE(node.fd(), 0);

    std::vector<Report> written;
    for (const auto& request : c.requests) {
        written.push_back(bytes(request));
        ASSERT_TRUE(node.write(written.back()));
        // Replies come back in long form, so a short request's expected reply is its to_long().
        EXPECT_EQ(node.read(), bytes(request.to_long()));
    }
    // received() holds each written report exactly as sent, in order, so a short request stays 7
    // bytes long there.
    EXPECT_EQ((*device)->simulator().received(), written);

    // A notification the device sends on its own.
    auto notification = hidpp::Message::make_long(0x01, 0x05, 0x00, {0x50});
    (*device)->simulator().push(notification);
    EXPECT_EQ(node.read(), bytes(notification));
}

INSTANTIATE_TEST_SUITE_P(UhidDevice, UhidDeviceCase,
                         testing::Values(Case{"BoltReceiver", orvel_testing::bolt_receiver,
                                              "0003:0000046D:0000C548", {kShortRequest, kLongRequest}},
                                         Case{"DirectMouse", orvel_testing::direct_mouse,
                                              "0005:0000046D:0000B042", {kLongRequest}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(UhidDevice, DelayedRepliesComeOutWhenTheyAreDue) {
    auto device = UhidDevice::create(orvel_testing::bolt_receiver(), echo());
    ASSERT_TRUE(device) << device.error();
    (*device)->simulator().add_fault({.match = {.feature_index = 0x05}, .delay = std::chrono::milliseconds(200)});
    Node node((*device)->hidraw_node());
    ASSERT_GE(node.fd(), 0);

    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.write(bytes(kLongRequest)));
    ASSERT_TRUE(node.write(bytes(kShortRequest)));
    // The undelayed reply to the short request comes first, even though that request was written
    // second, so a held-back reply does not block later ones.
    EXPECT_EQ(node.read(), bytes(kShortRequest.to_long()));
    EXPECT_EQ(node.read(), bytes(kLongRequest));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

TEST(UhidDevice, DestroyingItTellsTheOpenNodeThatTheDeviceIsGone) {
    auto device = UhidDevice::create(orvel_testing::bolt_receiver(), echo());
    ASSERT_TRUE(device) << device.error();
    auto dir = (*device)->sysfs_dir();
    Node node((*device)->hidraw_node());
    ASSERT_GE(node.fd(), 0);

    (*device)->destroy();
    // destroy removes the sysfs directory before it returns, so the check needs no wait.
    EXPECT_FALSE(std::filesystem::exists(dir));
    pollfd pfd{node.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 0), 1);  // gone reads as ready, at once and for good
    EXPECT_TRUE(pfd.revents & POLLHUP);
    // Reads keep failing with EIO on every attempt; they never block or return data.
    EXPECT_EQ(node.read(), std::unexpected(EIO));
    EXPECT_EQ(node.read(), std::unexpected(EIO));
    // A write fails with ENODEV, and the next check shows that nothing reached the simulator.
    EXPECT_EQ(node.write(bytes(kShortRequest)), std::unexpected(ENODEV));
    EXPECT_THAT((*device)->simulator().received(), testing::IsEmpty());
    (*device)->destroy();  // a second time does nothing
}

TEST(UhidDevice, TwoDevicesGetTheirOwnNodes) {
    auto receiver = UhidDevice::create(orvel_testing::bolt_receiver(), echo());
    auto mouse = UhidDevice::create(orvel_testing::direct_mouse(), echo());
    ASSERT_TRUE(receiver) << receiver.error();
    ASSERT_TRUE(mouse) << mouse.error();
    EXPECT_NE((*receiver)->hidraw_node(), (*mouse)->hidraw_node());
    auto sysfs = (*mouse)->sysfs_dir();
    // Dropping the unique_ptr destroys that device alone, and the receiver's node stays.
    mouse->reset();
    EXPECT_FALSE(std::filesystem::exists(sysfs));
    EXPECT_TRUE(std::filesystem::exists((*receiver)->sysfs_dir()));
}

TEST(UhidDevice, TheMouseCollectionBecomesAnInputDevice) {
    auto mouse = UhidDevice::create(orvel_testing::direct_mouse(), echo());
    ASSERT_TRUE(mouse) << mouse.error();
    // The HID device's directory holds its hidraw node and its input device.
    auto hid_dir = std::filesystem::path((*mouse)->sysfs_dir()).parent_path().parent_path();
    std::string node;
    // If more than one event entry exists, node keeps the last one found.
    for (const auto& input : std::filesystem::directory_iterator(hid_dir / "input"))
        for (const auto& entry : std::filesystem::directory_iterator(input.path()))
            if (entry.path().filename().string().starts_with("event")) node = entry.path().filename();
    ASSERT_FALSE(node.empty());
    orvel_vm::EventNode events("/dev/input/" + node);
    ASSERT_TRUE(events.is_open());

    // Left button down, 5 right, 3 up, one wheel notch away from the user.
    ASSERT_TRUE((*mouse)->send_input(Report{0x02, 0x01, 0x05, 0x00, 0xFD, 0xFF, 0x01}));
    auto frame = events.next_frame();
    ASSERT_TRUE(frame) << frame.error();
    using E = orvel_vm::InputEvent;
    // The events are compared without order, since their order within the frame is the kernel's.
    // The notch shows up both as REL_WHEEL 1 and as REL_WHEEL_HI_RES 120, 120 being the kernel's
    // high-resolution units per notch.
    EXPECT_THAT(*frame, testing::UnorderedElementsAre(E{EV_MSC, MSC_SCAN, 0x90001}, E{EV_KEY, BTN_LEFT, 1},
                                                      E{EV_REL, REL_X, 5}, E{EV_REL, REL_Y, -3},
                                                      E{EV_REL, REL_WHEEL, 1}, E{EV_REL, REL_WHEEL_HI_RES, 120}));
    // One input report gives exactly one frame, with nothing after it.
    EXPECT_FALSE(events.has_pending());
}

}  // namespace
