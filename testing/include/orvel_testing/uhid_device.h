#pragma once
// A simulated HID++ node behind the kernel's /dev/uhid: the kernel gives it a real hidraw
// node (and, for a mouse collection, an input device); reports written to that node reach a
// Simulator, and its answers and notifications come out of the node as input reports.
// Needs a kernel with uhid, hid-generic and hidraw: the tests run it inside the test VM.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "orvel_testing/simulator.h"

namespace orvel_testing {

// What the kernel is told about the device when it is created.
struct UhidDescription {
    std::string name;
    std::uint16_t bus = 0;  // BUS_USB, BUS_BLUETOOTH, ...
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint32_t version = 0;
    std::string uniq;  // HID_UNIQ; empty for none
    std::vector<std::uint8_t> report_descriptor;
};

// A Logitech Bolt receiver (USB 0x046D:0xC548): its HID++ interface with the short report
// 0x10 (usage page 0xFF00, usage 1) and the long report 0x11 (usage page 0xFF00, usage 2).
UhidDescription bolt_receiver();

// An MX Master 4 attached on its own over Bluetooth (0x046D:0xB042): a mouse collection and
// the long-only HID++ collection, report 0x11 (usage page 0xFF43, usage 0x0202).
UhidDescription direct_mouse();

class UhidDevice {
public:
    // Creates the device, with `simulator` behind it, and waits until the kernel has made its
    // hidraw node.
    static std::expected<std::unique_ptr<UhidDevice>, std::string> create(
        const UhidDescription& description, std::shared_ptr<Simulator> simulator,
        std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Destroys the device if that has not happened yet.
    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // The device file, e.g. "/dev/hidraw0".
    const std::string& hidraw_node() const { return node_; }
    // The canonical sysfs directory of the hidraw node, as /sys/class/hidraw/ links to it.
    const std::string& sysfs_dir() const { return sysfs_dir_; }

    Simulator& simulator() const noexcept { return *simulator_; }

    // Delivers one input report (report id first) as if the device had sent it.
    std::expected<void, std::error_code> send_input(std::span<const std::uint8_t> report);

    // Removes the device from the system now, as unplugging it does: open nodes report it
    // gone, and the simulator hears nothing more. Later calls do nothing.
    void destroy();

private:
    UhidDevice(int uhid_fd, int stop_fd, std::shared_ptr<Simulator> simulator);
    void run();
    // Reads one uhid event; yields the replies to an output report.
    std::vector<Outgoing> handle_event();

    int uhid_fd_;
    int stop_fd_;
    std::shared_ptr<Simulator> simulator_;
    std::string node_;
    std::string sysfs_dir_;
    std::atomic<bool> destroyed_{false};
    std::jthread thread_;  // last: stops before the members it uses go away
};

}  // namespace orvel_testing
