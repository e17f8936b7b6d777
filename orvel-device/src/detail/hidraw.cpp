/*
 * Reads the sysfs side of hidraw nodes and opens their device files for the transport. Each sysfs
 * file is read whole by read_file under a size cap, and uevent text becomes a key-to-value map
 * through parse_uevent, which describe_node and device_file then query. describe_node also parses
 * the report descriptor and yields one NodeDescription for each collection it lists. Every failure
 * comes back as an AccessError naming the path and, where there is one, the system's message;
 * open_device_file checks the file it opened before handing back the descriptor.
 */
#include "detail/hidraw.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "hidpp/report_descriptor.h"

namespace orvel_device::detail {
namespace {

namespace fs = std::filesystem;

// Far above any uevent or report descriptor (the kernel caps descriptors at 4 KiB).
constexpr std::size_t kMaxSysfsFile = 64 * 1024;

std::string system_message(int error) {
    return std::system_category().message(error);
}

// Gives messages such as "could not open <path>: <system text>"; open_device_file passes "not a
// hidraw node:" as `what`, so its colon comes before the path.
AccessError failure(std::string_view what, const fs::path& path, int error) {
    return AccessError{fmt::format("{} {}: {}", what, path.string(), system_message(error))};
}

// Reads 4096-byte chunks until end of file, retrying a read cut short by EINTR, and closes the
// descriptor on every return path.
std::expected<std::string, AccessError> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure("could not open", path, errno));
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(failure("could not read", path, error));
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // The cap is checked after each append, so a file fails as soon as the bytes read so far
        // pass 65536, without reading the rest.
        if (bytes.size() > kMaxSysfsFile) {
            ::close(fd);
            return std::unexpected(AccessError{fmt::format("{} is implausibly large", path.string())});
        }
    }
    ::close(fd);
    return bytes;
}

// One hexadecimal field of HID_ID; the ids are 16-bit even though the kernel prints eight digits.
std::optional<std::uint16_t> parse_id(std::string_view digits) {
    // Parsed into 32 bits so the kernel's eight digits fit, for example "00001234" gives 0x1234;
    // anything above 0xFFFF is then rejected.
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The end check rejects trailing characters such as "12g"; an empty field is rejected too.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_uevent(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // A last line with no newline is taken whole (substr to npos), and the text then empties,
        // which ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        // Splits at the first "=", so "A=b=c" maps A to "b=c"; empty lines have no "=" and are
        // skipped above.
        values.insert_or_assign(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return values;
}

std::expected<std::vector<fs::path>, AccessError> list_nodes(const fs::path& class_dir) {
    std::error_code error;
    fs::directory_iterator entries(class_dir, error);
    if (error) return std::unexpected(failure("could not list", class_dir, error.value()));
    std::vector<fs::path> nodes;
    // Errors from increment are caught by the break below and reported after the loop.
    for (const fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error) break;
        fs::path node = fs::canonical(entries->path(), error);
        // An entry whose node went away while we listed (unplugged mid-scan) is no failure of
        // the listing: the node is simply not there any more.
        if (error == std::errc::no_such_file_or_directory) {
            // Cleared so that neither the loop's nor the final error check mistakes a vanished
            // node for a failed listing.
            error.clear();
            continue;
        }
        if (error) return std::unexpected(failure("could not resolve", entries->path(), error.value()));
        nodes.push_back(std::move(node));
    }
    if (error) return std::unexpected(failure("could not list", class_dir, error.value()));
    return nodes;
}

std::expected<std::vector<NodeDescription>, AccessError> describe_node(const fs::path& node_dir) {
    // The HID device's uevent and report_descriptor sit in the node's "device" subdirectory.
    const fs::path device = node_dir / "device";
    auto uevent_text = read_file(device / "uevent");
    if (!uevent_text) return std::unexpected(std::move(uevent_text.error()));
    const auto uevent = parse_uevent(*uevent_text);

    const auto hid_id = uevent.find("HID_ID");
    const auto hid_name = uevent.find("HID_NAME");
    if (hid_id == uevent.end() || hid_name == uevent.end())
        return std::unexpected(AccessError{fmt::format("{} lacks HID_ID or HID_NAME", (device / "uevent").string())});
    // bus:vendor:product
    const std::string_view id = hid_id->second;
    const std::size_t first = id.find(':');
    // "0003:00001234:00005678" has its colons at 4 and 13, so vendor is "00001234" and product is
    // everything after the second colon; a missing colon leaves both empty and the HID_ID
    // malformed.
    const std::size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
    const auto vendor = second == std::string_view::npos ? std::nullopt : parse_id(id.substr(first + 1, second - first - 1));
    const auto product = second == std::string_view::npos ? std::nullopt : parse_id(id.substr(second + 1));
    if (!vendor || !product)
        return std::unexpected(AccessError{fmt::format("{} has a malformed HID_ID", (device / "uevent").string())});

    auto descriptor_bytes = read_file(device / "report_descriptor");
    if (!descriptor_bytes) return std::unexpected(std::move(descriptor_bytes.error()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(descriptor_bytes->data());
    const auto descriptor = hidpp::ReportDescriptor::parse({data, descriptor_bytes->size()});
    if (!descriptor)
        return std::unexpected(AccessError{fmt::format("{} does not parse: {}", (device / "report_descriptor").string(),
                                                       descriptor.error().message())});

    std::optional<std::string> serial;
    if (const auto uniq = uevent.find("HID_UNIQ"); uniq != uevent.end()) serial = uniq->second;

    std::vector<NodeDescription> descriptions;
    // The name and serial are copied into each description, so every collection of one node
    // carries the same identity.
    descriptions.reserve(descriptor->collections.size());
    for (const auto& collection : descriptor->collections)
        descriptions.push_back(NodeDescription{node_dir, hid_name->second, serial, *vendor, *product,
                                               collection.usage_page, collection.usage});
    return descriptions;
}

std::expected<fs::path, AccessError> device_file(const fs::path& node_dir) {
    auto text = read_file(node_dir / "uevent");
    if (!text) return std::unexpected(std::move(text.error()));
    const auto uevent = parse_uevent(*text);
    const auto name = uevent.find("DEVNAME");
    if (name == uevent.end())
        return std::unexpected(AccessError{fmt::format("{} has no DEVNAME", (node_dir / "uevent").string())});
    // The name comes from the kernel, but the tree it is read from is only a path: never let it
    // lead out of /dev.
    const std::string_view devname = name->second;
    // Rejecting "/", ".", "..", NUL and the empty name keeps the result a direct child of /dev.
    if (devname.empty() || devname == "." || devname == ".." || devname.find('/') != std::string_view::npos ||
        devname.find('\0') != std::string_view::npos)
        return std::unexpected(
            AccessError{fmt::format("{} has a DEVNAME that is not a device name", (node_dir / "uevent").string())});
    return fs::path("/dev") / devname;
}

std::expected<int, AccessError> open_device_file(const fs::path& file) {
    // Non-blocking because the transport requires it of its descriptor; O_NOCTTY keeps a terminal
    // opened here from becoming the controlling one.
    const int fd = ::open(file.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(failure("could not open", file, errno));
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(failure("could not inspect", file, error));
    }
    // Only a character device may see the ioctl: its number means other things elsewhere.
    if (!S_ISCHR(status.st_mode)) {
        ::close(fd);
        return std::unexpected(AccessError{fmt::format("{} is not a character device", file.string())});
    }
    int descriptor_size = 0;
    // Only the success of the query matters: it is what tells a hidraw node apart, and the size
    // itself is not used.
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &descriptor_size) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(failure("not a hidraw node:", file, error));
    }
    return fd;
}

// Only EIO and ENODEV count; any other errno is treated as an ordinary failure.
bool is_disconnection(int error) noexcept {
    return error == EIO || error == ENODEV;
}

}  // namespace orvel_device::detail
