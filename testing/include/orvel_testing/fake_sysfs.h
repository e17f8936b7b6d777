#pragma once
// A fake /sys/class/hidraw in a scratch directory, laid out as the kernel lays it out: each
// class entry is a relative symlink to the node's directory under devices/, whose uevent holds
// DEVNAME and whose `device` link leads to the HID device's directory with its uevent
// (HID_ID, HID_NAME, HID_UNIQ) and report_descriptor.
//
//   orvel_testing::FakeSysfs sysfs;
//   sysfs.add({.entry = "hidraw0", .product_id = 0xC548,
//              .report_descriptor = orvel_testing::descriptors::bolt_receiver()});
//   scan with sysfs.class_dir()
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvel_testing {

struct FakeHidNode {
    std::string entry = "hidraw0";           // the class entry's name
    std::optional<std::string> devname{};    // DEVNAME; defaults to `entry`
    bool omit_devname = false;
    std::uint16_t bus = 0x0003;              // USB; Bluetooth is 0x0005
    std::uint16_t vendor_id = 0x046D;
    std::uint16_t product_id = 0xC548;
    // Replaces the whole HID_ID line's value when set (for malformed ids).
    std::optional<std::string> hid_id{};
    bool omit_hid_id = false;
    std::optional<std::string> name = "Logitech USB Receiver";  // HID_NAME; none omits it
    std::optional<std::string> uniq{};                          // HID_UNIQ; none omits it
    std::vector<std::uint8_t> report_descriptor{};
    bool omit_report_descriptor = false;
};

class FakeSysfs {
public:
    // Creates the tree under TMPDIR (or /tmp), with an empty class directory.
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::filesystem::path& root() const noexcept { return root_; }
    // What discovery lists: root()/class/hidraw.
    std::filesystem::path class_dir() const { return root_ / "class" / "hidraw"; }

    // Adds one node; yields its canonical directory (the path enumeration resolves to).
    std::filesystem::path add(const FakeHidNode& node);
    // Adds a class entry whose symlink leads nowhere.
    void add_dangling(const std::string& entry);

private:
    std::filesystem::path root_;
    unsigned next_device_ = 1;
};

// Report descriptors as the devices send them.
namespace descriptors {

// A Bolt receiver's HID++ interface: short (0x10, usage 0xFF00:0x0001) and long (0x11,
// 0xFF00:0x0002) HID++ reports, then the receiver's own collection (0xFF00:0x0004).
std::vector<std::uint8_t> bolt_receiver();
// A mouse attached by cable: the same two HID++ collections.
std::vector<std::uint8_t> hidpp_device();
// Short HID++ reports only (0xFF00:0x0001).
std::vector<std::uint8_t> hidpp_short_only();
// The mouse over Bluetooth: a pointer collection, then long HID++ reports on 0xFF43:0x0202.
std::vector<std::uint8_t> bluetooth_mouse();
// A plain five-button wheel mouse (Generic Desktop, Mouse), no vendor collection.
std::vector<std::uint8_t> boot_mouse();

}  // namespace descriptors
}  // namespace orvel_testing
