/*
 * Parses filter directives such as "hidpp=trace,warn" into a default level plus per-target levels,
 * and answers whether a level passes for a target. Filter::parse splits the text on commas and
 * either sets the bare default or records a target after checking its path shape. from_env wraps
 * parse with an info fallback. Filter::enabled picks the longest matching target prefix, and
 * max_level gives the highest level that any entry admits.
 */
#include <algorithm>
#include <cctype>

#include "line.h"
#include "orvel_log/log.h"

namespace orvel_log {

namespace {

// The numeric limit for "off". The tests show that a limit of kOff admits every Level, Error
// included, to nothing.
constexpr std::uint8_t kOff = 0;

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Matching lowers ASCII capitals in the input only, so "TRACE" matches but the table names must
// stay lower-case. Anything else, including surrounding spaces, gives nullopt.
std::optional<std::uint8_t> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
        {"off", kOff},
        {"error", static_cast<std::uint8_t>(Level::Error)},
        {"warn", static_cast<std::uint8_t>(Level::Warn)},
        {"info", static_cast<std::uint8_t>(Level::Info)},
        {"debug", static_cast<std::uint8_t>(Level::Debug)},
        {"trace", static_cast<std::uint8_t>(Level::Trace)},
    };
    for (const auto& [name, value] : names) {
        if (s.size() == name.size() &&
            std::equal(s.begin(), s.end(), name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
            }))
            return value;
    }
    return std::nullopt;
}

// Module paths: segments of letters, digits and underscores joined by "::".
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
        // An empty segment, as in "a::" or "::a", rejects the path. A single ':' fails the "::"
        // check below instead.
        if (i == start) return false;
        if (i == t.size()) return true;
        if (t.substr(i, 2) != "::") return false;
        i += 2;
    }
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
    Filter filter;
    while (true) {
        const auto comma = directives.find(',');
        // With no comma, substr(0, npos) takes the whole rest and the break below ends the loop.
        // Empty pieces from ",," are skipped.
        const std::string_view piece = trim(directives.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                const auto level = parse_level(piece);
                if (!level) return std::nullopt;
                filter.default_ = *level;
            } else {
                const auto target = piece.substr(0, eq);
                const auto level = parse_level(piece.substr(eq + 1));
                if (!level || !valid_target(target)) return std::nullopt;
                // A repeated target keeps its last level. A later bare level likewise replaces
                // default_.
                filter.targets_.insert_or_assign(std::string(target), *level);
            }
        }
        if (comma == std::string_view::npos) break;
        directives.remove_prefix(comma + 1);
    }
    return filter;
}

Filter Filter::from_env(const char* value) {
    Filter info;
    info.default_ = static_cast<std::uint8_t>(Level::Info);
    if (value == nullptr || !detail::valid_utf8(value)) return info;
    auto parsed = parse(value);
    return parsed ? std::move(*parsed) : info;
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
    std::uint8_t allowed = default_;
    std::size_t best = 0;
    for (const auto& [prefix, max] : targets_) {
        // Matching is on raw text, not path segments, so "hidpp_b" covers "hidpp_bench". With
        // orveld=debug and orveld::ring=warn, the target orveld::ring::client matches both and the
        // longer one wins, giving warn.
        if (prefix.size() >= best && target.starts_with(prefix)) {
            best = prefix.size();
            allowed = max;
        }
    }
    return static_cast<std::uint8_t>(level) <= allowed;
}

std::uint8_t Filter::max_level() const noexcept {
    std::uint8_t max = default_;
    for (const auto& [prefix, level] : targets_) max = std::max(max, level);
    return max;
}

}  // namespace orvel_log
