#pragma once
// Where the daemon keeps its files, and the lock file's record of who holds it. Every call
// reads the environment afresh; nothing here creates a directory or keeps state.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <variant>

namespace orvel_core::paths {

// The last component of every directory of ours.
inline constexpr std::string_view kDirName = "orvel";
inline constexpr std::string_view kConfigFileName = "config.toml";
inline constexpr std::string_view kLockFileName = "orveld.lock";
inline constexpr std::string_view kStatusFileName = "status.toml";

// No directory could be formed: the XDG variable gives none and HOME is unset.
struct NoHome {
    static constexpr std::string_view message() noexcept {
        return "neither $HOME nor the XDG base directories are set";
    }
    static constexpr std::string_view debug() noexcept { return "NoHome"; }
    bool operator==(const NoHome&) const = default;
};

// `variable` when it holds an absolute path, else `fallback` below HOME; then `orvel`.
// None when neither applies. Used as (XDG_CONFIG_HOME, ".config") and
// (XDG_STATE_HOME, ".local/state").
std::optional<std::filesystem::path> base_dir(std::string_view variable,
                                              std::string_view fallback);

// `orvel` under an absolute XDG_RUNTIME_DIR, else the state directory.
std::optional<std::filesystem::path> runtime_dir();

std::optional<std::filesystem::path> config_file();  // config.toml in the configuration directory
std::optional<std::filesystem::path> lock_file();    // orveld.lock in the runtime directory
std::optional<std::filesystem::path> status_file();  // status.toml in the runtime directory

// What the lock file says about its holder.
struct Pid {
    std::int32_t value;
    bool operator==(const Pid&) const = default;
};
struct NoFile {  // the lock file (or its directory) does not exist
    bool operator==(const NoFile&) const = default;
};
struct NoPid {  // anything else: no runtime directory, unreadable, or not a number
    bool operator==(const NoPid&) const = default;
};
using LockHolder = std::variant<Pid, NoFile, NoPid>;

// Reads the lock file without locking it, so a record being written reads as NoPid or as
// the digits written so far. Never fails.
LockHolder lock_holder();

// Replaces the content of the lock file, open for writing and locked by the caller, with
// this process's id in decimal, no line feed.
std::expected<void, std::error_code> write_pid(int fd);

}  // namespace orvel_core::paths
