#include "orvel_core/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "detail/utf8.h"

namespace orvel_core::paths {
namespace {

// Components we join are relative, so `/` only appends (no separator doubled, none
// leading on an empty path).
std::optional<std::filesystem::path> absolute_from(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value) / kDirName;
}

std::optional<std::filesystem::path> in_runtime_dir(std::string_view name) {
    auto dir = runtime_dir();
    if (!dir) return std::nullopt;
    return *dir / name;
}

std::error_code last_error() { return {errno, std::system_category()}; }

// Reads the whole file; errors come back as errno values.
std::expected<std::string, int> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return std::unexpected(error);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::string_view trim_white_space(std::string_view text) {
    // Skips leading white space code point by code point; the text is valid UTF-8 here.
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = detail::decode_utf8(text, begin);
        if (!detail::is_white_space(d.code_point)) break;
        begin += d.length;
    }
    text.remove_prefix(begin);
    // Walks back to each code point's lead byte.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t lead = end - 1;
        while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        if (!detail::is_white_space(detail::decode_utf8(text, lead).code_point)) break;
        end = lead;
    }
    return text.substr(0, end);
}

// An optional sign, then one or more ASCII digits and nothing else, within int32.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const std::int64_t bound = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > bound) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

}  // namespace

std::optional<std::filesystem::path> base_dir(std::string_view variable,
                                              std::string_view fallback) {
    if (auto dir = absolute_from(std::string(variable).c_str())) return dir;
    // HOME is used unchanged: an empty HOME gives a relative path.
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::filesystem::path(home) / fallback / kDirName;
}

std::optional<std::filesystem::path> runtime_dir() {
    if (auto dir = absolute_from("XDG_RUNTIME_DIR")) return dir;
    return base_dir("XDG_STATE_HOME", ".local/state");
}

std::optional<std::filesystem::path> config_file() {
    auto dir = base_dir("XDG_CONFIG_HOME", ".config");
    if (!dir) return std::nullopt;
    return *dir / kConfigFileName;
}

std::optional<std::filesystem::path> lock_file() { return in_runtime_dir(kLockFileName); }

std::optional<std::filesystem::path> status_file() { return in_runtime_dir(kStatusFileName); }

LockHolder lock_holder() {
    const auto path = lock_file();
    if (!path) return NoPid{};
    const auto text = read_file(*path);
    if (!text) {
        if (text.error() == ENOENT) return NoFile{};
        return NoPid{};
    }
    if (!detail::is_valid_utf8(*text)) return NoPid{};
    const auto pid = parse_i32(trim_white_space(*text));
    if (!pid) return NoPid{};
    return Pid{*pid};
}

std::expected<void, std::error_code> write_pid(int fd) {
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    const std::string digits = fmt::format("{}", ::getpid());
    // Written from the start whatever the descriptor's offset, so the file never holds a
    // hole before the digits.
    std::size_t done = 0;
    while (done < digits.size()) {
        const ssize_t n = ::pwrite(fd, digits.data() + done, digits.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace orvel_core::paths
