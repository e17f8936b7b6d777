#include "orvel_testing/uhid_device.h"

#include "orvel_testing/socketpair_transport.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/uhid.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvel_testing {
namespace {

// Bus types of <linux/input.h>.
constexpr std::uint16_t kBusUsb = 0x03;
constexpr std::uint16_t kBusBluetooth = 0x05;

// A Bluetooth mouse: buttons, motion and wheel, then the long-only HID++ collection.
constexpr std::uint8_t kDirectMouseDescriptor[] = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x08,        //     Usage Maximum (8)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x95, 0x08,        //     Report Count (8)
    0x75, 0x01,        //     Report Size (1)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x16, 0x01, 0x80,  //     Logical Minimum (-32767)
    0x26, 0xFF, 0x7F,  //     Logical Maximum (32767)
    0x75, 0x10,        //     Report Size (16)
    0x95, 0x02,        //     Report Count (2)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x75, 0x08,        //     Report Size (8)
    0x95, 0x01,        //     Report Count (1)
    0x09, 0x38,        //     Usage (Wheel)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0xC0,              //   End Collection
    0xC0,              // End Collection
    0x06, 0x43, 0xFF,  // Usage Page (vendor 0xFF43)
    0x0A, 0x02, 0x02,  // Usage (0x0202)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x11,        //   Report ID (0x11)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x13,        //   Report Count (19)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x0A, 0x02, 0x02,  //   Usage (0x0202)
    0x81, 0x00,        //   Input (Data, Array, Absolute)
    0x0A, 0x02, 0x02,  //   Usage (0x0202)
    0x91, 0x00,        //   Output (Data, Array, Absolute)
    0xC0,              // End Collection
};

std::string system_error(std::string_view what, int error) {
    return fmt::format("{}: {}", what, std::strerror(error));
}

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Writes one whole uhid event; /dev/uhid takes each event in a single write.
bool write_event(int fd, const uhid_event& event) {
    ssize_t n;
    do {
        n = ::write(fd, &event, sizeof event);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof event);
}

// The value of KEY= in a uevent file or message ("KEY=value" lines or NUL-separated).
std::string uevent_value(std::string_view uevent, std::string_view key, char separator) {
    std::size_t pos = 0;
    while (pos < uevent.size()) {
        auto end = uevent.find(separator, pos);
        if (end == std::string_view::npos) end = uevent.size();
        auto entry = uevent.substr(pos, end - pos);
        if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=')
            return std::string(entry.substr(key.size() + 1));
        pos = end + 1;
    }
    return {};
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells the devices apart in the kernel's uevents: HID_PHYS is ours to choose and no
// reader of the node looks at it.
std::string unique_phys() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("orvel-uhid/{}/{}", ::getpid(), counter++);
}

struct Node {
    std::string devname;
    std::string sysfs_dir;
};

// Waits for the kernel's announcement of the hidraw node of the HID device with `phys`.
std::expected<Node, std::string> wait_for_hidraw(int uevents, const std::string& phys,
                                                 std::chrono::steady_clock::time_point deadline) {
    char buffer[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("timed out"));
        pollfd pfd{uevents, POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) return std::unexpected(system_error("poll", errno));
        if (ready <= 0) continue;
        ssize_t n = ::recv(uevents, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(system_error("reading uevents", errno));
        }
        std::string_view message(buffer, static_cast<std::size_t>(n));
        if (uevent_value(message, "ACTION", '\0') != "add" ||
            uevent_value(message, "SUBSYSTEM", '\0') != "hidraw")
            continue;
        auto dir = "/sys" + uevent_value(message, "DEVPATH", '\0');
        if (uevent_value(read_file(dir + "/device/uevent"), "HID_PHYS", '\n') != phys) continue;
        return Node{uevent_value(message, "DEVNAME", '\0'), dir};
    }
}

}  // namespace

UhidDescription bolt_receiver() {
    return UhidDescription{
        .name = "Logitech USB Receiver",
        .bus = kBusUsb,
        .vendor_id = 0x046D,
        .product_id = 0xC548,
        .version = 0x0111,
        .uniq = {},
        .report_descriptor = hidpp_report_descriptor(true, true),
    };
}

UhidDescription direct_mouse() {
    return UhidDescription{
        .name = "MX Master 4",
        .bus = kBusBluetooth,
        .vendor_id = 0x046D,
        .product_id = 0xB042,
        .version = 0x0023,
        .uniq = "d4:c5:f1:00:00:01",
        .report_descriptor = {std::begin(kDirectMouseDescriptor), std::end(kDirectMouseDescriptor)},
    };
}

std::expected<std::unique_ptr<UhidDevice>, std::string> UhidDevice::create(
    const UhidDescription& description, std::shared_ptr<Simulator> simulator, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uhid_event event{};
    auto& create = event.u.create2;
    if (description.name.size() >= sizeof create.name || description.uniq.size() >= sizeof create.uniq ||
        description.report_descriptor.size() > sizeof create.rd_data)
        return std::unexpected(std::string("the description does not fit a uhid device"));

    // Listen before creating, so that the node's announcement cannot be missed.
    UniqueFd uevents(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
    if (uevents.get() < 0) return std::unexpected(system_error("uevent socket", errno));
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own uevents
    if (::bind(uevents.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return std::unexpected(system_error("binding the uevent socket", errno));

    UniqueFd uhid(::open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (uhid.get() < 0) return std::unexpected(system_error("/dev/uhid", errno));
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) return std::unexpected(system_error("eventfd", errno));

    auto phys = unique_phys();
    event.type = UHID_CREATE2;
    std::memcpy(create.name, description.name.data(), description.name.size());
    std::memcpy(create.phys, phys.data(), phys.size());
    std::memcpy(create.uniq, description.uniq.data(), description.uniq.size());
    std::memcpy(create.rd_data, description.report_descriptor.data(), description.report_descriptor.size());
    create.rd_size = static_cast<std::uint16_t>(description.report_descriptor.size());
    create.bus = description.bus;
    create.vendor = description.vendor_id;
    create.product = description.product_id;
    create.version = description.version;
    if (!write_event(uhid.get(), event)) return std::unexpected(system_error("UHID_CREATE2", errno));

    std::unique_ptr<UhidDevice> device(new UhidDevice(uhid.release(), stop.release(), std::move(simulator)));
    auto node = wait_for_hidraw(uevents.get(), phys, deadline);
    if (!node)
        return std::unexpected(
            fmt::format("no hidraw node appeared for \"{}\": {}", description.name, node.error()));
    device->node_ = "/dev/" + node->devname;
    device->sysfs_dir_ = node->sysfs_dir;
    return device;
}

UhidDevice::UhidDevice(int uhid_fd, int stop_fd, std::shared_ptr<Simulator> simulator)
    : uhid_fd_(uhid_fd), stop_fd_(stop_fd), simulator_(std::move(simulator)) {
    simulator_->set_sink([this](std::span<const std::uint8_t> report) { (void)send_input(report); });
    thread_ = std::jthread([this] { run(); });
}

UhidDevice::~UhidDevice() {
    simulator_->set_sink([](std::span<const std::uint8_t>) {});
    destroy();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    ::close(uhid_fd_);
}

std::expected<void, std::error_code> UhidDevice::send_input(std::span<const std::uint8_t> report) {
    uhid_event event{};
    if (report.size() > sizeof event.u.input2.data)
        return std::unexpected(std::make_error_code(std::errc::message_size));
    event.type = UHID_INPUT2;
    event.u.input2.size = static_cast<std::uint16_t>(report.size());
    std::memcpy(event.u.input2.data, report.data(), report.size());
    if (!write_event(uhid_fd_, event)) return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

void UhidDevice::destroy() {
    if (destroyed_.exchange(true)) return;
    uhid_event event{};
    event.type = UHID_DESTROY;
    // Synchronous: when it returns the device, its nodes and their sysfs entries are gone.
    write_event(uhid_fd_, event);
}

void UhidDevice::run() {
    using Clock = std::chrono::steady_clock;
    struct Scheduled {
        Clock::time_point due;
        std::uint64_t sequence;  // replies due at the same moment keep their order
        Report report;
    };
    const auto later = [](const Scheduled& a, const Scheduled& b) {
        return a.due != b.due ? a.due > b.due : a.sequence > b.sequence;  // min-heap
    };
    std::vector<Scheduled> scheduled;
    std::uint64_t sequence = 0;
    for (;;) {
        int timeout = -1;
        if (!scheduled.empty()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(scheduled.front().due - Clock::now());
            timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[] = {{uhid_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return;
        if (fds[1].revents != 0) return;
        if (fds[0].revents & POLLIN) {
            for (auto& out : handle_event()) {
                if (out.delay.count() == 0) {
                    (void)send_input(out.report);
                } else {
                    scheduled.push_back({Clock::now() + out.delay, sequence++, std::move(out.report)});
                    std::push_heap(scheduled.begin(), scheduled.end(), later);
                }
            }
        }
        while (!scheduled.empty() && scheduled.front().due <= Clock::now()) {
            std::pop_heap(scheduled.begin(), scheduled.end(), later);
            (void)send_input(scheduled.back().report);
            scheduled.pop_back();
        }
    }
}

std::vector<Outgoing> UhidDevice::handle_event() {
    uhid_event event{};
    ssize_t n = ::read(uhid_fd_, &event, sizeof event);
    if (n <= 0) return {};
    switch (event.type) {
    case UHID_OUTPUT: {
        const auto& output = event.u.output;
        return simulator_->handle(std::span(output.data, std::min<std::size_t>(output.size, sizeof output.data)));
    }
    // Feature reports are not part of these devices; refuse them at once, or the
    // kernel would hold the caller for its own time-out.
    case UHID_GET_REPORT: {
        uhid_event reply{};
        reply.type = UHID_GET_REPORT_REPLY;
        reply.u.get_report_reply.id = event.u.get_report.id;
        reply.u.get_report_reply.err = EIO;
        write_event(uhid_fd_, reply);
        break;
    }
    case UHID_SET_REPORT: {
        uhid_event reply{};
        reply.type = UHID_SET_REPORT_REPLY;
        reply.u.set_report_reply.id = event.u.set_report.id;
        reply.u.set_report_reply.err = EIO;
        write_event(uhid_fd_, reply);
        break;
    }
    default:  // start, stop, open and close need no answer
        break;
    }
    return {};
}

}  // namespace orvel_testing
