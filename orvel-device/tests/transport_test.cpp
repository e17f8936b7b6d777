/*
 * Tests HidrawTransport against file descriptors that act like a hidraw node. SOCK_SEQPACKET
 * socketpairs keep one report per datagram, as a node does. A pty whose far end is closed fails
 * with EIO, as a node that has gone away does. A directory descriptor gives failures that are not
 * disconnects. Reads wait on an EventFd stop signal, writes take a deadline and a stop descriptor,
 * and open() is checked against entries in a fake sysfs.
 */
#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hidpp/channel.h"
#include "hidpp/sync.h"
#include "orvel_device/transport.h"
#include "orvel_log/log.h"
#include "orvel_testing/fake_sysfs.h"

namespace orvel_device {
namespace {

using namespace std::chrono_literals;
using Buffer = std::array<std::uint8_t, hidpp::kMaxReportLength>;

// Ids and usages are given so the transport has something to report back. The name carries an
// escape sequence so the disconnect log can be checked to keep it byte for byte.
NodeDescription node(std::uint16_t usage_page = 0xFF00, std::uint16_t usage = 0x0002) {
    return NodeDescription{"/sys/devices/test/hidraw/hidraw0", "Test \x1b[31mnode", std::nullopt, 0x046D, 0xC548,
                           usage_page, usage};
}

// Adds O_NONBLOCK to the existing flags. ASSERT_EQ in a void helper only returns from the helper,
// not from the calling test.
void set_nonblocking(int fd) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// A pty whose other end is closed already: reading the master then fails with EIO, writing the
// slave fails with EIO and reading it hits end of file.
struct HungUpPty {
    int master = -1;
    int slave = -1;

    // Raw mode on the slave keeps the terminal line discipline from altering report bytes.
    HungUpPty() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
    }
    // Each hands over one end and closes the other.
    int take_master() {
        ::close(slave);
        set_nonblocking(master);
        return master;
    }
    int take_slave() {
        ::close(master);
        set_nonblocking(slave);
        return slave;
    }
};

// SOCK_SEQPACKET keeps each send as one datagram, so a read returns exactly one report. The host
// end, made non-blocking, is handed to the transport, and the device end plays the node.
struct SocketPair {
    int host = -1;
    int device = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        host = fds[0];
        device = fds[1];
        set_nonblocking(host);
    }
    // Only the device end is closed here; the host end was given to the transport.
    ~SocketPair() { ::close(device); }
};

// The report kinds come from the usage page and usage alone. A usage of 0x0202 yields only the
// second kind, while 0x0002 yields both, on either page.
TEST(HidrawTransport, DeclaresReportKindsByCollection) {
    struct Case {
        std::uint16_t usage_page, usage;
        hidpp::ReportKinds kinds;
    };
    const Case cases[] = {
        {0xFF43, 0x0202, {false, true}},
        {0xFF00, 0x0002, {true, true}},
        {0xFF43, 0x0002, {true, true}},
    };
    for (const auto& c : cases) {
        // A fresh pair for each case, so every transport owns its own descriptor.
        SocketPair pair;
        const HidrawTransport transport(node(c.usage_page, c.usage), pair.host);
        EXPECT_EQ(transport.report_kinds(), c.kinds) << std::hex << c.usage_page << ":" << c.usage;
        EXPECT_EQ(transport.vendor_id(), 0x046D);
        EXPECT_EQ(transport.product_id(), 0xC548);
        EXPECT_TRUE(transport.is_connected());
    }
}

TEST(HidrawTransport, NeverReadsTheReportDescriptor) {
    SocketPair pair;
    const HidrawTransport transport(node(), pair.host);
    std::array<std::uint8_t, 64> buffer{};
    // Asked twice, the refusal is the same each time.
    for (int i = 0; i < 2; ++i) {
        const auto result = transport.report_descriptor(buffer);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message,
                  "report descriptors are never read; enumeration pre-filters to HID++ collections");
    }
}

TEST(HidrawTransport, KeepsReportBoundaries) {
    SocketPair pair;
    const HidrawTransport transport(node(), pair.host);
    const hidpp::sync::EventFd stop;

    // Reports of 7, 20 and 2 bytes, so a read that merged or split them would show up in the
    // length.
    const std::vector<std::vector<std::uint8_t>> sent = {
        {0x10, 0xFF, 0x00, 0x1A, 0x01, 0x02, 0x03},
        {0x11, 0x01, 0x04, 0x00, 0x00, 0x53, 0x00, 0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F},
        {0x20, 0x01},
    };
    // All reports are sent before the first read, so they sit queued together.
    for (const auto& report : sent) ASSERT_EQ(::send(pair.device, report.data(), report.size(), 0), ssize_t(report.size()));
    for (const auto& report : sent) {
        Buffer buffer{};
        const auto read = transport.read_report(buffer, stop.fd());
        // The outer failure is an error. An empty inner value means the read ended on the stop
        // signal rather than on a report.
        ASSERT_TRUE(read && *read) << (read ? "stopped" : read.error().message);
        // The inner value is the byte count of the one report read.
        ASSERT_EQ(**read, report.size());
        EXPECT_TRUE(std::equal(report.begin(), report.end(), buffer.begin()));
    }

    // Writes arrive one report each, whole.
    const std::array<std::uint8_t, 7> short_report{0x10, 0xFF, 0x83, 0xFB, 0, 0, 0};
    // The last byte is set so that a write cut short would fail the comparison.
    std::array<std::uint8_t, 20> long_report{0x11, 0x03, 0x05, 0x3C};
    long_report[19] = 0xEE;
    ASSERT_TRUE(transport.write_report(short_report));
    ASSERT_TRUE(transport.write_report(long_report));
    std::array<std::uint8_t, 64> received{};
    // A 64-byte receive returns 7 and then 20 bytes: each write became exactly one datagram.
    EXPECT_EQ(::recv(pair.device, received.data(), received.size(), 0), 7);
    EXPECT_TRUE(std::equal(short_report.begin(), short_report.end(), received.begin()));
    EXPECT_EQ(::recv(pair.device, received.data(), received.size(), 0), 20);
    EXPECT_TRUE(std::equal(long_report.begin(), long_report.end(), received.begin()));
}

TEST(HidrawTransport, ReadWaitsForAReportOrTheStopSignal) {
    SocketPair pair;
    const HidrawTransport transport(node(), pair.host);
    const hidpp::sync::EventFd stop;

    // The read runs on another thread and blocks, because no report is queued on the host side.
    auto read = std::async(std::launch::async, [&] {
        Buffer buffer{};
        return transport.read_report(buffer, stop.fd());
    });
    // A read waiting for a report holds up no write.
    const std::array<std::uint8_t, 7> report{0x10, 0xFF, 0x00, 0x1A, 0, 0, 0};
    ASSERT_TRUE(transport.write_report(report));
    // Only the stop signal ends the read. It returns success with no report, not an error, and the
    // node stays connected.
    stop.signal();
    const auto result = read.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_TRUE(transport.is_connected());
}

// The master of a hung-up pty fails reads with EIO. The transport must mark itself disconnected,
// log once at Debug, and park until stopped.
TEST(HidrawTransport, ReadThatFindsTheNodeGoneNeverCompletes) {
    orvel_log::Capture log;
    HungUpPty pty;
    const HidrawTransport transport(node(), pty.take_master());
    const hidpp::sync::EventFd stop;

    auto read = std::async(std::launch::async, [&] {
        Buffer buffer{};
        return transport.read_report(buffer, stop.fd());
    });
    // The read meets EIO at once; it must stay parked instead of returning to be retried.
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);
    stop.signal();
    const auto result = read.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::nullopt);
    EXPECT_FALSE(transport.is_connected());

    const auto events = log.with_message("HID++ node disconnected");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(events[0].target, "orvel_device::transport");
    ASSERT_NE(events[0].find("name"), nullptr);
    // The name is logged exactly as given, escape byte included.
    EXPECT_EQ(*events[0].find("name"), "Test \x1b[31mnode");
}

TEST(HidrawTransport, ChannelOnAGoneNodeStaysIdleAndShutsDown) {
    HungUpPty pty;
    auto transport = std::make_shared<HidrawTransport>(node(), pty.take_master());
    {
        // node() declares both report kinds, so creation succeeds and starts the reader thread.
        auto channel = hidpp::Channel::create(transport);
        ASSERT_TRUE(channel);
        // A request's write still goes out on the master side; nobody answers it.
        const auto reply = (*channel)->request(hidpp::Request::make_short(0xFF, 0x00, 1, 1),
                                               hidpp::ReplyMatcher::hidpp20(hidpp::Request::make_short(0xFF, 0x00, 1, 1).message()),
                                               false, hidpp::Cancel{{}, std::chrono::steady_clock::now() + 50ms});
        EXPECT_FALSE(reply);
    }  // destroying the channel stops its parked reader
    // The reader's read met EIO and marked the transport disconnected.
    EXPECT_FALSE(transport->is_connected());
}

TEST(HidrawTransport, WriteThatFindsTheNodeGoneFailsAndLogsOnce) {
    orvel_log::Capture log;
    HungUpPty pty;
    // The slave of a pty whose master is closed fails writes with EIO.
    const HidrawTransport transport(node(), pty.take_slave());
    const std::array<std::uint8_t, 7> report{0x10, 0xFF, 0x00, 0x1A, 0, 0, 0};

    const auto first = transport.write_report(report);
    ASSERT_FALSE(first);
    // The error text carries the system's message for EIO.
    EXPECT_THAT(first.error().message, ::testing::HasSubstr("Input/output error"));
    EXPECT_FALSE(transport.is_connected());
    // A disconnected transport still attempts the write. The second failure leaves the state as it
    // was and logs nothing more.
    EXPECT_FALSE(transport.write_report(report));  // still tried, still failing
    EXPECT_FALSE(transport.is_connected());
    EXPECT_EQ(log.with_message("HID++ node disconnected").size(), 1u);
}

TEST(HidrawTransport, OtherFailuresLeaveTheNodeConnected) {
    orvel_log::Capture log;
    // A directory: reading fails with EISDIR, writing (read-only descriptor) with EBADF.
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const HidrawTransport transport(node(), fd);
    const hidpp::sync::EventFd stop;
    Buffer buffer{};
    // Unlike EIO, this failure returns at once as an error rather than parking.
    const auto read = transport.read_report(buffer, stop.fd());
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, ::testing::HasSubstr("reading from the HID node failed"));
    const std::array<std::uint8_t, 7> report{0x10, 0xFF, 0x00, 0x1A, 0, 0, 0};
    EXPECT_FALSE(transport.write_report(report));
    EXPECT_TRUE(transport.is_connected());
    EXPECT_TRUE(log.with_message("HID++ node disconnected").empty());
}

// Four threads write 50 reports each. Every thread fills bytes 1 to 19 with its own value, so a
// report mixed from two writes would show differing bytes.
TEST(HidrawTransport, ConcurrentWritesEachGoOutWhole) {
    SocketPair pair;
    const HidrawTransport transport(node(), pair.host);
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t)
            writers.emplace_back([&, t] {
                // fill overwrites the 0x11 from the initializer, so the report id is set again
                // afterwards.
                std::array<std::uint8_t, 20> report{0x11};
                report.fill(static_cast<std::uint8_t>(t + 1));
                report[0] = 0x11;
                for (int i = 0; i < kEach; ++i) EXPECT_TRUE(transport.write_report(report));
            });
        // Drain meanwhile, so a full socket makes writers wait for writability.
        std::array<std::uint8_t, 64> received{};
        // 200 receives, one for each write. The jthreads join at the end of the block, after
        // draining.
        for (int i = 0; i < kThreads * kEach; ++i) {
            ASSERT_EQ(::recv(pair.device, received.data(), received.size(), 0), 20);
            // Every byte after the id matches byte 1, so no report interleaves another's bytes.
            EXPECT_TRUE(std::all_of(received.begin() + 1, received.begin() + 20,
                                    [&](std::uint8_t b) { return b == received[1]; }));
        }
    }
}

// A node that takes no report holds a write, and the writes queued behind it for the write
// lock, only until each one's limit.
TEST(HidrawTransport, StalledWritesGiveUpAtTheirLimit) {
    SocketPair pair;
    const HidrawTransport transport(node(), pair.host);
    const std::array<std::uint8_t, 20> report{0x11, 0xFF};
    // Fills the socket's buffer until a non-blocking send fails, leaving no room for another
    // report.
    while (::send(pair.host, report.data(), report.size(), MSG_DONTWAIT) > 0) {
    }
    const hidpp::sync::EventFd stop;
    // The flag only makes the second write start after the first thread runs. Which of the two
    // holds the lock is not fixed.
    std::atomic<bool> first_writing = false;
    auto first = std::async(std::launch::async, [&] {
        first_writing = true;
        // No deadline: only the stop descriptor can end this write.
        return transport.write_report(report, {std::chrono::steady_clock::time_point::max(), stop.fd()});
    });
    while (!first_writing) std::this_thread::yield();
    // Whether it waits for the lock or for room, the second write ends at its deadline.
    const auto started = std::chrono::steady_clock::now();
    // A 50 ms deadline and -1 in place of a stop descriptor. Reaching the limit is a success
    // holding false, not an error.
    const auto second = transport.write_report(report, {started + 50ms, -1});
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(*second);
    // The write waited until its deadline instead of failing at once.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // The stop signal ends the first write the same way, with false.
    stop.signal();
    const auto stopped = first.get();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_FALSE(*stopped);
    // Room again: the next write goes out, the lock free of the writes that gave up.
    std::array<std::uint8_t, 64> drained{};
    // Drains every queued datagram so there is room again.
    while (::recv(pair.device, drained.data(), drained.size(), MSG_DONTWAIT) > 0) {
    }
    // Succeeds within 5 s only if neither abandoned write left the lock held.
    const auto third = transport.write_report(report, {std::chrono::steady_clock::now() + 5s, -1});
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(*third);
    // Giving up at a limit is not a disconnect.
    EXPECT_TRUE(transport.is_connected());
}

TEST(HidrawTransport, OpenRefusesWhatIsNoHidrawNode) {
    orvel_testing::FakeSysfs sysfs;
    struct Case {
        const char* name;
        std::optional<std::string> devname;  // none: no DEVNAME line
        const char* error;                   // part of the access error's text
    };
    const Case cases[] = {
        {"no DEVNAME", std::nullopt, "has no DEVNAME"},
        {"climbs out of /dev", "..", "not a device name"},
        {"a path", "../etc/passwd", "not a device name"},
        {"a subdirectory", "usb/hiddev0", "not a device name"},
        {"the directory itself", ".", "not a device name"},
        {"empty", "", "not a device name"},
        {"missing", "hidraw-not-here", "No such file or directory"},
        {"a directory", "shm", "could not open /dev/shm"},
        {"a character device that is not hidraw", "null", "not a hidraw node: /dev/null"},
    };
    // Gives each fake entry a distinct name: hidraw0, hidraw1, and so on.
    int n = 0;
    for (const auto& c : cases) {
        orvel_testing::FakeHidNode fake;
        fake.entry = "hidraw" + std::to_string(n++);
        fake.devname = c.devname;
        fake.omit_devname = !c.devname;
        // Every case carries the same HID++ descriptor, so only the device name differs between
        // cases.
        fake.report_descriptor = orvel_testing::descriptors::hidpp_device();
        NodeDescription description = node();
        // The fake sysfs returns the entry's path, which open() then reads.
        description.path = sysfs.add(fake);
        const auto opened = HidrawTransport::open(description);
        ASSERT_FALSE(opened) << c.name;
        // Matched as a substring, since each error also carries the path or the system's message.
        EXPECT_THAT(opened.error().message, ::testing::HasSubstr(c.error)) << c.name;
    }
}

}  // namespace
}  // namespace orvel_device
