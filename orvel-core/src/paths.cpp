/*
 * Works out the program's directories and files from XDG environment variables and HOME, and reads
 * and writes the process id in the lock file. Each path function returns nothing when neither its
 * variable nor HOME is usable. Runtime files fall back to the state directory when XDG_RUNTIME_DIR
 * is unset or relative. lock_holder() tells a missing lock file apart from one that holds no
 * process id, and write_pid() replaces the file's content with this process's id.
 */
#include "orvel_core/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "detail/file.h"
#include "detail/text.h"
#include "detail/utf8.h"

namespace orvel_core::paths {
namespace {

// Components we join are relative, so `/` only appends (no separator doubled, none
// leading on an empty path).
std::optional<std::filesystem::path> absolute_from(const char* name) {
    const char* value = std::getenv(name);
    // A relative or empty value counts as unset, so the fallback is used instead.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::filesystem::path(value) / kDirName;
}

std::optional<std::filesystem::path> in_runtime_dir(std::string_view name) {
    auto dir = runtime_dir();
    if (!dir) return std::nullopt;
    return *dir / name;
}

// An optional sign, then one or more ASCII digits and nothing else, within int32.
std::optional<std::int32_t> parse_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // The negative bound is one larger, so -2147483648 is accepted while 2147483648 is refused.
    const std::int64_t bound = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
    std::int64_t magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        magnitude = magnitude * 10 + (c - '0');
        // Checked after each digit, so magnitude stays far inside int64 however long the text is.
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
    const auto text = detail::read_whole_file(*path);
    if (!text) {
        // Only a missing file means NoFile; any other read error leaves the holder unknown.
        if (text.error() == std::errc::no_such_file_or_directory) return NoFile{};
        return NoPid{};
    }
    if (!detail::is_valid_utf8(*text)) return NoPid{};
    // White space around the digits, such as a trailing newline, is allowed.
    const auto pid = parse_i32(detail::trim_space(*text));
    if (!pid) return NoPid{};
    return Pid{*pid};
}

std::expected<void, std::error_code> write_pid(int fd) {
    // Emptied first so that a shorter id leaves no digits of a longer one behind; EINTR retries.
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return std::unexpected(detail::last_error());
    }
    const std::string digits = fmt::format("{}", ::getpid());
    // Written from the start whatever the descriptor's offset, so the file never holds a
    // hole before the digits.
    std::size_t done = 0;
    while (done < digits.size()) {
        const ssize_t n = ::pwrite(fd, digits.data() + done, digits.size() - done,
                                   static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(detail::last_error());
        // A write of zero bytes would otherwise repeat forever.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace orvel_core::paths
