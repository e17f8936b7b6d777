#include "detail/screen.h"

#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "detail/text.h"
#include "detail/utf8.h"

namespace orvel_core::detail {
namespace {

// The code points toml++'s white-space test cannot take: those of the blocks its lookup leaves
// to a switch without a case for them.
bool unsafe(char32_t c) noexcept {
    // U+3000 is cut out of the middle range because it is white space, which is_white_space() also
    // lists.
    return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) || (c >= 0xFB26 && c <= 0xFEFE);
}

// Used only by multi_line_basic() to tell which code points after a line-ending backslash are
// still skipped, rather than the first one toml++ tests.
bool non_ascii_horizontal_space(char32_t c) noexcept {
    return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
           (c >= 0x205F && c <= 0x2060) || c == 0x3000 || c == 0xFEFF;
}

bool bare_key_char(char32_t c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Where toml++ stops reading an unquoted value.
bool value_end(char32_t c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
}

// A lexer that knows just enough TOML to tell strings and comments from the rest, and how
// deep each key and value sits. On text that is not TOML it goes on lexing: toml++ stops at
// the first fault, and up to there both see the same strings and comments.
class Lexer {
public:
    explicit Lexer(std::string_view text) : text_(text) {}

    Outcome run();
    // Byte offsets of the code points to swap, in increasing order because pos_ only moves
    // forward; a code point met twice is listed at each offset.
    const std::vector<std::size_t>& unsafe_at() const noexcept { return unsafe_at_; }

private:
    // What the lexer expects at the current place: a key segment, a value, or whatever may follow
    // a value or header (comma, closer, newline).
    enum class Want : std::uint8_t { Key, Value, After };
    enum class Kind : std::uint8_t { Array, Inline };
    // One open array or inline table, with the depth it started at; a comma in After takes the
    // value depth or key base from it.
    struct Open {
        Kind kind;
        std::size_t depth;
    };

    bool done() const noexcept { return pos_ >= text_.size(); }
    // An invalid byte decodes to U+FFFD, which unsafe() does not match, so stray bytes are never
    // swapped.
    char32_t peek() const noexcept { return decode_utf8(text_, pos_).code_point; }
    bool at(char c) const noexcept { return pos_ < text_.size() && text_[pos_] == c; }
    // Steps over one code point, noting it when it must be swapped.
    void step(bool checked) {
        const Decoded d = decode_utf8(text_, pos_);
        if (checked && unsafe(d.code_point)) unsafe_at_.push_back(pos_);
        if (d.code_point == '\n') {
            ++line_;
            line_start_ = pos_ + 1;
        }
        pos_ += d.length;
    }
    Outcome deeper(std::size_t depth) const;
    void comment();
    void string();
    void multi_line_basic();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    std::vector<std::size_t> unsafe_at_;
};

Outcome Lexer::deeper(std::size_t depth) const {
    if (depth <= kMaxDepth) return {};
    // The column counts code points from the line start, plus one; deeper() runs before the
    // segment is stepped, so with pos_ at byte 2 after `a.` the column is 3.
    const auto column = static_cast<std::uint32_t>(count_chars(text_.substr(line_start_, pos_ - line_start_)) + 1);
    const toml::source_position place{line_, column};
    return std::unexpected(
        Fault{fmt::format("tables and arrays nested deeper than {} levels", kMaxDepth), {place, place, {}}, {}});
}

// Stops before the newline, so run() still sees it and resets its line state.
void Lexer::comment() {
    while (!done() && !at('\n')) step(false);
}

void Lexer::string() {
    const char quote = text_[pos_];
    // Three equal quotes open a multi-line string; they are ASCII, so pos_ moves past them without
    // step().
    if (text_.substr(pos_, 3) == std::string(3, quote)) {
        pos_ += 3;
        if (quote == '"') return multi_line_basic();
        while (!done() && text_.substr(pos_, 3) != "'''") step(false);
        while (at('\'')) step(false);  // up to two quotes of the content end it too
        return;
    }
    // A single-line string ends at its quote or, when unclosed, just before the newline, which is
    // left to run(); none of its code points are checked.
    step(false);
    while (!done() && !at(quote) && !at('\n')) {
        // In a basic string the code point after a backslash is stepped too, so `\"` does not
        // close the string.
        if (quote == '"' && at('\\')) step(false);
        if (!done() && !at('\n')) step(false);
    }
    if (at(quote)) step(false);
}

void Lexer::multi_line_basic() {
    bool skipping = false;  // white space after a line-ending backslash
    while (!done()) {
        if (at('"')) {
            std::size_t quotes = 0;
            // At most five quotes are taken. A run of three to five ends the string, with any
            // quotes beyond three kept as content. A run of one or two is content.
            while (at('"') && quotes < 5) {
                step(false);
                ++quotes;
            }
            if (quotes >= 3) return;
            skipping = false;
            continue;
        }
        if (at('\\')) {
            step(false);
            skipping = false;
            if (done()) return;
            // The escaped code point is only peeked: white space starts a skipping run handled
            // below, and anything else is stepped with checking.
            const char32_t escaped = peek();
            if (escaped == ' ' || escaped == '\t' || escaped == '\r' || escaped == '\n' ||
                non_ascii_horizontal_space(escaped))
                skipping = true;
            else
                step(true);  // toml++ asks whether it is white space
            continue;
        }
        const char32_t c = peek();
        if (skipping && !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || non_ascii_horizontal_space(c))) {
            skipping = false;
            step(true);  // the first code point after the white space is tested
            continue;
        }
        step(false);
    }
}

Outcome Lexer::run() {
    std::vector<Open> open;
    // Depth of the last table header, where each key below it starts. For `[[a.b]]` it is 3, one
    // more than the segments, for the array.
    std::size_t header_depth = 0;
    Want want = Want::Key;
    bool line_start = true;  // at the top level, before anything on this line
    bool header = false, header_array = false;
    std::size_t base = 0;      // the depth of the table the current key is in
    std::size_t segments = 0;  // segments of the current key so far
    bool in_segment = false;
    std::size_t value_depth = 0;

    while (!done()) {
        const char32_t c = peek();
        if (c == '\n') {
            step(false);
            // Inside an open array or inline table a newline keeps the current state, so values
            // can continue over lines.
            if (open.empty()) {
                want = Want::Key;
                line_start = true;
                header = false;
                base = header_depth;
                segments = 0;
                in_segment = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r') {
            step(false);
            in_segment = false;
            continue;
        }
        if (c == '#') {
            comment();
            continue;
        }
        const bool was_line_start = line_start;
        line_start = false;

        if (c == '"' || c == '\'') {
            if (want == Want::Key) {
                if (!in_segment) {
                    // Only the opening quote of a segment counts, so `"a"b` stays one segment.
                    if (auto deep = deeper(base + ++segments); !deep) return deep;
                }
                string();
                in_segment = true;
            } else {
                if (want == Want::Value) {
                    // Only a string standing as a value is depth-checked; one met in After
                    // position was already counted.
                    if (auto deep = deeper(value_depth); !deep) return deep;
                }
                string();
                want = Want::After;
            }
            continue;
        }

        switch (want) {
        case Want::Key:
            // A bracket opens a header only as the first thing on a top-level line; elsewhere in
            // key position it reaches the checked step below.
            if (c == '[' && was_line_start && open.empty()) {
                step(false);
                header = true;
                header_array = at('[');
                if (header_array) step(false);
                base = 0;
                segments = 0;
                in_segment = false;
                continue;
            }
            if (bare_key_char(c)) {
                if (!in_segment) {
                    if (auto deep = deeper(base + ++segments); !deep) return deep;
                }
                in_segment = true;
                step(false);
                continue;
            }
            in_segment = false;
            if (c == '.') {
                step(false);
                continue;
            }
            if (header && c == ']') {
                step(false);
                if (header_array && at(']')) step(false);
                header_depth = segments + (header_array ? 1 : 0);
                header = false;
                want = Want::After;
                continue;
            }
            if (!header && c == '=') {
                step(false);
                // For `x.y = 1` under `[t]`, base 1 plus two segments gives value_depth 3.
                value_depth = base + segments;
                want = Want::Value;
                continue;
            }
            // Reached in an empty inline table or after its trailing comma; the stack pops only
            // when its top is an inline table.
            if (c == '}') {
                step(false);
                if (!open.empty() && open.back().kind == Kind::Inline) open.pop_back();
                want = Want::After;
                continue;
            }
            // Any other code point in key position, such as a non-ASCII letter, is one toml++
            // tests, so it is recorded.
            step(true);
            continue;
        case Want::Value:
            if (c == '[' || c == '{') {
                if (auto deep = deeper(value_depth); !deep) return deep;
                step(false);
                if (c == '[') {
                    open.push_back({Kind::Array, value_depth});
                    value_depth += 1;
                } else {
                    open.push_back({Kind::Inline, value_depth});
                    want = Want::Key;
                    base = value_depth;
                    segments = 0;
                    in_segment = false;
                }
                continue;
            }
            // An empty array `[]`, or one closing after a trailing comma, closes here while a
            // value is still expected.
            if (c == ']') {
                step(false);
                if (!open.empty() && open.back().kind == Kind::Array) open.pop_back();
                want = Want::After;
                continue;
            }
            if (auto deep = deeper(value_depth); !deep) return deep;
            // toml++ reads an unquoted value up to its end, whatever it holds.
            while (!done() && !value_end(peek())) step(true);
            want = Want::After;
            continue;
        case Want::After:
            if (c == ',' && !open.empty()) {
                step(false);
                if (open.back().kind == Kind::Array) {
                    want = Want::Value;
                    // Elements after a comma sit one below the array's own depth, whatever nested
                    // arrays raised value_depth meanwhile.
                    value_depth = open.back().depth + 1;
                } else {
                    want = Want::Key;
                    base = open.back().depth;
                    segments = 0;
                    in_segment = false;
                }
                continue;
            }
            if (c == ']' || c == '}') {
                step(false);
                const Kind kind = c == ']' ? Kind::Array : Kind::Inline;
                // A mismatched closer leaves the stack as it is and lexing goes on.
                if (!open.empty() && open.back().kind == kind) open.pop_back();
                continue;
            }
            step(true);
            continue;
        }
    }
    return {};
}

// Probes upward from `from`, wrapping past U+10FFFD to U+10000; it returns as long as the text
// does not hold every supplementary code point.
char32_t next_free(char32_t from, const std::unordered_set<char32_t>& present) {
    for (char32_t c = from;; ++c) {
        if (c > 0x10FFFD) c = 0x10000;
        if (!present.contains(c)) return c;
    }
}

}  // namespace

// Returns the lexer's depth fault unchanged. Otherwise it returns a Screened whose text stays
// unset when nothing needs swapping, so the original is parsed as it is.
Read<Screened> screen(std::string_view text) {
    Lexer lexer(text);
    if (auto lexed = lexer.run(); !lexed) return std::unexpected(std::move(lexed.error()));
    Screened screened;
    if (lexer.unsafe_at().empty()) return screened;

    // Stand-ins come from the supplementary planes, which toml++'s test settles at once.
    std::unordered_set<char32_t> present;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_utf8(text, pos);
        if (d.code_point >= 0x10000) present.insert(d.code_point);
        pos += d.length;
    }
    std::unordered_map<char32_t, char32_t> stand_in_for;
    char32_t next = 0xF0000;
    std::string out;
    out.reserve(text.size() + 2 * lexer.unsafe_at().size());
    std::size_t copied = 0;
    for (const std::size_t pos : lexer.unsafe_at()) {
        const Decoded d = decode_utf8(text, pos);
        auto [it, added] = stand_in_for.try_emplace(d.code_point, 0);
        if (added) {
            next = next_free(next, present);
            it->second = next++;
            screened.swaps.push_back({it->second, d.code_point});
        }
        out.append(text.substr(copied, pos - copied));
        append_utf8(out, it->second);
        copied = pos + d.length;
    }
    out.append(text.substr(copied));
    screened.text = std::move(out);
    return screened;
}

namespace {

// Searching resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

std::string restore(std::string_view text, std::span<const Swap> swaps) {
    std::string out(text);
    for (const Swap& swap : swaps) {
        std::string from, to;
        append_utf8(from, swap.stand_in);
        append_utf8(to, swap.original);
        replace_all(out, from, to);
        // toml++ writes some code points escaped.
        replace_all(out, fmt::format("\\U{:08X}", static_cast<std::uint32_t>(swap.stand_in)),
                    fmt::format("\\u{:04X}", static_cast<std::uint32_t>(swap.original)));
    }
    return out;
}

void restore(toml::node& node, std::span<const Swap> swaps) {
    if (swaps.empty()) return;
    // Only string values are rewritten; table keys and other value types stay as parsed.
    if (auto* table = node.as_table()) {
        for (auto&& [key, value] : *table) restore(value, swaps);
    } else if (auto* array = node.as_array()) {
        for (auto& element : *array) restore(element, swaps);
    } else if (auto* text = node.as_string()) {
        text->get() = restore(text->get(), swaps);
    }
}

}  // namespace orvel_core::detail
