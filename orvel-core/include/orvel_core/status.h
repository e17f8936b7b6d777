#pragma once
// The record behind status.toml, which tells a separate settings window what the daemon
// knows about the mouse, and its writer. Nothing in this system reads the file back.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace orvel_core {

struct Battery {
    std::optional<std::uint8_t> percentage{};  // empty when the mouse does not report it
    bool charging = false;
    bool low = false;
    bool operator==(const Battery&) const = default;
};

// A computer the mouse can be paired with.
struct Host {
    std::string name{};
    bool paired = false;
    bool current = false;  // the one the mouse is connected to now
    bool operator==(const Host&) const = default;
};

struct About {
    std::string firmware{};
    std::string serial{};  // may be empty
    std::string model{};
    bool operator==(const About&) const = default;
};

// Its texts come from outside (notification senders, names the mouse holds); the writer
// keeps the file valid whatever they contain.
struct Status {
    static constexpr std::size_t kMaxNotifiers = 16;

    std::optional<Battery> battery{};  // empty until the battery has been read
    std::vector<Host> hosts{};
    // Senders of desktop notifications, most recent first: no empty name, none twice, at
    // most kMaxNotifiers; note_notifier keeps it so.
    std::vector<std::string> notifiers{};
    std::optional<About> about{};  // empty until the mouse has been identified

    // Puts `app` first; true when the list changed (an empty name or the name already first
    // change nothing).
    bool note_notifier(std::string_view app);

    // Replaces the file at `path` whole: writes the sibling "<stem>.part", creating missing
    // directories, then renames it over `path`. A failed write leaves the old file as it was.
    std::expected<void, std::error_code> write(const std::filesystem::path& path) const;

    bool operator==(const Status&) const = default;
};

}  // namespace orvel_core
