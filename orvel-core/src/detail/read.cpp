/*
 * Turns toml++ nodes into typed config values and reading failures into Fault records, then
 * renders a fault as a framed message over the file's text. Each fault builder formats a reason
 * and takes its place from the node or key it is given. within adds key names to the fault's path
 * as the fault passes out through nested readers. frame comes last: it prints the source line and
 * carets, or only the reason and key path when the place is unknown. in_file_order,
 * read_name_index and the read_value overloads are the leaf steps that the templates in read.h
 * call.
 */
#include "detail/read.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <fmt/format.h>

#include "detail/text.h"

namespace orvel_core::detail {
namespace {

bool known(const toml::source_position& position) noexcept { return position.line > 0; }

// The found value's kind as the name-as-table faults name it.
std::string_view kind_name(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::none: break;
    }
    return "nothing";
}

// Floats as TOML writes them, always with a decimal point or an exponent.
std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // fmt's shortest form prints 3.0 as "3", which gets ".0" to become "3.0"; 2.5 and 1e+20
    // already hold a point or an exponent and stay as they are.
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

template <class T>
std::string streamed(const T& value) {
    std::ostringstream out;
    // The value goes through its type's stream operator, which the date and time cases below rely
    // on.
    out << value;
    return out.str();
}

// The text of one 1-based line, without its line break.
std::string_view line_of(std::string_view text, std::size_t number) {
    std::size_t start = 0;
    // Skips number - 1 line breaks; a line past the end of the text yields an empty view.
    for (std::size_t line = 1; line < number; ++line) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
    // For the last line find returns npos, and substr clamps that length to the end of the text.
    std::string_view line = text.substr(start, text.find('\n', start) - start);
    // Drops the carriage return of a CRLF line ending, so it is neither shown nor counted as a
    // character.
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

Fault fault_at(const toml::node& node, std::string reason) {
    return Fault{std::move(reason), node.source(), {}};
}

Fault fault_at(const toml::key& key, std::string reason) {
    return Fault{std::move(reason), key.source(), {}};
}

std::string expected_list(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

std::string describe(const toml::node& node) {
    switch (node.type()) {
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::string: return "string " + detail::quoted(node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point:
        return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
    case toml::node_type::boolean:
        // fmt writes a bool as true or false.
        return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date: return fmt::format("date `{}`", streamed(*node.as_date()));
    case toml::node_type::time: return fmt::format("time `{}`", streamed(*node.as_time()));
    case toml::node_type::date_time:
        return fmt::format("datetime `{}`", streamed(*node.as_date_time()));
    case toml::node_type::none: break;
    }
    return "nothing";
}

Fault invalid_type(const toml::node& found, std::string_view expected) {
    return fault_at(found, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Fault invalid_value(const toml::node& found, std::string_view expected) {
    return fault_at(found, fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Fault unknown_field(const toml::key& key, std::span<const std::string_view> keys) {
    return fault_at(key, fmt::format("unknown field `{}`, expected {}", escaped(key.str()), expected_list(keys)));
}

Fault missing_field(const toml::node& table, std::string_view key) {
    // The fault points at the table itself, so a section's fault lands on its header.
    return fault_at(table, fmt::format("missing field `{}`", key));
}

Fault unknown_variant(const toml::node& place, std::string_view name,
                      std::span<const std::string_view> names) {
    return fault_at(place, fmt::format("unknown variant `{}`, expected {}", escaped(name), expected_list(names)));
}

Fault unknown_variant(const toml::key& place, std::string_view name,
                      std::span<const std::string_view> names) {
    return fault_at(place, fmt::format("unknown variant `{}`, expected {}", escaped(name), expected_list(names)));
}

Fault within(std::string_view key, Fault fault) {
    // Keys are added from the inside out: a fault read under "colour" inside "ring" gets "colour"
    // first, then "ring.colour".
    fault.keys = fault.keys.empty() ? std::string(key) : fmt::format("{}.{}", key, fault.keys);
    return fault;
}

// The frame: "TOML parse error at line L, column C", a gutter, the line, carets under the
// fault, the reason. Columns count characters. The carets cover the fault's piece of the file
// up to the end of its first line, at least one.
std::string frame(std::string_view text, const Fault& fault) {
    const toml::source_position& begin = fault.place.begin;
    if (!known(begin)) {
        if (fault.keys.empty()) return fault.reason;
        return fmt::format("{}\nin `{}`", fault.reason, escaped(fault.keys));
    }
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // toml++ counts no byte-order mark
    const std::string_view line = line_of(text, begin.line);
    const std::size_t line_chars = count_chars(line);
    const std::size_t column = begin.column;
    // The characters from the fault's column to the end of its line, counting the column itself:
    // column 3 on a 10-character line gives 8. A column past the end gives 0.
    const std::size_t rest = line_chars >= column ? line_chars - column + 1 : 0;
    const toml::source_position& end = fault.place.end;
    std::size_t carets = 1;  // a place without extent, as syntax faults have
    // A one-line region from column 5 to column 9 gets 4 carets.
    if (end.line == begin.line && end.column > begin.column) carets = end.column - begin.column;
    // A region that runs onto later lines is underlined only to the end of its first line.
    if (end.line > begin.line) carets = rest;
    // However the count was reached, it stays within the line and is never below one caret.
    carets = std::max<std::size_t>(std::min(carets, rest), 1);
    const std::string number = std::to_string(begin.line);
    // The gutter is one space wider than the line number, so each bar lines up: "12 | text" above
    // "   |". Column c then puts c spaces after the bar, which puts the caret under character c of
    // the line.
    const std::string gutter(number.size() + 1, ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{}|\n{} | {}\n{}|{}{}\n{}\n", begin.line,
                       column, gutter, number, line, gutter, std::string(column, ' '),
                       std::string(carets, '^'), fault.reason);
}

Fault syntax_fault(const toml::parse_error& error) {
    std::string reason(error.description());
    // A key defined twice, in any of the ways TOML allows writing it.
    if (reason.find("cannot redefine existing") != std::string::npos) reason = "duplicate key";
    // Our reasons are lower-case sentences; toml++ starts its own with a capital.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return Fault{std::move(reason), error.source(), {}};
}

std::vector<Item> in_file_order(const toml::table& table) {
    std::vector<Item> items;
    items.reserve(table.size());
    // Items point into the table, so they stay valid only while the table lives.
    for (const auto& [key, value] : table) items.push_back({&key, &value});
    // The sort is stable, so keys at the same position, such as those with no known place, keep
    // the table's key order.
    std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
        const toml::source_position& pa = a.key->source().begin;
        const toml::source_position& pb = b.key->source().begin;
        return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
    });
    return items;
}

std::optional<std::size_t> find_name(std::string_view name, std::span<const std::string_view> names) {
    // Compares the text exactly and returns the first match.
    const auto found = std::ranges::find(names, name);
    if (found == names.end()) return std::nullopt;
    return static_cast<std::size_t>(found - names.begin());
}

Read<std::size_t> read_name_index(const toml::node& node, std::span<const std::string_view> names) {
    if (const auto* text = node.as_string()) {
        const auto index = find_name(text->get(), names);
        if (!index) return std::unexpected(unknown_variant(node, text->get(), names));
        return *index;
    }
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(fault_at(node, "wanted string or table"));
    // A table form must hold exactly one key, the name; the empty and the crowded cases get their
    // own reasons.
    if (table->empty()) return std::unexpected(fault_at(node, "wanted exactly 1 element, found 0 elements"));
    if (table->size() > 1)
        return std::unexpected(fault_at(node, "wanted exactly 1 element, more than 1 element"));
    const auto [key, value] = *table->begin();  // a pair of references
    const auto index = find_name(key.str(), names);
    if (!index) return std::unexpected(unknown_variant(key, key.str(), names));
    // The name's value must be an empty table or an empty array, as in { name = {} } or { name =
    // [] }; anything else is refused at that value.
    if (const auto* inner = value.as_table()) {
        if (!inner->empty()) return std::unexpected(fault_at(value, "expected empty table"));
    } else if (const auto* inner_array = value.as_array()) {
        if (!inner_array->empty()) return std::unexpected(fault_at(value, "expected empty array"));
    } else {
        return std::unexpected(fault_at(value, fmt::format("expected table, found {}", kind_name(value))));
    }
    return *index;
}

Outcome read_value(const toml::node& node, bool& out) {
    const auto* value = node.as_boolean();
    // On a fault, out keeps whatever it held before.
    if (!value) return std::unexpected(invalid_type(node, "a boolean"));
    out = value->get();
    return {};
}

Outcome read_value(const toml::node& node, std::string& out) {
    const auto* value = node.as_string();
    if (!value) return std::unexpected(invalid_type(node, "a string"));
    out = value->get();
    return {};
}

Outcome read_value(const toml::node& node, std::filesystem::path& out) {
    std::string text;
    auto read = read_value(node, text);
    if (!read) return read;
    // The path is built from the string's text unchanged.
    out = std::move(text);
    return {};
}

Outcome read_integer(const toml::node& node, std::uint64_t max, std::string_view type,
                     std::uint64_t& out) {
    const auto* value = node.as_integer();
    if (!value) return std::unexpected(invalid_type(node, type));
    const std::int64_t found = value->get();
    // A negative integer is refused before the cast, because the cast would wrap it to a huge
    // value. Under u8, 300 passes 255 and gives "invalid value: integer `300`, expected u8".
    if (found < 0 || static_cast<std::uint64_t>(found) > max)
        return std::unexpected(invalid_value(node, type));
    out = static_cast<std::uint64_t>(found);
    return {};
}

}  // namespace orvel_core::detail
