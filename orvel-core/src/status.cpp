#include "orvel_core/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "detail/file.h"
#include "detail/utf8.h"

namespace orvel_core {
namespace {

// TOML forbids these raw in every string form except tab and, in multi-line forms, line
// feed; DEL and the C1 controls count too.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

struct TextTraits {
    bool double_quote = false;
    bool single_quote = false;
    bool backslash = false;
    bool line_feed = false;
    bool other_control = false;  // a control character other than tab and line feed
    bool double_quote_run = false;  // three or more double quotes in a row
    bool single_quote_run = false;
};

TextTraits scan(std::string_view text) {
    TextTraits t;
    int double_quotes = 0, single_quotes = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = detail::decode_utf8(text, i);
        i += d.length;
        const char32_t cp = d.code_point;
        double_quotes = cp == U'"' ? double_quotes + 1 : 0;
        single_quotes = cp == U'\'' ? single_quotes + 1 : 0;
        t.double_quote |= cp == U'"';
        t.single_quote |= cp == U'\'';
        t.backslash |= cp == U'\\';
        t.line_feed |= cp == U'\n';
        t.other_control |= is_control(cp) && cp != U'\t' && cp != U'\n';
        t.double_quote_run |= double_quotes >= 3;
        t.single_quote_run |= single_quotes >= 3;
    }
    return t;
}

// A basic string with every character TOML does not take raw escaped; line feeds stay raw
// in the multi-line form.
void append_escaped(std::string& out, std::string_view text, bool multi_line) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = detail::decode_utf8(text, i);
        const char32_t cp = d.code_point;
        switch (cp) {
        case U'\b': out += "\\b"; break;
        case U'\t': out += "\\t"; break;
        case U'\f': out += "\\f"; break;
        case U'\r': out += "\\r"; break;
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\n': out += multi_line ? "\n" : "\\n"; break;
        default:
            if (is_control(cp))
                out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(cp));
            else
                out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
}

// Writes `raw` as a TOML string in the first form that holds it unchanged, falling back to
// escapes; the result always reads back as the same text.
void append_text(std::string& out, std::string_view raw) {
    // An invalid sequence would make the whole file unreadable.
    const std::string valid = detail::to_valid_utf8(raw);
    const std::string_view text = valid;
    const TextTraits t = scan(text);
    // TOML drops a line feed right after a multi-line opener, so one is added whenever the
    // text holds line feeds, also protecting a text that starts with one.
    const std::string_view opener_break = t.line_feed ? "\n" : "";

    if (!t.double_quote && !t.backslash && !t.line_feed && !t.other_control) {
        out += '"';
        for (const char c : text) {
            if (c == '\t')
                out += "\\t";
            else
                out += c;
        }
        out += '"';
    } else if (!t.single_quote && !t.line_feed && !t.other_control) {
        fmt::format_to(std::back_inserter(out), "'{}'", text);
    } else if (!t.other_control && !t.backslash && !t.double_quote_run) {
        fmt::format_to(std::back_inserter(out), "\"\"\"{}{}\"\"\"", opener_break, text);
    } else if (!t.other_control && !t.single_quote_run) {
        fmt::format_to(std::back_inserter(out), "'''{}{}'''", opener_break, text);
    } else {
        out += t.line_feed ? "\"\"\"\n" : "\"";
        append_escaped(out, text, t.line_feed);
        out += t.line_feed ? "\"\"\"" : "\"";
    }
}

void append_key(std::string& out, std::string_view key) {
    out += key;
    out += " = ";
}

void append_text_line(std::string& out, std::string_view key, std::string_view text) {
    append_key(out, key);
    append_text(out, text);
    out += '\n';
}

void append_bool_line(std::string& out, std::string_view key, bool value) {
    append_key(out, key);
    out += value ? "true\n" : "false\n";
}

std::string render(const Status& status) {
    std::string out;
    if (status.hosts.empty()) out += "hosts = []\n";
    switch (status.notifiers.size()) {
    case 0:
        out += "notifiers = []\n";
        break;
    case 1:
        out += "notifiers = [";
        append_text(out, status.notifiers.front());
        out += "]\n";
        break;
    default:
        out += "notifiers = [\n";
        for (const auto& name : status.notifiers) {
            out += "    ";
            append_text(out, name);
            out += ",\n";
        }
        out += "]\n";
    }

    if (const auto& battery = status.battery) {
        out += "\n[battery]\n";
        if (battery->percentage)
            fmt::format_to(std::back_inserter(out), "percentage = {}\n", *battery->percentage);
        append_bool_line(out, "charging", battery->charging);
        append_bool_line(out, "low", battery->low);
    }
    for (const auto& host : status.hosts) {
        out += "\n[[hosts]]\n";
        append_text_line(out, "name", host.name);
        append_bool_line(out, "paired", host.paired);
        append_bool_line(out, "current", host.current);
    }
    if (const auto& about = status.about) {
        out += "\n[about]\n";
        append_text_line(out, "firmware", about->firmware);
        if (!about->serial.empty()) append_text_line(out, "serial", about->serial);
        append_text_line(out, "model", about->model);
    }
    return out;
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path,
                                                 std::string_view text) {
    // A link planted at the sibling's path would have the write land in the file it names.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(detail::last_error());
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto error =
                n < 0 ? detail::last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            return std::unexpected(error);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) return std::unexpected(detail::last_error());
    return {};
}

}  // namespace

bool Status::note_notifier(std::string_view app) {
    if (app.empty()) return false;
    if (!notifiers.empty() && notifiers.front() == app) return false;
    std::erase(notifiers, app);
    notifiers.emplace(notifiers.begin(), app);
    if (notifiers.size() > kMaxNotifiers) notifiers.resize(kMaxNotifiers);
    return true;
}

std::expected<void, std::error_code> Status::write(const std::filesystem::path& path) const {
    const std::string text = render(*this);

    if (path.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) return std::unexpected(error);
    }

    // Readers see the old file or the new one, never a partial one.
    std::filesystem::path part = path;
    part.replace_extension("part");
    if (auto written = write_whole(part, text); !written) return written;
    if (::rename(part.c_str(), path.c_str()) != 0) return std::unexpected(detail::last_error());
    return {};
}

}  // namespace orvel_core
