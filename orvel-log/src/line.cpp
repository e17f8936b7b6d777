/*
 * Renders one log event as a single text line: a UTC timestamp, the padded level, the target, the
 * escaped message and name=value fields, optionally wrapped in terminal styles. A single UTF-8
 * decoder drives both valid_utf8 and append_escaped. A byte sequence therefore either decodes to
 * one code point or is treated as a lone invalid byte.
 */
#include "line.h"

#include <ctime>

namespace orvel_log::detail {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Gives the ANSI SGR sequence for each level. A value outside the enum gets no style, leaving only
// the closing reset.
std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// Length of the UTF-8 sequence at text[i] and its code point, or 0 when it is not one.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        // Stray continuation bytes and lead bytes from 0xF8 upward end here.
        return 0;
    }
    // A lead byte whose sequence would run past the end counts as invalid, so a truncated tail is
    // escaped byte by byte.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept {
    char32_t cp;
    // Empty text is valid. The first position that does not decode ends the scan with false.
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t len = decode(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_escaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        const std::size_t len = decode(text, i, cp);
        if (len == 0) {
            // An invalid byte is shown as two hex digits and skipped on its own, so decoding
            // resumes at the next byte. A raw 0x9B becomes \x9b and the text after it stays
            // readable.
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        // C0 controls, DEL and the C1 controls (some terminals take U+009B as CSI).
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (!control) {
            // Printable characters, backslashes included, pass through unchanged.
            out.append(text.substr(i, len));
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
        i += len;
    }
}

std::string timestamp(std::optional<std::chrono::system_clock::time_point> now) {
    using namespace std::chrono;
    if (!now) return "<unknown time>";
    const auto micros = floor<microseconds>(now->time_since_epoch()).count();
    auto secs = static_cast<std::time_t>(micros / 1'000'000);
    auto frac = micros % 1'000'000;
    // Before the epoch the remainder is negative, so a second is borrowed to keep the fraction in
    // 0..999999. For example, one microsecond before the epoch gives secs -1 and frac 999999.
    if (frac < 0) frac += 1'000'000, --secs;
    std::tm tm{};
    if (gmtime_r(&secs, &tm) == nullptr) return "<unknown time>";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// TIMESTAMP LEVEL target: message name=value...; with colours each styled piece is closed by
// its own reset, and the level's padding sits inside its colour.
std::string format_line(std::optional<std::chrono::system_clock::time_point> now, bool colour,
                        Level level, std::string_view target, std::string_view message,
                        std::span<const Field> fields) {
    std::string line;
    line.reserve(96 + message.size());
    // Adds the style before the body and a reset after it only when colour is on, so uncoloured
    // lines contain no escape bytes.
    auto styled = [&](std::string_view style, auto&& write) {
        if (colour) line += style;
        write();
        if (colour) line += kReset;
    };
    styled(kDim, [&] { line += timestamp(now); });
    line += ' ';
    styled(level_colour(level), [&] { fmt::format_to(std::back_inserter(line), "{:>5}", to_string(level)); });
    line += ' ';
    styled(kDim, [&] {
        // The target and the field names are appended as given. Only the message and the field
        // values pass through append_escaped.
        line += target;
        line += ':';
    });
    line += ' ';
    append_escaped(line, message);
    for (const Field& f : fields) {
        line += ' ';
        styled(kItalic, [&] { line += f.name; });
        styled(kDim, [&] { line += '='; });
        append_escaped(line, f.value);
    }
    line += '\n';
    return line;
}

}  // namespace orvel_log::detail
