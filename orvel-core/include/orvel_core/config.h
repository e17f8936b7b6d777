#pragma once
// The user's settings, read whole from config.toml.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvel_core/action.h"
#include "orvel_core/bindings.h"
#include "orvel_core/ring/style.h"

namespace orvel_core {

// The pulse patterns; the number indexes the pattern's waveforms.
enum class HapticPattern : std::uint8_t {
    Tick, Double, Triple, Firm, Knock, Chime, Alarm, Done, Jingle, Wave, Firework,
};

// Ordered: low < normal < critical.
enum class Urgency : std::uint8_t { Low, Normal, Critical };

// The debug form log fields show: "Low", "Normal", "Critical".
std::string_view debug(Urgency urgency) noexcept;

// Whether and how desktop notifications make the mouse pulse.
struct Notifications {
    bool vibrate = false;
    HapticPattern pulse = HapticPattern::Double;
    Urgency minimum_urgency = Urgency::Normal;
    std::vector<std::string> muted;  // application names, matched exactly
    bool operator==(const Notifications&) const = default;
};

// The mouse's own settings. Reading checks only types and widths; the ranges the mouse
// accepts are met when the settings are applied.
struct Device {
    std::vector<std::uint16_t> dpi_presets{800, 1600, 2400};
    std::uint64_t dpi_preset = 0;
    std::optional<std::uint8_t> smartshift_threshold = 10;
    std::optional<std::uint8_t> scroll_force;
    std::uint8_t haptic_intensity = 60;
    std::optional<std::uint8_t> haptic_panel_force;
    std::optional<std::string> name;
    bool invert_scroll = false;
    bool smooth_scroll = false;
    bool invert_thumbwheel = false;
    ThumbwheelMode thumbwheel = ThumbwheelMode::Scroll;
    bool operator==(const Device&) const = default;
};

// A named set of overrides of the bindings (and a ring of its own).
struct Profile {
    Bindings bindings;
    std::optional<Ring> ring;
    bool operator==(const Profile&) const = default;
};

class ConfigError;

struct Config {
    static constexpr std::uint32_t known_schema = 1;
    static constexpr std::uint16_t ring_size_min = 240;
    static constexpr std::uint16_t ring_size_max = 720;

    std::uint32_t schema_version = known_schema;
    std::uint16_t ring_size = 360;  // points
    Device device;
    Notifications notifications;
    Bindings bindings = default_bindings();  // a written table replaces these whole
    std::optional<Action> thumbwheel_touch;
    Ring ring = default_ring();  // a written table replaces this whole
    Style ring_style;
    std::map<std::string, Profile> profiles;

    // Reads config.toml; a missing file gives the defaults. Blocks while it reads.
    static std::expected<Config, ConfigError> load(const std::filesystem::path& path);

    // The base bindings with the named profile's controls laid over them; a name that no
    // profile bears changes nothing.
    Bindings bindings_for(std::optional<std::string_view> profile) const;

    bool operator==(const Config&) const = default;
};

// Why Config::load failed.
class ConfigError {
public:
    struct Io {
        std::filesystem::path path;
        std::error_code source;
    };
    struct Parse {
        std::filesystem::path path;
        std::string message;  // the reader's framed description of the first fault
    };
    // Writing a configuration is no operation of this library; kept so that the error
    // type covers every way a configuration can fail.
    struct Encode {
        std::string error;
    };
    struct FromTheFuture {
        std::filesystem::path path;
        std::uint32_t found;
        std::uint32_t known;
    };
    using Kind = std::variant<Io, Parse, Encode, FromTheFuture>;

    ConfigError(Kind kind) : kind_(std::move(kind)) {}

    const Kind& kind() const noexcept { return kind_; }
    std::string message() const;
    // The variant's name and its fields by name.
    std::string debug() const;
    // The text of the underlying error (Io's source, Encode's error), if there is one.
    std::optional<std::string> cause() const;

private:
    Kind kind_;
};

}  // namespace orvel_core

template <>
struct fmt::formatter<orvel_core::ConfigError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const orvel_core::ConfigError& error,
                                         fmt::format_context& ctx) const;
};
