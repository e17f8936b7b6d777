#pragma once
// The status report: what the settings window reads from status.toml, kept current from the
// mouse and the notifications.
#include <filesystem>
#include <optional>

#include "orvel_core/status.h"
#include "orvel_device/link.h"

namespace orveld {

struct Report {
    orvel_core::Status status;
    std::optional<std::filesystem::path> path;  // none: status.toml is never written

    // The empty report and status.toml in the runtime directory.
    static Report create();
    // Replaces the file whole; a failure is a warning and the next write tries again.
    void write() const;
    // Removes status.toml, ignoring every failure.
    void remove() const;
};

namespace report {

inline constexpr const char* kHostnameFile = "/proc/sys/kernel/hostname";

// Tells the mouse this computer's name, re-reads the paired computers, what the mouse says
// about itself (until read once) and the battery, then writes the file.
void refresh(Report& report, const orvel_device::Link& link,
             const std::filesystem::path& hostname_file = kHostnameFile);
// Re-reads the battery and writes the file when it changed.
void refresh_battery(Report& report, const orvel_device::Link& link);

}  // namespace report
}  // namespace orveld
