#pragma once
// Desktop notifications felt on the mouse.
//
// The monitor watches the Notify calls that applications on the session bus send to the
// notification server. It runs on a worker thread of its own, on a bus connection of its own
// that it turns into a D-Bus monitor, and hands each call to the daemon as an Arrival (the
// sender's name and the urgency; nothing else of the notification is kept).
//
// The Notifier, on the main thread, takes the arrivals off their queue, filters them, and
// plays the configured pattern of haptic waveforms 90 ms apart. It never waits on its own:
// the daemon's poll loop watches fd() for arrivals and turns due() into its wait.
//
//   mouse set up:      const auto attended = notifier.attend();  // otherwise only the newest wait
//   poll: notifier.fd() unless notifier.ended(); time-out until notifier.due(), if any
//   arrival readable:  if (auto a = notifier.next()) { note the sender; notifier.arrived(*a, link); }
//   due reached:       notifier.tick(link);
//   reload:            notifier.reconfigure(config.notifications, link);
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hidpp/sync.h"
#include "orvel_core/config.h"
#include "orvel_device/link.h"
#include "orveld/error.h"

namespace orveld::notify {

// One observed notification.
struct Arrival {
    std::string app;  // app_name exactly as sent, possibly empty
    orvel_core::Urgency urgency = orvel_core::Urgency::Normal;
    bool operator==(const Arrival&) const = default;
};

using ArrivalSender = hidpp::sync::Sender<Arrival>;
using ArrivalReceiver = hidpp::sync::Receiver<Arrival>;

// What the bus is asked to relay to the monitor.
inline constexpr std::string_view kMatchRule =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'";

namespace detail {
inline constexpr std::uint8_t kTick[] = {4};
inline constexpr std::uint8_t kDouble[] = {4, 4};
inline constexpr std::uint8_t kTriple[] = {4, 4, 4};
inline constexpr std::uint8_t kFirm[] = {1};
inline constexpr std::uint8_t kKnock[] = {13};
inline constexpr std::uint8_t kChime[] = {6};
inline constexpr std::uint8_t kAlarm[] = {7};
inline constexpr std::uint8_t kDone[] = {8};
inline constexpr std::uint8_t kJingle[] = {14};
inline constexpr std::uint8_t kWave[] = {10};
inline constexpr std::uint8_t kFirework[] = {11};
}  // namespace detail

// The waveform ids of each HapticPattern, indexed by its number, in playing order.
inline constexpr std::array<std::span<const std::uint8_t>, 11> PATTERNS = {
    detail::kTick, detail::kDouble, detail::kTriple, detail::kFirm,  detail::kKnock,    detail::kChime,
    detail::kAlarm, detail::kDone,  detail::kJingle, detail::kWave, detail::kFirework,
};

// While no mouse is set up nothing takes the arrivals; only this many of the newest wait. The
// status file lists 16 senders and a waiting burst pulses once, so the older ones change nothing.
inline constexpr std::size_t kWaitingArrivals = 1024;

inline constexpr auto kWaveformSpacing = std::chrono::milliseconds(90);
inline constexpr auto kLeastPulseInterval = std::chrono::milliseconds(900);

// Watches the bus until its connection ends, the arrivals' receiver is gone, or `stop_fd`
// turns readable. Fails only while setting up, with the step's context.
Result<void> monitor(ArrivalSender arrivals, int stop_fd);

// monitor(), logging a set-up failure: the body of the monitor's thread.
void monitor_task(ArrivalSender arrivals, int stop_fd);

// The monitor's thread. Destroying the handle stops the monitor and joins the thread.
class Monitor {
public:
    // Inert: no thread.
    Monitor() = default;
    // Starts monitor_task on a thread that has every signal blocked from its first instruction.
    static Monitor start(ArrivalSender arrivals);

    Monitor(Monitor&&) noexcept = default;
    Monitor& operator=(Monitor&& other) noexcept;
    ~Monitor();

    bool running() const noexcept { return thread_.joinable(); }

private:
    void stop_and_join() noexcept;

    std::unique_ptr<hidpp::sync::EventFd> stop_;
    std::jthread thread_;
};

// Plays one waveform; a mouse that will not play it is only noted in the log.
void pulse_once(const orvel_device::Link& link, std::uint8_t waveform);

class Notifier;

// While one lives, a mouse is set up and the arrivals are taken as they come; otherwise they
// wait, the newest kWaitingArrivals of them.
class Attendance {
public:
    Attendance(const Attendance&) = delete;
    Attendance& operator=(const Attendance&) = delete;
    ~Attendance();

private:
    friend class Notifier;
    explicit Attendance(Notifier& notifier) : notifier_(notifier) {}
    Notifier& notifier_;
};

class Notifier {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Instant = std::chrono::steady_clock::time_point;

    // Creates the arrival queue and starts the monitor on it. Does not fail: the monitor logs
    // its own failures.
    static Notifier start(orvel_core::Notifications settings, Clock clock = std::chrono::steady_clock::now);

    // A notifier over `arrivals` with no monitor of its own.
    Notifier(orvel_core::Notifications settings, ArrivalReceiver arrivals,
             Clock clock = std::chrono::steady_clock::now, Monitor monitor = {});

    // The arrivals flow unbounded until the result goes; one DEBUG counts those that were
    // dropped while they waited.
    [[nodiscard]] Attendance attend();

    // Readable while arrivals are queued or the monitor has ended.
    int fd();
    // The next queued arrival, without waiting; nothing when none is queued.
    std::optional<Arrival> next();
    // True once the monitor has ended and every arrival was taken: stop watching fd().
    bool ended();

    // Filters the arrival and, when it passes, starts the pattern.
    void arrived(const Arrival& arrival, const orvel_device::Link& link);
    // Plays the pattern's first waveform and queues the rest.
    void pulse(const orvel_device::Link& link);
    // When the next queued waveform is to play; nothing when none is queued.
    std::optional<Instant> due() const noexcept { return due_; }
    // Plays the next queued waveform: the handler for due() having come.
    void tick(const orvel_device::Link& link);
    // Takes new settings; plays the pattern once when the pattern or the vibrate flag changed
    // and vibrate is now on.
    void reconfigure(orvel_core::Notifications settings, const orvel_device::Link& link);

    const orvel_core::Notifications& settings() const noexcept { return settings_; }

private:
    friend class Attendance;

    orvel_core::Notifications settings_;
    std::optional<Instant> last_pulse_;
    std::optional<Instant> due_;
    ArrivalReceiver arrivals_;
    std::vector<std::uint8_t> queue_;  // the waveforms still to play, in order
    std::optional<Arrival> peeked_;
    Clock clock_;
    Monitor monitor_;  // last: stopped before the queue goes
};

}  // namespace orveld::notify
