#pragma once
// Runs the daemon's own top-level task on a thread of its own against simulated mice, with a
// virtual input device that records every event it writes, and the interrupt and hang-up
// signals as eventfds the test writes.
#include <linux/input.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/wireless_device_status.h"
#include "orvel_device/ops.h"
#include "orvel_inject/keymap.h"
#include "orvel_inject/virtual_input.h"
#include "orvel_log/log.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/simulated_mouse.h"
#include "orvel_testing/xkb_text.h"
#include "orveld/daemon.h"
#include "orveld/ring/client.h"

namespace orveld::testing {

using namespace std::chrono_literals;
using orvel_inject::InputEvent;

// What the virtual input device wrote, event by event (synchronisation reports included).
class Recorded {
public:
    void add(std::vector<InputEvent> events) {
        std::lock_guard lock(mutex_);
        events_.insert(events_.end(), events.begin(), events.end());
    }
    std::vector<InputEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Key and button events only (type EV_KEY), as (code, value).
    std::vector<std::pair<std::uint16_t, std::int32_t>> keys() const {
        std::vector<std::pair<std::uint16_t, std::int32_t>> out;
        for (const auto& e : events())
            if (e.type == EV_KEY) out.emplace_back(e.code, e.value);
        return out;
    }
    // How often `code` went to `value` (1 down, 0 up).
    std::size_t count(std::uint16_t code, std::int32_t value) const {
        return static_cast<std::size_t>(std::ranges::count(keys(), std::pair<std::uint16_t, std::int32_t>{code, value}));
    }
    // The keys down now: pressed more often than released.
    std::vector<std::uint16_t> down() const {
        std::map<std::uint16_t, int> level;
        for (const auto& [code, value] : keys()) level[code] += value ? 1 : -1;
        std::vector<std::uint16_t> out;
        for (const auto& [code, n] : level)
            if (n > 0) out.push_back(code);
        return out;
    }
    // The sum of the high-resolution vertical scroll values.
    std::int64_t scrolled() const {
        std::int64_t sum = 0;
        for (const auto& e : events())
            if (e.type == EV_REL && e.code == REL_WHEEL_HI_RES) sum += e.value;
        return sum;
    }

private:
    mutable std::mutex mutex_;
    std::vector<InputEvent> events_;
};

class RecordingWriter : public orvel_inject::Writer {
public:
    explicit RecordingWriter(std::shared_ptr<Recorded> out) : out_(std::move(out)) {}
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        std::vector<InputEvent> events;
        for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
            input_event e;
            std::memcpy(&e, bytes.data() + at, sizeof e);
            events.push_back({e.type, e.code, e.value});
        }
        out_->add(std::move(events));
        return bytes.size();
    }

private:
    std::shared_ptr<Recorded> out_;
};

inline orvel_inject::VirtualInput recording_input(std::shared_ptr<Recorded> out) {
    auto keymap = orvel_inject::Keymap::from_text(orvel_inject_test::layout_text("us"));
    EXPECT_TRUE(keymap.has_value());
    return orvel_inject::VirtualInput(std::move(*keymap), std::make_unique<RecordingWriter>(std::move(out)));
}

// An eventfd the test writes and the daemon reads as a signal.
class FakeSignal {
public:
    FakeSignal() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FakeSignal() { ::close(fd_); }
    void raise() const {
        const std::uint64_t one = 1;
        (void)!::write(fd_, &one, sizeof one);
    }
    SignalInput input() const { return SignalInput::from_eventfd(::dup(fd_)); }

private:
    int fd_;
};

// A notification of the mouse as its node would send it.
struct Report {
    std::uint16_t feature;
    std::uint8_t event;
    std::vector<std::uint8_t> params;
};
inline std::uint8_t hi(int value) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8); }
inline std::uint8_t lo(int value) { return static_cast<std::uint8_t>(value); }
inline Report held(std::initializer_list<orvel_core::Control> controls) {
    std::vector<std::uint8_t> params;
    for (const auto control : controls) {
        const auto id = orvel_device::ops::control_id(control);
        params.insert(params.end(), {hi(id), lo(id)});
    }
    return {hidpp::ReprogControls5::kId, 0, params};
}
inline Report moved(int dx, int dy) { return {hidpp::ReprogControls5::kId, 1, {hi(dx), lo(dx), hi(dy), lo(dy)}}; }
inline Report thumb(int rotation, bool touch) {
    return {hidpp::Thumbwheel::kId, 0,
            {hi(rotation), lo(rotation), 0x12, 0x34, 0x01, static_cast<std::uint8_t>(touch ? 0x02 : 0x00)}};
}
inline Report wheel(int delta) { return {hidpp::HiResWheel::kId, 0, {0x18, hi(delta), lo(delta)}}; }
inline Report reconnected() { return {hidpp::WirelessDeviceStatus::kId, 0, {0x01, 0x00, 0x00}}; }

// Whether the simulated mouse reports `control` to us.
inline bool diverted(orvel_device::testing::SimulatedMouse& mouse, orvel_core::Control control) {
    const auto cid = orvel_device::ops::control_id(control);
    return mouse.state([&](auto& state) {
        for (const auto& c : state.controls)
            if (c.cid == cid) return c.divert;
        return false;
    });
}

using Mouse = orvel_device::testing::SimulatedMouse;

constexpr std::uint16_t kCtrl = KEY_LEFTCTRL;

// The parameters (as many as `n`) of every request the mouse received for one feature function.
inline std::vector<std::vector<std::uint8_t>> calls(const Mouse& mouse, std::uint16_t feature, std::uint8_t function,
                                                    std::size_t n = 3, std::size_t from = 0) {
    std::vector<std::vector<std::uint8_t>> out;
    const auto requests = mouse.requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
        const auto& r = requests[i];
        if (r.feature_index() == mouse.index_of(feature) && r.function() == function)
            out.emplace_back(r.params().begin(), r.params().begin() + std::min(n, r.params().size()));
    }
    return out;
}

class DaemonHarness {
public:
    explicit DaemonHarness(std::string config = {})
        : root_(make_root()),
          config_env_("XDG_CONFIG_HOME", (root_ / "config").c_str()),
          runtime_env_("XDG_RUNTIME_DIR", (root_ / "run").c_str()),
          hostname_file_(root_ / "hostname") {
        std::filesystem::create_directories(root_ / "config/orvel");
        if (!config.empty()) write_config(config);
        std::ofstream(hostname_file_) << "testhost.example.org\n";
    }

    ~DaemonHarness() {
        if (thread_.joinable()) {
            interrupt_.raise();
            thread_.join();
        }
        if (ring_thread_.joinable()) ring_thread_.join();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Whole or not at all: the daemon's 1 s poll may read the file at any moment.
    void write_config(const std::string& text) {
        const auto temporary = config_path().string() + ".new";
        std::ofstream(temporary) << text;
        std::filesystem::rename(temporary, config_path());
    }
    std::filesystem::path config_path() const { return root_ / "config/orvel/config.toml"; }
    std::filesystem::path status_path() const { return root_ / "run/orvel/status.toml"; }

    // The HID++ request time-out of a plugged mouse: a limit for a loaded machine, which a
    // request caught by an unplugging waits out.
    static constexpr std::chrono::milliseconds kRequestTimeout = 2s;

    // Puts a new mouse where the next scan finds it; the old ones stay alive until the end. Its
    // node, as the kernel's, passes on only the long reports it declares.
    Mouse& plug(orvel_testing::MouseState state = orvel_testing::mx_master_4(),
                std::chrono::milliseconds request_timeout = kRequestTimeout) {
        auto node = orvel_testing::mouse_node();
        node.drops_undeclared = true;
        return add(std::make_unique<Mouse>(std::move(state), hidpp::ChannelOptions{.request_timeout = request_timeout},
                                           std::move(node)));
    }
    // As plug(), the mouse paired to a Bolt receiver in `slot`.
    Mouse& plug_behind_receiver(std::uint8_t slot = 3) {
        return add(std::make_unique<Mouse>(slot, orvel_testing::mx_master_4(),
                                           hidpp::ChannelOptions{.request_timeout = kRequestTimeout}));
    }
    void unplug() {
        std::lock_guard lock(mutex_);
        present_ = false;
        mice_.back()->node().close_device_end();
    }

    Options options() {
        Options options;
        options.scan = [this]() -> std::expected<std::vector<orvel_device::Link>, orvel_device::DeviceError> {
            std::lock_guard lock(mutex_);
            ++scans_;
            std::vector<orvel_device::Link> links;
            if (present_ && mice_.back()->link_slot()) {
                links.push_back(std::move(*mice_.back()->link_slot()));
                mice_.back()->link_slot().reset();
            }
            if (scan_error_) return std::unexpected(*scan_error_);
            return links;
        };
        options.virtual_input = [this](int) -> Result<orvel_inject::VirtualInput> { return recording_input(recorded_); };
        // The notifier without a bus monitor: the test sends the arrivals itself.
        options.notifier = [this](const orvel_core::Notifications& settings) {
            auto [sender, receiver] = hidpp::sync::make_queue<notify::Arrival>();
            arrivals_.emplace(std::move(sender));
            return notify::Notifier(settings, std::move(receiver));
        };
        options.pointer_source = [this](int) -> LocatePointer { return locate_; };
        options.search_interval = 20ms;
        options.battery_period = battery_period_;
        options.poll_period = poll_period_;
        options.hostname_file = hostname_file_;
        // Each notification of a control is 100 ms after the one before, so holds and swipes
        // are decided by the reports alone.
        options.capture.clock = [readings = std::make_shared<std::atomic<int>>(0)] {
            return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + readings->fetch_add(1) * 100ms;
        };
        return options;
    }

    void start() { start(options()); }
    void start(Options options) {
        auto [requests, request_receiver] = hidpp::sync::make_queue<ring::Request>();
        auto [event_sender, events] = hidpp::sync::make_queue<RingEvent>();
        ring_requests_.emplace(std::move(request_receiver));
        ring_events_.emplace(std::move(event_sender));
        thread_ = std::thread([this, requests = std::move(requests), events = std::move(events),
                               options = std::move(options)]() mutable {
            result_ = run(std::move(requests), std::move(events), hangup_.input(), interrupt_.input(), std::move(options));
        });
    }
    // As start(options), with the real ring thread on the two queues in place of the test; it
    // reaches the compositor named by WAYLAND_DISPLAY and ends when the daemon's task has.
    void start_with_ring(Options options) {
        auto [requests, request_receiver] = hidpp::sync::make_queue<ring::Request>();
        auto [event_sender, events] = hidpp::sync::make_queue<RingEvent>();
        ring_thread_ = std::thread([requests = std::move(request_receiver), events = std::move(event_sender)]() mutable {
            ring::client::run(std::move(requests), std::move(events));
        });
        thread_ = std::thread([this, requests = std::move(requests), events = std::move(events),
                               options = std::move(options)]() mutable {
            result_ = run(std::move(requests), std::move(events), hangup_.input(), interrupt_.input(), std::move(options));
        });
    }
    // Sends the interrupt and waits for the task to end.
    Result<void> stop() {
        interrupt_.raise();
        return join();
    }
    Result<void> join() {
        thread_.join();
        if (ring_thread_.joinable()) ring_thread_.join();
        return *result_;
    }

    // Waits until the log holds `count` records of `message`.
    bool wait_for(std::string_view message, std::size_t count = 1, std::chrono::milliseconds limit = 20s) {
        if (wait_until([&] { return log_.with_message(message).size() >= count; }, limit)) return true;
        ADD_FAILURE() << "no " << count << " x \"" << message << "\" in:\n" << dump();
        return false;
    }
    // The log so far, one line per record, for a failing test's message.
    std::string dump() const {
        std::string text;
        for (const auto& r : log_.records()) {
            text += fmt::format("{} {}: {}", orvel_log::to_string(r.level), r.target, r.message);
            for (const auto& [name, value] : r.fields) text += fmt::format(" {}={}", name, value);
            text += "\n";
        }
        return text;
    }
    template <class F>
    static bool wait_until(F&& done, std::chrono::milliseconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Sends reports as the current mouse, then waits until the daemon has handled them (a
    // marker notification behind them is answered by the simulator's log).
    void send(Mouse& mouse, const std::vector<Report>& reports) {
        for (const auto& r : reports) mouse.notify(r.feature, r.event, r.params);
    }

    orvel_log::Capture& log() { return log_; }
    const Recorded& recorded() const { return *recorded_; }
    FakeSignal& hangup() { return hangup_; }
    FakeSignal& interrupt() { return interrupt_; }
    hidpp::sync::Receiver<ring::Request>& ring_requests() { return *ring_requests_; }
    hidpp::sync::Sender<RingEvent>& ring_events() { return *ring_events_; }
    void close_ring_events() { ring_events_.reset(); }
    hidpp::sync::Sender<notify::Arrival>& arrivals() { return *arrivals_; }
    void set_locate(LocatePointer locate) { locate_ = std::move(locate); }
    void set_scan_error(orvel_device::DeviceError error) { scan_error_ = std::move(error); }
    void set_periods(std::chrono::nanoseconds battery, std::chrono::nanoseconds poll) {
        battery_period_ = battery;
        poll_period_ = poll;
    }
    int scans() {
        std::lock_guard lock(mutex_);
        return scans_;
    }

private:
    Mouse& add(std::unique_ptr<Mouse> mouse) {
        std::lock_guard lock(mutex_);
        mice_.push_back(std::move(mouse));
        present_ = true;
        return *mice_.back();
    }
    static std::filesystem::path make_root() {
        char dir[] = "/tmp/orveld-test-XXXXXX";
        EXPECT_NE(::mkdtemp(dir), nullptr);
        return dir;
    }

    orvel_log::Capture log_;
    std::filesystem::path root_;
    orvel_testing::ScopedEnv config_env_;
    orvel_testing::ScopedEnv runtime_env_;
    std::filesystem::path hostname_file_;
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
    FakeSignal interrupt_;
    FakeSignal hangup_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Mouse>> mice_;
    bool present_ = false;
    int scans_ = 0;
    std::optional<orvel_device::DeviceError> scan_error_;
    LocatePointer locate_;
    std::chrono::nanoseconds battery_period_ = std::chrono::hours(1);
    std::chrono::nanoseconds poll_period_ = std::chrono::hours(1);
    std::optional<hidpp::sync::Receiver<ring::Request>> ring_requests_;
    std::optional<hidpp::sync::Sender<RingEvent>> ring_events_;
    std::optional<hidpp::sync::Sender<notify::Arrival>> arrivals_;
    std::thread thread_;
    std::thread ring_thread_;
    std::optional<Result<void>> result_;
};

// Sends a wheel movement and waits until it is scrolled: whatever the loop took before it (a
// reload, a reconnection) has run to its end.
inline void settle(DaemonHarness& daemon, Mouse& mouse) {
    const std::int64_t before = daemon.recorded().scrolled();
    daemon.send(mouse, {wheel(8)});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().scrolled() != before; }, 15s))
        << daemon.dump();
}

}  // namespace orveld::testing
