#pragma once
// The process-wide structured log: every library and the daemon emit through it, and one
// filter and one line format apply to all of them. The level check comes before any
// formatting, so disabled events cost one atomic load.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace orvel_log {

// Ordered from least to most verbose, so "enabled up to" is a comparison.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view to_string(Level level) noexcept;

struct Field {
    std::string_view name;
    std::string value;
};

// A field in its text form (fmt's "{}").
template <class T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, or nullptr.
    const std::string* find(std::string_view name) const;
};

// Which events get through, from the directives of ORVELD_LOG: a comma-separated list of
// level names ("info") and target prefixes with a level ("hidpp::channel=trace"). The
// directive with the longest matching target wins; a bare level covers every other target;
// without one, other targets are off. A target is a prefix of the text: "hidpp" covers
// "hidpp::channel" and "hidpp_bench", "orvel" every "orvel_..." target. Levels: off, error,
// warn, info, debug, trace, in any case.
class Filter {
public:
    // Lets nothing through.
    Filter() = default;

    // The filter for the variable's value: unset (nullptr), not UTF-8 or holding any invalid
    // directive gives "info"; empty or only commas lets nothing through.
    static Filter from_env(const char* value);

    // Exactly the directives written, or nullopt when any non-empty piece is not one.
    static std::optional<Filter> parse(std::string_view directives);

    bool enabled(Level level, std::string_view target) const noexcept;

    // The most verbose level any directive lets through; 0 when none lets anything through.
    std::uint8_t max_level() const noexcept;

    // Whether some directive names a target, so that the level alone does not decide.
    bool by_target() const noexcept { return !targets_.empty(); }

private:
    std::uint8_t default_ = 0;  // 0 is off
    std::map<std::string, std::uint8_t, std::less<>> targets_;
};

namespace detail {
// The most verbose level any directive or capture may let through; 0 lets nothing through.
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target) noexcept;
}  // namespace detail

inline bool enabled(Level level, std::string_view target) noexcept {
    if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed))
        return false;
    return detail::enabled_slow(level, target);
}

// Writes one event; call it only after `enabled` said yes (the macros below do).
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields = {});

// Installs the filter from ORVELD_LOG and the colour choice from NO_COLOR.
void init_from_env();

// The pieces init_from_env sets, for tests and for the daemon's own set-up.
void set_filter(Filter filter);
void set_colour(bool on);

// The wall clock that stamps each line; nullopt when it cannot be read.
using Clock = std::optional<std::chrono::system_clock::time_point> (*)();
// Replaces the clock; nullptr restores the system's.
void set_clock(Clock clock);

// Where lines go and where failed writes are noted (standard output and error by default).
// The descriptors are borrowed: the caller keeps them open while they are in use.
void set_output(int out_fd, int err_fd);

// Replaces every event's destination while alive, with everything let through; for tests.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Record> records() const;
    // Records with this message, in order.
    std::vector<Record> with_message(std::string_view message) const;
    void clear();
};

}  // namespace orvel_log

#define ORVEL_LOG(level, target, message, ...)                                              \
    do {                                                                                   \
        if (::orvel_log::enabled((level), (target))) {                                     \
            const ::orvel_log::Field orvel_log_fields_[] = {::orvel_log::Field{} __VA_OPT__(, ) __VA_ARGS__}; \
            ::orvel_log::emit((level), (target), (message),                                \
                              std::span(orvel_log_fields_).subspan(1));                    \
        }                                                                                  \
    } while (0)

#define ORVEL_TRACE(target, message, ...) ORVEL_LOG(::orvel_log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVEL_DEBUG(target, message, ...) ORVEL_LOG(::orvel_log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVEL_INFO(target, message, ...) ORVEL_LOG(::orvel_log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVEL_WARN(target, message, ...) ORVEL_LOG(::orvel_log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORVEL_ERROR(target, message, ...) ORVEL_LOG(::orvel_log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
