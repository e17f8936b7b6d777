#pragma once
// The reading layer over toml++: toml++ does the syntax, everything after it is here. Every
// table of config.toml is read with the few helpers below (a key set, the defaults a value
// starts with, a typed field), so that all tables take their keys, defaults and faults alike.
//
// Where a fault points, chosen once for every reader: at the smallest piece of the file that
// holds it. A key that is wrong (unknown, or naming no control, gesture or slot) points at the
// key; a value that is wrong (its kind, its range, its name, its text) at the value; a table
// that lacks a required key at the table (its header, for a table section).
//
// Order: toml++ keeps a table's entries sorted by key, but the first fault in the file must
// win, so readers walk entries in the order they stand in the file and stop at the first
// fault; a table's own checks (a missing key, the ring's slot rules) come after its entries.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "orvel_core/config.h"

namespace orvel_core::detail {

// A reading fault: its reason and the place in the file it points at.
struct Fault {
    std::string reason;
    toml::source_region place;  // begin.line 0 when unknown
    std::string keys;           // the path of keys, added on the way out; shown only without a place
};

using Outcome = std::expected<void, Fault>;
template <class T>
using Read = std::expected<T, Fault>;

// --- faults ------------------------------------------------------------------------------

Fault fault_at(const toml::node& node, std::string reason);
Fault fault_at(const toml::key& key, std::string reason);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);

// The reader's words for a found value: integer `5`, string "x", sequence, map...
std::string describe(const toml::node& node);

Fault invalid_type(const toml::node& found, std::string_view expected);
Fault invalid_value(const toml::node& found, std::string_view expected);
Fault unknown_field(const toml::key& key, std::span<const std::string_view> keys);
Fault missing_field(const toml::node& table, std::string_view key);
Fault unknown_variant(const toml::node& place, std::string_view name,
                      std::span<const std::string_view> names);
Fault unknown_variant(const toml::key& place, std::string_view name,
                      std::span<const std::string_view> names);

// Puts a key in front of the fault's path as the fault leaves that key's value.
Fault within(std::string_view key, Fault fault);

// The framed text of a fault: position, source line and carets, then the reason.
std::string frame(std::string_view text, const Fault& fault);

// A TOML syntax fault in the same frame.
Fault syntax_fault(const toml::parse_error& error);

// --- walking -----------------------------------------------------------------------------

struct Item {
    const toml::key* key;
    const toml::node* value;
};
// The table's entries in the order they stand in the file.
std::vector<Item> in_file_order(const toml::table& table);

// The index of a name in a fixed list, compared exactly.
std::optional<std::size_t> find_name(std::string_view name, std::span<const std::string_view> names);

// A key that must be one of a fixed list of names (a control, a gesture, a slot).
template <class E>
Read<E> read_key_name(const toml::key& key, std::span<const std::string_view> names) {
    const auto index = find_name(key.str(), names);
    if (!index) return std::unexpected(unknown_variant(key, key.str(), names));
    return static_cast<E>(*index);
}

// A name written as a value: a string, or a table whose one key is the name and whose value
// is empty.
Read<std::size_t> read_name_index(const toml::node& node, std::span<const std::string_view> names);

template <class E>
Outcome read_name(const toml::node& node, std::span<const std::string_view> names, E& out) {
    const auto index = read_name_index(node, names);
    if (!index) return std::unexpected(index.error());
    out = static_cast<E>(*index);
    return {};
}

// --- typed values --------------------------------------------------------------------------

Outcome read_value(const toml::node& node, bool& out);
Outcome read_value(const toml::node& node, std::string& out);
Outcome read_value(const toml::node& node, std::filesystem::path& out);
Outcome read_integer(const toml::node& node, std::uint64_t max, std::string_view type,
                     std::uint64_t& out);

template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
Outcome read_value(const toml::node& node, U& out) {
    static constexpr std::array<std::string_view, 4> types{"u8", "u16", "u32", "u64"};
    constexpr std::size_t width = sizeof(U) == 1 ? 0 : sizeof(U) == 2 ? 1 : sizeof(U) == 4 ? 2 : 3;
    std::uint64_t value = 0;
    auto read = read_integer(node, std::numeric_limits<U>::max(), types[width], value);
    if (!read) return read;
    out = static_cast<U>(value);
    return {};
}

// The vocabularies written as values, each read in its module.
Outcome read_value(const toml::node& node, HapticPattern& out);
Outcome read_value(const toml::node& node, Urgency& out);
Outcome read_value(const toml::node& node, ThumbwheelMode& out);
Outcome read_value(const toml::node& node, Animation& out);
Outcome read_value(const toml::node& node, Colour& out);
Outcome read_value(const toml::node& node, Action& out);
Outcome read_value(const toml::node& node, Bindings& out);
Outcome read_value(const toml::node& node, Ring& out);
Outcome read_value(const toml::node& node, Style& out);
Outcome read_value(const toml::node& node, Device& out);
Outcome read_value(const toml::node& node, Notifications& out);
Outcome read_value(const toml::node& node, Profile& out);
Outcome read_value(const toml::node& node, std::map<std::string, Profile>& out);

template <class T>
Outcome read_value(const toml::node& node, std::optional<T>& out) {
    T value{};
    auto read = read_value(node, value);
    if (!read) return read;
    out = std::move(value);
    return {};
}

template <class T>
Outcome read_value(const toml::node& node, std::vector<T>& out) {
    const toml::array* array = node.as_array();
    if (!array) return std::unexpected(invalid_type(node, "a sequence"));
    std::vector<T> values;
    values.reserve(array->size());
    for (const toml::node& element : *array) {
        auto read = read_value(element, values.emplace_back());
        if (!read) return read;
    }
    out = std::move(values);
    return {};
}

// --- tables ------------------------------------------------------------------------------

// One key of a table and how its value goes into the record.
template <class T>
struct Field {
    std::string_view key;
    Outcome (*read)(const toml::node& value, T& record);
    bool required = false;
};

template <class M>
struct member_of;
template <class T, class V>
struct member_of<V T::*> {
    using record = T;
};

// The field of a member read with the member's type.
template <auto Member>
constexpr Field<typename member_of<decltype(Member)>::record> field(std::string_view key,
                                                                     bool required = false) {
    using T = typename member_of<decltype(Member)>::record;
    return {key, [](const toml::node& value, T& record) { return read_value(value, record.*Member); },
            required};
}

// What a table does with a key outside its set.
enum class Others { Refused, Ignored };

// Reads a table's keys into `record`, which holds every default to begin with.
template <class T, std::size_t N>
Outcome read_fields(const toml::table& table, const std::array<Field<T>, N>& fields, Others others,
                    T& record) {
    std::array<bool, N> seen{};
    for (const auto& [key, value] : in_file_order(table)) {
        std::size_t i = 0;
        while (i < N && fields[i].key != key->str()) ++i;
        if (i == N) {
            if (others == Others::Ignored) continue;
            std::array<std::string_view, N> keys;
            for (std::size_t k = 0; k < N; ++k) keys[k] = fields[k].key;
            return std::unexpected(unknown_field(*key, keys));
        }
        seen[i] = true;
        auto read = fields[i].read(*value, record);
        if (!read) return std::unexpected(within(key->str(), std::move(read.error())));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i]) return std::unexpected(missing_field(table, fields[i].key));
    return {};
}

// Reads a table with a fixed set of keys, or its array form (the values in the order of the
// keys; missing ones keep their defaults, extra ones are ignored). `expected` names the
// record in the "invalid type" fault for any other kind of value.
template <class T, std::size_t N>
Read<T> read_record(const toml::node& node, std::string_view expected,
                    const std::array<Field<T>, N>& fields) {
    T record{};
    if (const toml::table* table = node.as_table()) {
        auto read = read_fields(*table, fields, Others::Refused, record);
        if (!read) return std::unexpected(std::move(read.error()));
        return record;
    }
    if (const toml::array* array = node.as_array()) {
        for (std::size_t i = 0; i < std::min(N, array->size()); ++i) {
            auto read = fields[i].read(*array->get(i), record);
            if (!read) return std::unexpected(within(fields[i].key, std::move(read.error())));
        }
        return record;
    }
    return std::unexpected(invalid_type(node, expected));
}

template <class T, std::size_t N>
Outcome read_record_into(const toml::node& node, std::string_view expected,
                         const std::array<Field<T>, N>& fields, T& out) {
    auto record = read_record(node, expected, fields);
    if (!record) return std::unexpected(std::move(record.error()));
    out = std::move(*record);
    return {};
}

// --- the document ------------------------------------------------------------------------

Read<Config> read_config(const toml::table& document);

// Config::load after the file is read: everything that the file's text goes through.
std::expected<Config, ConfigError> config_from_text(const std::filesystem::path& path, const std::string& source);

}  // namespace orvel_core::detail
