#pragma once
// The hidraw access layer: what enumeration and the transport need of sysfs and /dev.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "orvel_device/error.h"
#include "orvel_device/transport.h"

namespace orvel_device::detail {

// The KEY=VALUE lines of a uevent file; lines without "=" are skipped, a later key wins.
std::map<std::string, std::string, std::less<>> parse_uevent(std::string_view text);

// The canonical directory of every entry of `class_dir` (such as /sys/class/hidraw), in the
// order the directory lists them.
std::expected<std::vector<std::filesystem::path>, AccessError> list_nodes(const std::filesystem::path& class_dir);

// One description per top-level collection of the node's report descriptor, from the HID
// device's uevent (HID_ID and HID_NAME required, HID_UNIQ optional) and report_descriptor.
std::expected<std::vector<NodeDescription>, AccessError> describe_node(const std::filesystem::path& node_dir);

// "/dev/" + the node's DEVNAME, which must be one path component: no "/", not "." or "..".
std::expected<std::filesystem::path, AccessError> device_file(const std::filesystem::path& node_dir);

// Opens a hidraw device file read-write, non-blocking, close-on-exec and without becoming a
// controlling terminal; it must be a character device that answers the hidraw
// descriptor-size query. Yields the descriptor.
std::expected<int, AccessError> open_device_file(const std::filesystem::path& file);

// Whether a failed read or write means that the node is gone.
bool is_disconnection(int error) noexcept;

}  // namespace orvel_device::detail
