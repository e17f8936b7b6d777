#pragma once
// The process-wide structured log: every library and the daemon emit through it, and one
// filter and one line format apply to all of them. The level check comes before any
// formatting, so disabled events cost one atomic load.
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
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

namespace detail {
// The most verbose level any directive or sink may let through; 0 lets nothing through.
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

// Installs the filter from its environment variable and the colour choice from NO_COLOR.
void init_from_env();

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
