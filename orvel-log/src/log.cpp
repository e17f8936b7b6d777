/*
 * Holds the process-wide logger state and sends each event either into an active Capture or to a
 * formatted write on the output descriptor. set_filter and Capture both publish a level bound in
 * detail::g_max_level: Capture raises it to Trace and its destructor restores the filter's bound.
 * The filter sits behind a reader-writer lock, captured records behind their own mutex, and each
 * write behind an output mutex. Formatting happens before that last lock is taken.
 */
#include "orvel_log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "line.h"

namespace orvel_log {

namespace detail {
// Holds the highest level that may pass. It starts at Info to match the filter that State builds
// from an unset environment.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
}

namespace {

std::optional<std::chrono::system_clock::time_point> system_clock_now() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// The filter is read on every event that passes the level check, and replaced only at set-up
// and by tests, so readers share its lock. Output has a lock of its own so that lines never
// interleave.
struct State {
    std::shared_mutex filter_mutex;
    Filter filter = Filter::from_env(nullptr);
    // Mirrors filter.by_target(), so enabled_slow can answer without the shared lock when it is
    // false.
    std::atomic<bool> by_target{false};

    std::mutex capture_mutex;
    std::unique_ptr<std::vector<Record>> capture;
    std::atomic<bool> capturing{false};

    std::mutex output_mutex;
    int out_fd = STDOUT_FILENO;
    int err_fd = STDERR_FILENO;
    std::atomic<bool> colour{true};
    // Always holds a callable, because set_clock replaces nullptr with system_clock_now.
    std::atomic<Clock> clock{&system_clock_now};
};

State& state() {
    static State s;
    return s;
}

std::uint8_t filter_max_level(State& s) {
    std::shared_lock lock(s.filter_mutex);
    return s.filter.max_level();
}

// Writes the whole buffer, going on after partial writes and interruptions.
bool write_all(int fd, std::string_view data, int& error) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // An interrupted write is retried, and any other failure leaves errno in error. A
            // partial write advances the view and loops.
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

const std::string* Record::find(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return &v;
    return nullptr;
}

bool detail::enabled_slow(Level level, std::string_view target) noexcept {
    auto& s = state();
    // While capturing, every level must reach emit. Without target directives, the level bound
    // alone decides. In neither case is the filter read.
    if (s.capturing.load(std::memory_order_acquire) || !s.by_target.load(std::memory_order_acquire))
        return true;
    std::shared_lock lock(s.filter_mutex);
    return s.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    auto& s = state();
    if (s.capturing.load(std::memory_order_acquire)) {
        std::lock_guard lock(s.capture_mutex);
        // capture is null only after ~Capture reset it, for a thread that saw capturing before the
        // reset. The event then falls through to normal output.
        if (s.capture) {
            Record r{level, std::string(target), std::string(message), {}};
            for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
            s.capture->push_back(std::move(r));
            return;
        }
    }
    // Formatting runs outside output_mutex, so threads serialize only on the write itself.
    const std::string line = detail::format_line(s.clock.load()(), s.colour.load(), level,
                                                 target, message, fields);
    std::lock_guard lock(s.output_mutex);
    int error = 0;
    if (!write_all(s.out_fd, line, error)) {
        // The line is lost; say so where the operator still looks, and go on.
        const std::string note = fmt::format("could not write a log line: {}\n", std::strerror(error));
        // A failure while writing the note is ignored.
        write_all(s.err_fd, note, error);
    }
}

void set_filter(Filter filter) {
    auto& s = state();
    // Both values are read before the move below empties filter.
    const std::uint8_t max = filter.max_level();
    const bool by_target = filter.by_target();
    {
        std::unique_lock lock(s.filter_mutex);
        s.filter = std::move(filter);
    }
    s.by_target.store(by_target, std::memory_order_release);
    std::lock_guard lock(s.capture_mutex);
    // While a Capture is alive the bound stays at Trace. Its destructor reads the new filter's
    // bound instead.
    if (!s.capture) detail::g_max_level.store(max);
}

void set_colour(bool on) { state().colour.store(on); }

void set_clock(Clock clock) { state().clock.store(clock ? clock : &system_clock_now); }

void set_output(int out_fd, int err_fd) {
    auto& s = state();
    std::lock_guard lock(s.output_mutex);
    s.out_fd = out_fd;
    s.err_fd = err_fd;
}

void init_from_env() {
    set_filter(Filter::from_env(std::getenv("ORVELD_LOG")));
    // Set but empty, or not UTF-8, leaves colours on; a terminal is not required.
    const char* no_color = std::getenv("NO_COLOR");
    // Colours go off only for a NO_COLOR that is non-empty and valid UTF-8.
    set_colour(no_color == nullptr || *no_color == '\0' || !detail::valid_utf8(no_color));
}

Capture::Capture() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture = std::make_unique<std::vector<Record>>();
    s.capturing.store(true, std::memory_order_release);
    detail::g_max_level.store(static_cast<std::uint8_t>(Level::Trace));
}

Capture::~Capture() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture.reset();
    s.capturing.store(false, std::memory_order_release);
    // filter_mutex is taken here while capture_mutex is held. set_filter never holds both at once,
    // so the lock order cannot invert.
    detail::g_max_level.store(filter_max_level(s));
}

std::vector<Record> Capture::records() const {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    // Returns a copy taken under the lock, so the caller can read it while logging goes on.
    return *s.capture;
}

std::vector<Record> Capture::with_message(std::string_view message) const {
    std::vector<Record> out;
    for (auto& r : records())
        if (r.message == message) out.push_back(std::move(r));
    return out;
}

void Capture::clear() {
    auto& s = state();
    std::lock_guard lock(s.capture_mutex);
    s.capture->clear();
}

}  // namespace orvel_log
