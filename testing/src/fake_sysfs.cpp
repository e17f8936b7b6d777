#include "orvel_testing/fake_sysfs.h"
#include "orvel_testing/socketpair_transport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace orvel_testing {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The receiver's own (DJ) reports.
constexpr std::uint8_t kReceiverCollection[] = {
    0x06, 0x00, 0xFF,  // Usage Page (0xFF00)
    0x09, 0x04,        // Usage (0x04)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x20,        //   Report ID (0x20)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x0E,        //   Report Count (14)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x09, 0x41,        //   Usage (0x41)
    0x81, 0x00,        //   Input (Data, Array, Absolute)
    0x09, 0x41,        //   Usage (0x41)
    0x91, 0x00,        //   Output (Data, Array, Absolute)
    0x85, 0x21,        //   Report ID (0x21)
    0x95, 0x1F,        //   Report Count (31)
    0x09, 0x42,        //   Usage (0x42)
    0x81, 0x00,        //   Input (Data, Array, Absolute)
    0x09, 0x42,        //   Usage (0x42)
    0x91, 0x00,        //   Output (Data, Array, Absolute)
    0xC0,              // End Collection
};
constexpr std::uint8_t kBluetoothMouse[] = {
    0x05, 0x01,        // Usage Page (Generic Desktop)
    0x09, 0x02,        // Usage (Mouse)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x02,        //   Report ID (2)
    0x09, 0x01,        //   Usage (Pointer)
    0xA1, 0x00,        //   Collection (Physical)
    0x95, 0x10,        //     Report Count (16)
    0x75, 0x01,        //     Report Size (1)
    0x15, 0x00,        //     Logical Minimum (0)
    0x25, 0x01,        //     Logical Maximum (1)
    0x05, 0x09,        //     Usage Page (Button)
    0x19, 0x01,        //     Usage Minimum (1)
    0x29, 0x10,        //     Usage Maximum (16)
    0x81, 0x02,        //     Input (Data, Variable, Absolute)
    0x95, 0x02,        //     Report Count (2)
    0x75, 0x10,        //     Report Size (16)
    0x16, 0x01, 0x80,  //     Logical Minimum (-32767)
    0x26, 0xFF, 0x7F,  //     Logical Maximum (32767)
    0x05, 0x01,        //     Usage Page (Generic Desktop)
    0x09, 0x30,        //     Usage (X)
    0x09, 0x31,        //     Usage (Y)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0x95, 0x01,        //     Report Count (1)
    0x75, 0x08,        //     Report Size (8)
    0x15, 0x81,        //     Logical Minimum (-127)
    0x25, 0x7F,        //     Logical Maximum (127)
    0x09, 0x38,        //     Usage (Wheel)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0x05, 0x0C,        //     Usage Page (Consumer)
    0x0A, 0x38, 0x02,  //     Usage (AC Pan)
    0x81, 0x06,        //     Input (Data, Variable, Relative)
    0xC0,              //   End Collection
    0xC0,              // End Collection
    0x06, 0x43, 0xFF,  // Usage Page (0xFF43)
    0x0A, 0x02, 0x02,  // Usage (0x0202)
    0xA1, 0x01,        // Collection (Application)
    0x85, 0x11,        //   Report ID (0x11)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x13,        //   Report Count (19)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x09, 0x02,        //   Usage (0x02)
    0x81, 0x00,        //   Input (Data, Array, Absolute)
    0x09, 0x02,        //   Usage (0x02)
    0x91, 0x00,        //   Output (Data, Array, Absolute)
    0xC0,              // End Collection
};
constexpr std::uint8_t kBootMouse[] = {
    0x05, 0x01,  // Usage Page (Generic Desktop)
    0x09, 0x02,  // Usage (Mouse)
    0xA1, 0x01,  // Collection (Application)
    0x09, 0x01,  //   Usage (Pointer)
    0xA1, 0x00,  //   Collection (Physical)
    0x05, 0x09,  //     Usage Page (Button)
    0x19, 0x01,  //     Usage Minimum (1)
    0x29, 0x05,  //     Usage Maximum (5)
    0x15, 0x00,  //     Logical Minimum (0)
    0x25, 0x01,  //     Logical Maximum (1)
    0x95, 0x05,  //     Report Count (5)
    0x75, 0x01,  //     Report Size (1)
    0x81, 0x02,  //     Input (Data, Variable, Absolute)
    0x95, 0x01,  //     Report Count (1)
    0x75, 0x03,  //     Report Size (3)
    0x81, 0x01,  //     Input (Constant)
    0x05, 0x01,  //     Usage Page (Generic Desktop)
    0x09, 0x30,  //     Usage (X)
    0x09, 0x31,  //     Usage (Y)
    0x09, 0x38,  //     Usage (Wheel)
    0x15, 0x81,  //     Logical Minimum (-127)
    0x25, 0x7F,  //     Logical Maximum (127)
    0x75, 0x08,  //     Report Size (8)
    0x95, 0x03,  //     Report Count (3)
    0x81, 0x06,  //     Input (Data, Variable, Relative)
    0xC0,        //   End Collection
    0xC0,        // End Collection
};

}  // namespace

FakeSysfs::FakeSysfs() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvel-sysfs-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);
    fs::create_directories(class_dir());
}

FakeSysfs::~FakeSysfs() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

fs::path FakeSysfs::add(const FakeHidNode& node) {
    const unsigned number = next_device_++;
    const fs::path device = root_ / "devices" / "pci0000:00" / fmt::format("usb{}", number) /
                            fmt::format("{:04X}:{:04X}:{:04X}.{:04X}", node.bus, node.vendor_id, node.product_id, number);
    const fs::path node_dir = device / "hidraw" / node.entry;
    fs::create_directories(node_dir);

    std::string uevent = "DRIVER=hid-generic\n";
    if (!node.omit_hid_id)
        uevent += "HID_ID=" + node.hid_id.value_or(fmt::format("{:04X}:{:08X}:{:08X}", node.bus, node.vendor_id,
                                                               node.product_id)) + "\n";
    if (node.name) uevent += "HID_NAME=" + *node.name + "\n";
    uevent += fmt::format("HID_PHYS=usb-0000:00:14.0-{}/input2\n", number);
    if (node.uniq) uevent += "HID_UNIQ=" + *node.uniq + "\n";
    uevent += fmt::format("MODALIAS=hid:b{:04X}g0102v{:08X}p{:08X}\n", node.bus, node.vendor_id, node.product_id);
    write_file(device / "uevent", uevent);
    if (!node.omit_report_descriptor)
        write_file(device / "report_descriptor",
                   std::string(node.report_descriptor.begin(), node.report_descriptor.end()));

    std::string node_uevent = fmt::format("MAJOR=243\nMINOR={}\n", number);
    if (!node.omit_devname) node_uevent += "DEVNAME=" + node.devname.value_or(node.entry) + "\n";
    write_file(node_dir / "uevent", node_uevent);
    fs::create_directory_symlink("../..", node_dir / "device");

    fs::create_directory_symlink(fs::relative(node_dir, class_dir()), class_dir() / node.entry);
    return node_dir;
}

void FakeSysfs::add_dangling(const std::string& entry) {
    fs::create_directory_symlink("../../devices/gone/" + entry, class_dir() / entry);
}

namespace descriptors {

std::vector<std::uint8_t> bolt_receiver() {
    auto bytes = hidpp_report_descriptor(true, true);
    bytes.insert(bytes.end(), std::begin(kReceiverCollection), std::end(kReceiverCollection));
    return bytes;
}
std::vector<std::uint8_t> hidpp_device() { return hidpp_report_descriptor(true, true); }
std::vector<std::uint8_t> hidpp_short_only() { return hidpp_report_descriptor(true, false); }
std::vector<std::uint8_t> bluetooth_mouse() { return {std::begin(kBluetoothMouse), std::end(kBluetoothMouse)}; }
std::vector<std::uint8_t> boot_mouse() { return {std::begin(kBootMouse), std::end(kBootMouse)}; }

}  // namespace descriptors
}  // namespace orvel_testing
