/*
 * Keeps a status record for the mouse and mirrors it into a status.toml file under the runtime
 * directory. Report::create chooses that path, or leaves none when no runtime directory is found;
 * without a path, write and remove do nothing. report::refresh holds one channel sequence while it
 * tells the mouse this computer's short host name, reads the paired computers and the device
 * information, then refreshes the battery and writes the file. refresh_battery on its own writes
 * only when the reading changed. A failed read is logged at debug level and leaves the old value
 * in place.
 */
#include "orveld/report.h"

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include "orvel_core/paths.h"
#include "orvel_device/ops.h"
#include "orvel_log/log.h"

namespace orveld {
namespace {

constexpr std::string_view kTarget = "orveld::report";

// This computer's name as the mouse should show it: the host name before its first dot.
std::optional<std::string> short_hostname(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string name = text.str();
    const auto first = name.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::nullopt;
    // Trims the whitespace around the text, then keeps what comes before the first dot: "
    // box.lan\n" gives "box", while ".lan" leaves an empty name and so gives no name.
    name = name.substr(first, name.find_last_not_of(" \t\r\n\v\f") - first + 1);
    name = name.substr(0, name.find('.'));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

Report Report::create() {
    Report report;
    if (auto dir = orvel_core::paths::runtime_dir())
        report.path = *dir / "status.toml";
    else
        ORVEL_WARN(kTarget, "the settings window will not see the battery",
                   orvel_log::field("error", orvel_core::paths::NoHome::message()));
    return report;
}

void Report::write() const {
    if (!path) return;
    if (auto written = status.write(*path); !written)
        ORVEL_WARN(kTarget, "could not write the status file", orvel_log::field("error", written.error().message()),
                   orvel_log::field("path", path->string()));
}

void Report::remove() const {
    if (!path) return;
    std::error_code ignored;
    // Errors are ignored, including a file that does not exist.
    std::filesystem::remove(*path, ignored);
}

namespace report {

void refresh(Report& report, const orvel_device::Link& link, const std::filesystem::path& hostname_file) {
    // A mouse that stops answering costs one time-out and a second; what was not read keeps its
    // last value.
    const hidpp::Channel::Sequence sequence(*link.device().channel());
    if (auto name = short_hostname(hostname_file)) {
        if (auto told = orvel_device::ops::set_host_name(link, *name); !told)
            ORVEL_DEBUG(kTarget, "could not tell the mouse this computer's name",
                        orvel_log::field("error", told.error().message()));
    }
    if (auto hosts = orvel_device::ops::paired_hosts(link))
        report.status.hosts = std::move(*hosts);
    else
        ORVEL_DEBUG(kTarget, "could not read the paired computers", orvel_log::field("error", hosts.error().message()));
    // The device information is read only while none is stored, so once it is read it is never
    // asked for again.
    if (!report.status.about) {
        if (auto about = orvel_device::ops::device_information(link))
            report.status.about = std::move(*about);
        else
            ORVEL_DEBUG(kTarget, "could not read what the mouse says about itself",
                        orvel_log::field("error", about.error().message()));
    }
    // This call writes the file itself when the battery level changed; the write after it still
    // saves the hosts and the device information when the level did not change.
    refresh_battery(report, link);
    report.write();
}

void refresh_battery(Report& report, const orvel_device::Link& link) {
    auto battery = orvel_device::ops::battery(link);
    if (!battery) {
        ORVEL_DEBUG(kTarget, "could not read the battery", orvel_log::field("error", battery.error().message()));
        return;
    }
    // An unchanged reading returns without writing the file.
    if (report.status.battery == *battery) return;
    report.status.battery = *battery;
    report.write();
}

}  // namespace report
}  // namespace orveld
