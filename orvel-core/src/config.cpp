/*
 * Loads config.toml into Config. It reads the file, refuses text that is not UTF-8, screens the
 * text, parses it as TOML, hands the screen's swaps to detail::restore, reads every known key
 * through field tables, and only then checks the schema. Every failure becomes a ConfigError whose
 * message names the path in valid UTF-8. The file also lays a profile's bindings over the base
 * bindings and formats errors for messages, debug output and fmt.
 */
#include "orvel_core/config.h"

#include <array>
#include <string_view>

#include "detail/file.h"
#include "detail/read.h"
#include "detail/screen.h"
#include "detail/text.h"
#include "detail/utf8.h"

namespace orvel_core {
namespace detail {
namespace {

// In HapticPattern's order, so read_name's index is the enum value.
constexpr std::array<std::string_view, 11> pattern_names{
    "tick", "double", "triple", "firm", "knock", "chime", "alarm", "done", "jingle", "wave", "firework",
};

// In Urgency's order, so low < normal < critical holds for read values too.
constexpr std::array<std::string_view, 3> urgency_names{"low", "normal", "critical"};

constexpr std::array<Field<Notifications>, 4> notification_fields{{
    field<&Notifications::vibrate>("vibrate"),
    field<&Notifications::pulse>("pulse"),
    field<&Notifications::minimum_urgency>("minimum_urgency"),
    field<&Notifications::muted>("muted"),
}};

constexpr std::array<Field<Device>, 11> device_fields{{
    field<&Device::dpi_presets>("dpi_presets"),
    field<&Device::dpi_preset>("dpi_preset"),
    field<&Device::smartshift_threshold>("smartshift_threshold"),
    field<&Device::scroll_force>("scroll_force"),
    field<&Device::haptic_intensity>("haptic_intensity"),
    field<&Device::haptic_panel_force>("haptic_panel_force"),
    field<&Device::name>("name"),
    field<&Device::invert_scroll>("invert_scroll"),
    field<&Device::smooth_scroll>("smooth_scroll"),
    field<&Device::invert_thumbwheel>("invert_thumbwheel"),
    field<&Device::thumbwheel>("thumbwheel"),
}};

constexpr std::array<Field<Profile>, 2> profile_fields{{
    field<&Profile::bindings>("bindings"),
    field<&Profile::ring>("ring"),
}};

// ring_size has its own reader, which adds a range check to the width check. Example: 800 reads as
// a uint16_t and is then refused as outside 240-720; 70000 already fails the width check.
constexpr std::array<Field<Config>, 9> config_fields{{
    field<&Config::schema_version>("schema_version"),
    {"ring_size",
     [](const toml::node& value, Config& config) -> Outcome {
         std::uint16_t size = 0;
         auto read = read_value(value, size);
         if (!read) return read;
         if (size < Config::ring_size_min || size > Config::ring_size_max)
             return std::unexpected(fault_at(value, fmt::format("a ring of {} points is outside the {}-{} range",
                                                                size, Config::ring_size_min,
                                                                Config::ring_size_max)));
         // Assigned only in range, so a refused size leaves the default of 360.
         config.ring_size = size;
         return {};
     }},
    field<&Config::device>("device"),
    field<&Config::notifications>("notifications"),
    field<&Config::bindings>("bindings"),
    field<&Config::thumbwheel_touch>("thumbwheel_touch"),
    field<&Config::ring>("ring"),
    field<&Config::ring_style>("ring_style"),
    field<&Config::profiles>("profiles"),
}};

}  // namespace

Outcome read_value(const toml::node& node, HapticPattern& out) {
    return read_name(node, pattern_names, out);
}

Outcome read_value(const toml::node& node, Urgency& out) {
    return read_name(node, urgency_names, out);
}

Outcome read_value(const toml::node& node, Notifications& out) {
    return read_record_into(node, "struct Notifications", notification_fields, out);
}

Outcome read_value(const toml::node& node, Device& out) {
    return read_record_into(node, "struct Device", device_fields, out);
}

Outcome read_value(const toml::node& node, Profile& out) {
    return read_record_into(node, "struct Profile", profile_fields, out);
}

// Each profile starts from a default Profile, so its bindings start empty and only the controls it
// writes override the base. Faults are placed within the profile's name, and out is replaced only
// on full success.
Outcome read_value(const toml::node& node, std::map<std::string, Profile>& out) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "a map"));
    std::map<std::string, Profile> profiles;
    for (const auto& [name, profile] : in_file_order(*table)) {
        auto read = read_value(*profile, profiles[std::string(name->str())]);
        if (!read) return std::unexpected(within(name->str(), std::move(read.error())));
    }
    out = std::move(profiles);
    return {};
}

// Unlike the action readers, which pass Others::Ignored, the top-level keys are read with
// Others::Refused.
Read<Config> read_config(const toml::table& document) {
    Config config;  // starts at every default; each key written replaces its field whole
    auto read = read_fields(document, config_fields, Others::Refused, config);
    if (!read) return std::unexpected(std::move(read.error()));
    return config;
}

}  // namespace detail

namespace {

// Path bytes need not be UTF-8, so they pass through detail::to_valid_utf8 before they enter any
// message.
std::string shown(const std::filesystem::path& path) { return detail::to_valid_utf8(path.native()); }

std::unexpected<ConfigError> fail(ConfigError::Kind kind) { return std::unexpected(ConfigError(std::move(kind))); }

}  // namespace

// "?" is returned only for a value outside the three enumerators.
std::string_view debug(Urgency urgency) noexcept {
    switch (urgency) {
    case Urgency::Low: return "Low";
    case Urgency::Normal: return "Normal";
    case Urgency::Critical: return "Critical";
    }
    return "?";
}

// Only "no such file or directory" gives the defaults. Any other read error keeps its code in Io,
// where cause() and debug() show it.
std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
    auto text = detail::read_whole_file(path);
    if (!text) {
        if (text.error() == std::errc::no_such_file_or_directory) return Config{};
        return fail(ConfigError::Io{path, text.error()});
    }
    return detail::config_from_text(path, *text);
}

std::expected<Config, ConfigError> detail::config_from_text(const std::filesystem::path& path,
                                                            const std::string& source) {
    // Bad encoding is reported as Io with illegal_byte_sequence, not as Parse, and before any
    // parsing.
    if (!detail::is_valid_utf8(source))
        return fail(ConfigError::Io{path, std::make_error_code(std::errc::illegal_byte_sequence)});

    // Screening faults, like every later fault, are framed against the original source, so
    // positions refer to the file as written.
    auto screened = detail::screen(source);
    if (!screened) return fail(ConfigError::Parse{path, detail::frame(source, screened.error())});
    toml::table document;
    try {
        // Parses the screened text when screening produced one, else the source as it is.
        document = toml::parse(screened->text ? std::string_view(*screened->text) : std::string_view(source));
    } catch (const toml::parse_error& error) {
        // A syntax fault's reason goes through detail::restore with the same swaps as the
        // document, then is framed against the original source.
        detail::Fault fault = detail::syntax_fault(error);
        fault.reason = detail::restore(fault.reason, screened->swaps);
        return fail(ConfigError::Parse{path, detail::frame(source, fault)});
    }
    // The parsed document gets the same swaps before its fields are read.
    detail::restore(document, screened->swaps);
    auto config = detail::read_config(document);
    if (!config) return fail(ConfigError::Parse{path, detail::frame(source, config.error())});
    // Only after reading: a newer file that holds something this build cannot read fails
    // with what it cannot read.
    if (config->schema_version > Config::known_schema)
        return fail(ConfigError::FromTheFuture{path, config->schema_version, Config::known_schema});
    return std::move(*config);
}

// Overrides are per control, not per gesture. Example: base middle {tap: middle_click} and profile
// middle {up: copy} give middle {up: copy}, and the tap binding is gone. A profile control written
// empty unbinds that control.
Bindings Config::bindings_for(std::optional<std::string_view> profile) const {
    Bindings effective = bindings;
    if (!profile) return effective;
    // The lookup needs a std::string because the profiles map has no transparent comparator; the
    // name must match exactly.
    const auto found = profiles.find(std::string(*profile));
    if (found == profiles.end()) return effective;
    for (const auto& [control, gestures] : found->second.bindings) effective[control] = gestures;
    return effective;
}

// The Io message does not carry the operating-system text; cause() supplies it separately.
std::string ConfigError::message() const {
    struct Visitor {
        std::string operator()(const Io& e) const { return fmt::format("could not access {}", shown(e.path)); }
        std::string operator()(const Parse& e) const {
            return fmt::format("{} is not a valid configuration: {}", shown(e.path), e.message);
        }
        std::string operator()(const Encode&) const { return "could not encode the configuration"; }
        std::string operator()(const FromTheFuture& e) const {
            return fmt::format("{} was written by a newer version (schema {}, this build knows {})",
                               shown(e.path), e.found, e.known);
        }
    };
    return std::visit(Visitor{}, kind_);
}

std::string ConfigError::debug() const {
    struct Visitor {
        std::string operator()(const Io& e) const {
            // A refusal of our own (a FIFO, a file too large) carries no operating-system code.
            if (e.source.category() == detail::file_category())
                return fmt::format("Io {{ path: {}, source: Custom {{ error: {} }} }}", detail::quoted(shown(e.path)),
                                   detail::quoted(e.source.message()));
            // Doubled braces print literal braces. This form shows the raw code value as well as
            // its message.
            return fmt::format("Io {{ path: {}, source: Os {{ code: {}, message: {} }} }}", detail::quoted(shown(e.path)),
                               e.source.value(), detail::quoted(e.source.message()));
        }
        std::string operator()(const Parse& e) const {
            return fmt::format("Parse {{ path: {}, message: {} }}", detail::quoted(shown(e.path)), detail::quoted(e.message));
        }
        std::string operator()(const Encode& e) const { return fmt::format("Encode({})", detail::quoted(e.error)); }
        std::string operator()(const FromTheFuture& e) const {
            return fmt::format("FromTheFuture {{ path: {}, found: {}, known: {} }}", detail::quoted(shown(e.path)), e.found,
                               e.known);
        }
    };
    return std::visit(Visitor{}, kind_);
}

// Parse and FromTheFuture have no underlying error; their detail is already in message().
std::optional<std::string> ConfigError::cause() const {
    if (const auto* io = std::get_if<Io>(&kind_)) return io->source.message();
    if (const auto* encode = std::get_if<Encode>(&kind_)) return encode->error;
    return std::nullopt;
}

}  // namespace orvel_core

// Inherits string_view's spec parsing, so width and alignment in a format spec apply to the
// message text.
fmt::format_context::iterator fmt::formatter<orvel_core::ConfigError>::format(
    const orvel_core::ConfigError& error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.message(), ctx);
}
