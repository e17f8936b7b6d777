#include "orvel_log/log.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace orvel_log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
}

namespace {

struct State {
    std::mutex mutex;
    std::vector<Record>* capture = nullptr;
    std::uint8_t filter_max = static_cast<std::uint8_t>(Level::Info);
};

State& state() {
    static State s;
    return s;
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

bool detail::enabled_slow(Level level, std::string_view) noexcept {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.capture) return true;
    return static_cast<std::uint8_t>(level) <= s.filter_max;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.capture) {
            Record r{level, std::string(target), std::string(message), {}};
            for (const auto& f : fields) r.fields.emplace_back(std::string(f.name), f.value);
            s.capture->push_back(std::move(r));
            return;
        }
    }
    std::string line = fmt::format("{:>5} {}: {}", to_string(level), target, message);
    for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void init_from_env() {}

Capture::Capture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.capture = new std::vector<Record>();
    detail::g_max_level.store(static_cast<std::uint8_t>(Level::Trace));
}

Capture::~Capture() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    delete s.capture;
    s.capture = nullptr;
    detail::g_max_level.store(s.filter_max);
}

std::vector<Record> Capture::records() const {
    auto& s = state();
    std::lock_guard lock(s.mutex);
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
    std::lock_guard lock(s.mutex);
    s.capture->clear();
}

}  // namespace orvel_log
