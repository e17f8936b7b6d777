#pragma once
// The daemon: start-up, the loop that finds, sets up and loses the mouse, the event loop and
// its handlers, applying and reloading the configuration, diverting and handing back the
// controls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "orvel_core/bindings.h"
#include "orvel_core/config.h"
#include "orvel_device/capture.h"
#include "orvel_device/error.h"
#include "orvel_device/link.h"
#include "orvel_device/reconnect.h"
#include "orvel_inject/virtual_input.h"
#include "orveld/bus.h"
#include "orveld/context.h"
#include "orveld/error.h"
#include "orveld/missed.h"
#include "orveld/notify.h"
#include "orveld/report.h"
#include "orveld/ring/ring.h"
#include "orveld/ring_handle.h"
#include "orveld/wait.h"

namespace orveld {

// How the event loop ended when it did not fail.
enum class LoopExit : std::uint8_t { Interrupted, Gone };
std::string_view to_string(LoopExit exit);

// "Middle Click", "Back", ..., as logs and error contexts show the controls.
std::string_view display_name(orvel_core::Control control);

// A file's modification time, seconds and nanoseconds; none when it cannot be read.
using Modified = std::optional<std::pair<std::int64_t, std::int64_t>>;
Modified modified_time(const std::filesystem::path& path);

struct DaemonState {
    std::filesystem::path config_path;
    orvel_core::Device device;  // the settings last applied to the mouse
    Report report;
    IntervalTimer battery_interval;
    IntervalTimer poll_interval;
    Modified config_modified;
    SignalInput hangups;
    std::optional<orvel_device::ReconnectWatcher> reconnect;
};

// What the daemon takes from the system, replaceable so tests run the daemon's own loop
// against the simulated mouse and a recording virtual input device.
struct Options {
    // Every MX Master 4 on the hidraw nodes, in the order of the listing.
    std::function<std::expected<std::vector<orvel_device::Link>, orvel_device::DeviceError>()> scan;
    // The compositor's layout read and the virtual input device made from it; the read gives
    // up once the descriptor it is handed (the interrupt's) is readable.
    std::function<Result<orvel_inject::VirtualInput>(int interrupt)> virtual_input;
    // The desktop actions' bus connection; null when there is none. It gives up once the
    // descriptor it is handed (the interrupt's) is readable, as does the pointer source.
    std::function<Result<Bus>(int interrupt)> desktop;
    // The pointer source and the click watchers of the Actions Ring; empty: no pointer source.
    std::function<LocatePointer(int interrupt)> pointer_source;
    WatchClicks watch_clicks;
    // The notifier and its monitor.
    std::function<notify::Notifier(const orvel_core::Notifications&)> notifier;

    std::chrono::nanoseconds search_interval = std::chrono::seconds(2);
    std::chrono::nanoseconds battery_period = std::chrono::seconds(300);
    std::chrono::nanoseconds poll_period = std::chrono::seconds(1);
    std::filesystem::path hostname_file = report::kHostnameFile;
    orvel_device::CaptureOptions capture;

    // The real system's.
    static Options system();
};

// Pushes the device settings into the mouse: every step without `previous`, only the changed
// ones with it, and those in `resend` whether changed or not; a step whose setting `device`
// lacks (a preset index outside its list, no panel force) never runs. Each failed step is a warning.
// A wheel behaviour that runs only as a resend puts the wheel in free spin when `free_spin`
// (the user's toggle since); a changed one puts it in ratchet mode.
// Returns the steps that are not known to be in the mouse: those whose requests went
// unanswered, and those not sent once the mouse had stopped answering (one warning for them).
ApplySteps apply(const orvel_device::Link& link, const orvel_core::Device& device, const orvel_core::Device* previous,
                 ApplySteps resend = {}, bool free_spin = false);
// Diverts every bound control; stops at the first failure ("diverting <control>"). A request
// that went unanswered is sent once more when the mouse answers the ping that follows it.
// `diverted`, when given, gets each control whose diversion the mouse confirmed.
Result<void> divert(const orvel_device::Link& link, const orvel_core::Bindings& bindings,
                    std::vector<orvel_core::Control>* diverted = nullptr);
// Every control, the wheel and the thumb wheel back to the mouse; failures are warnings.
void hand_back(const orvel_device::Link& link, const orvel_core::Device& device);

// The top-level task: start-up, then the mouse loop until an interrupt or a failure. An
// interrupt (SIGINT or SIGTERM) is taken at the first point after it where the task can act.
Result<void> run(ring::RequestSender requests, ring::EventReceiver events, SignalInput hangups,
                 SignalInput interrupts, Options options);

// The process: signals, log, lock, ring thread, the top-level task, teardown. Returns the exit
// status after printing a failed run's report.
int main(Options options);

}  // namespace orveld
