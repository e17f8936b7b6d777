#include "orveld/notify.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "orvel_device/ops.h"
#include "orvel_log/log.h"
#include "orveld/bus.h"

namespace orveld::notify {
namespace {

using orvel_core::Urgency;

constexpr std::string_view kTarget = "orveld::notify";
constexpr const char* kNotifySignature = "susssasa{sv}i";
// kMatchRule as the C string sd-bus takes.
constexpr const char* kMatchRuleText = kMatchRule.data();
static_assert(kMatchRule.data()[kMatchRule.size()] == '\0');

// The monitor's connection is closed without a flush: it has nothing to deliver, and a flush
// would wait out the library's time-outs on a bus that never finished setting up.
struct CloseNoFlush {
    void operator()(sd_bus* bus) const noexcept { sd_bus_close_unref(bus); }
};
using MonitorBus = std::unique_ptr<sd_bus, CloseNoFlush>;

Error os_error(int negative_errno) {
    return Error(std::error_code(-negative_errno, std::system_category()).message());
}

// The bus's error reply: its name and, when it has one, its text.
Error reply_error(const sd_bus_error* error) {
    if (!error->message || !*error->message) return Error(error->name ? error->name : "error reply");
    return Error(fmt::format("{}: {}", error->name ? error->name : "error reply", error->message));
}

// The urgency hint as the notification server reads it: only a byte says anything.
std::optional<Urgency> read_hint_urgency(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0) return std::nullopt;
    if (type != SD_BUS_TYPE_VARIANT || !contents || std::strcmp(contents, "y") != 0) {
        if (sd_bus_message_skip(m, "v") < 0) return std::nullopt;
        return Urgency::Normal;
    }
    std::uint8_t byte = 0;
    if (sd_bus_message_read(m, "v", "y", &byte) < 0) return std::nullopt;
    if (byte == 0) return Urgency::Low;
    if (byte == 2) return Urgency::Critical;
    return Urgency::Normal;
}

// The sender's name and urgency of a Notify body; nothing for any other message. Summary,
// body and the other hints are read past, never copied.
std::optional<Arrival> decode(sd_bus_message* m) {
    if (sd_bus_message_has_signature(m, kNotifySignature) <= 0) return std::nullopt;
    if (sd_bus_message_rewind(m, true) < 0) return std::nullopt;
    const char* app = nullptr;
    std::uint32_t replaces_id = 0;
    if (sd_bus_message_read(m, "su", &app, &replaces_id) < 0) return std::nullopt;
    if (sd_bus_message_skip(m, "sssas") < 0) return std::nullopt;

    Urgency urgency = Urgency::Normal;
    if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") <= 0) return std::nullopt;
    for (;;) {
        const int entered = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (entered < 0) return std::nullopt;
        if (entered == 0) break;
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return std::nullopt;
        if (std::strcmp(key, "urgency") == 0) {
            const auto hinted = read_hint_urgency(m);
            if (!hinted) return std::nullopt;
            urgency = *hinted;
        } else if (sd_bus_message_skip(m, "v") < 0) {
            return std::nullopt;
        }
        if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    }
    if (sd_bus_message_exit_container(m) < 0) return std::nullopt;
    std::int32_t expire_timeout = 0;
    if (sd_bus_message_read(m, "i", &expire_timeout) < 0) return std::nullopt;
    return Arrival{app, urgency};
}

// What the bus callbacks tell the monitor's loop.
struct Watch {
    explicit Watch(ArrivalSender sender) : arrivals(std::move(sender)) {}

    ArrivalSender arrivals;
    bool monitoring = false;
    std::optional<Error> refused;  // BecomeMonitor's error reply
    bool receiver_gone = false;
};

// Every message that arrives ends here, so sd-bus answers none of them itself: a monitor
// connection must send nothing.
int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& watch = *static_cast<Watch*>(userdata);
    if (watch.receiver_gone) return 1;
    if (auto arrival = decode(m))
        if (!watch.arrivals.send(std::move(*arrival))) watch.receiver_gone = true;
    return 1;
}

int on_become_monitor(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto& watch = *static_cast<Watch*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr))
        watch.refused = reply_error(sd_bus_message_get_error(reply));
    else
        watch.monitoring = true;
    return 1;
}

// A lost connection ends the stream; anything else is the stream failing.
bool disconnected(int negative_errno) {
    return negative_errno == -ENOTCONN || negative_errno == -ECONNRESET || negative_errno == -EPIPE;
}

// Milliseconds until sd-bus's next deadline, for poll(); -1 without one.
int poll_timeout(sd_bus* bus) {
    std::uint64_t deadline = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &deadline) < 0 || deadline == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
    if (deadline <= now_usec) return 0;
    const std::uint64_t ms = (deadline - now_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

enum class Wake { Bus, Stop, Failed };

// Waits for the bus (or its next deadline) or the stop request; on failure `error` holds the
// negative errno.
Wake wait(sd_bus* bus, int stop_fd, int& error) {
    const int events = sd_bus_get_events(bus);
    if (events < 0) {
        error = events;
        return Wake::Failed;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {stop_fd, POLLIN, 0}};
    const int timeout = poll_timeout(bus);
    int ready = 0;
    do {
        ready = ::poll(fds, 2, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        error = -errno;
        return Wake::Failed;
    }
    return fds[1].revents != 0 ? Wake::Stop : Wake::Bus;
}

}  // namespace

Result<void> monitor(ArrivalSender arrivals, int stop_fd) {
    Watch watch{std::move(arrivals)};

    sd_bus* raw = nullptr;
    int r = sd_bus_open_user(&raw);
    if (r < 0) return std::unexpected(os_error(r).context(context::kConnectingSessionBus));
    MonitorBus bus(raw);  // gone before `watch`, which its callbacks point to
    r = sd_bus_add_filter(bus.get(), nullptr, on_message, &watch);
    if (r < 0) return std::unexpected(os_error(r).context(context::kConnectingSessionBus));

    sd_bus_message* raw_call = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &raw_call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    if (r < 0) return std::unexpected(os_error(r).context(context::kReachingMonitoring));
    BusMessage call(raw_call);
    r = sd_bus_message_append(call.get(), "asu", 1, kMatchRuleText, std::uint32_t{0});
    if (r >= 0) r = sd_bus_call_async(bus.get(), nullptr, call.get(), on_become_monitor, &watch, 0);
    if (r < 0) return std::unexpected(os_error(r).context(context::kAskingRelay));

    // Asking the bus, then monitoring, on one loop so a stop request ends either.
    for (;;) {
        r = sd_bus_process(bus.get(), nullptr);
        if (watch.refused) return std::unexpected(std::move(*watch.refused).context(context::kAskingRelay));
        if (r < 0) {
            if (!watch.monitoring) return std::unexpected(os_error(r).context(context::kAskingRelay));
            if (!disconnected(r))
                ORVEL_DEBUG(kTarget, "the notification monitor stopped", orvel_log::field("error", os_error(r)));
            return {};
        }
        if (watch.receiver_gone) return {};
        if (r > 0) continue;
        int error = 0;
        switch (wait(bus.get(), stop_fd, error)) {
            case Wake::Bus: break;
            case Wake::Stop: return {};
            case Wake::Failed:
                if (!watch.monitoring) return std::unexpected(os_error(error).context(context::kAskingRelay));
                if (!disconnected(error))
                    ORVEL_DEBUG(kTarget, "the notification monitor stopped", orvel_log::field("error", os_error(error)));
                return {};
        }
    }
}

void monitor_task(ArrivalSender arrivals, int stop_fd) {
    if (auto ended = monitor(std::move(arrivals), stop_fd); !ended)
        ORVEL_WARN(kTarget, "notifications will not be felt", orvel_log::field("error", fmt::format("{:#}", ended.error())));
}

Monitor Monitor::start(ArrivalSender arrivals) {
    Monitor started;
    started.stop_ = std::make_unique<hidpp::sync::EventFd>();
    started.thread_ = hidpp::sync::spawn(monitor_task, std::move(arrivals), started.stop_->fd());
    return started;
}

Monitor& Monitor::operator=(Monitor&& other) noexcept {
    if (this != &other) {
        stop_and_join();
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

Monitor::~Monitor() { stop_and_join(); }

void Monitor::stop_and_join() noexcept {
    if (!thread_.joinable()) return;
    stop_->signal();
    thread_.join();
}

void pulse_once(const orvel_device::Link& link, std::uint8_t waveform) {
    if (auto played = orvel_device::ops::play_waveform(link, waveform); !played)
        ORVEL_DEBUG(kTarget, "the mouse would not pulse for a notification", orvel_log::field("error", played.error()));
}

Notifier Notifier::start(orvel_core::Notifications settings, Clock clock) {
    auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
    Monitor monitor;
    try {
        monitor = Monitor::start(std::move(sender));
    } catch (const std::system_error& e) {
        // The sender went with the failed thread: the queue is closed and simply stays empty.
        ORVEL_WARN(kTarget, "notifications will not be felt", orvel_log::field("error", e.what()));
    }
    return Notifier(std::move(settings), std::move(receiver), std::move(clock), std::move(monitor));
}

Notifier::Notifier(orvel_core::Notifications settings, ArrivalReceiver arrivals, Clock clock, Monitor monitor)
    : settings_(std::move(settings)),
      arrivals_(std::move(arrivals)),
      clock_(std::move(clock)),
      monitor_(std::move(monitor)) {
    arrivals_.keep_newest(kWaitingArrivals);  // no mouse yet
}

Attendance Notifier::attend() {
    arrivals_.keep_newest(std::nullopt);
    if (const std::size_t dropped = arrivals_.dropped())
        ORVEL_DEBUG(kTarget, "older notifications were dropped while no mouse was set up",
                    orvel_log::field("count", dropped));
    return Attendance(*this);
}

Attendance::~Attendance() { notifier_.arrivals_.keep_newest(kWaitingArrivals); }

int Notifier::fd() { return arrivals_.fd(); }

std::optional<Arrival> Notifier::next() {
    if (peeked_) return std::exchange(peeked_, std::nullopt);
    return arrivals_.try_pop();
}

bool Notifier::ended() {
    if (peeked_ || !arrivals_.closed()) return false;
    // The monitor is gone; whatever it queued before comes first.
    peeked_ = arrivals_.try_pop();
    return !peeked_;
}

void Notifier::arrived(const Arrival& arrival, const orvel_device::Link& link) {
    if (!settings_.vibrate) return;
    if (arrival.urgency < settings_.minimum_urgency) return;
    for (const auto& muted : settings_.muted)
        if (muted == arrival.app) return;
    const Instant now = clock_();
    if (last_pulse_ && (now < *last_pulse_ || now - *last_pulse_ < kLeastPulseInterval)) return;
    last_pulse_ = now;
    ORVEL_DEBUG(kTarget, "a notification arrived", orvel_log::field("app", arrival.app),
                orvel_log::field("arrival.urgency", orvel_core::debug(arrival.urgency)));
    pulse(link);
}

void Notifier::pulse(const orvel_device::Link& link) {
    const auto pattern = PATTERNS.at(static_cast<std::size_t>(settings_.pulse));
    pulse_once(link, pattern.front());
    // A new pattern replaces what is left of an old one; the two never interleave.
    queue_.assign(pattern.begin() + 1, pattern.end());
    due_ = queue_.empty() ? std::nullopt : std::optional(clock_() + kWaveformSpacing);
}

void Notifier::tick(const orvel_device::Link& link) {
    const auto was_due = std::exchange(due_, std::nullopt);
    if (!was_due || queue_.empty()) return;
    const std::uint8_t waveform = queue_.front();
    queue_.erase(queue_.begin());
    pulse_once(link, waveform);
    // The spacing runs from the end of one request to the start of the next.
    if (!queue_.empty()) due_ = clock_() + kWaveformSpacing;
}

void Notifier::reconfigure(orvel_core::Notifications settings, const orvel_device::Link& link) {
    const bool changed = settings.pulse != settings_.pulse || settings.vibrate != settings_.vibrate;
    settings_ = std::move(settings);
    if (changed && settings_.vibrate) pulse(link);
}

}  // namespace orveld::notify
