/*
 * Implements the mouse operations on a Link. Each operation first asks the link for the HID++
 * feature it needs and returns that lookup's error when it fails. It then makes one or more
 * feature requests, and checked or done turn any FeatureError into a DeviceError. Some setters
 * read the current state first, so that a field they do not change survives (wheel inversion) or
 * so that no write is sent when the state already matches (host name). Pure helpers map controls
 * to HID++ control IDs and round DPI values, and release_all returns every listed control to
 * native reporting.
 */
#include "orvel_device/ops.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "detail/utf8.h"
#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/device_friendly_name.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/feature/force_sensing_button.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/hosts_info.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"

namespace orvel_device {
namespace {

using orvel_core::Control;

// Parallel tables: kControlIds[i] is the ID of kControls[i]. control_id indexes by the Control's
// value, so each Control's value must be its position in kControls.
constexpr std::array<std::uint16_t, 7> kControlIds = {0x0052, 0x0053, 0x0056, 0x00C3, 0x00C4, 0x00D7, 0x01A0};
constexpr std::array<Control, 7> kControls = {Control::Middle,        Control::Back,      Control::Forward,
                                              Control::GestureButton, Control::ModeShift, Control::VirtualGesture,
                                              Control::HapticPanel};

// Passes a request's value through and maps its error; the void branch exists because an
// expected<void> holds no value to move.
template <class T>
std::expected<T, DeviceError> checked(std::expected<T, hidpp::FeatureError> result) {
    if (!result) return std::unexpected(DeviceError::from(result.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

// For requests whose decoded reply is not used.
template <class T>
std::expected<void, DeviceError> done(const std::expected<T, hidpp::FeatureError>& result) {
    if (!result) return std::unexpected(DeviceError::from(result.error()));
    return {};
}

}  // namespace

std::string_view to_string(Diversion diversion) noexcept {
    switch (diversion) {
        case Diversion::Native: return "Native";
        case Diversion::Presses: return "Presses";
        case Diversion::PressesAndMotion: return "PressesAndMotion";
    }
    return "?";
}

namespace ops {

std::uint16_t control_id(Control control) noexcept {
    // Precondition: the control's value is below 7, the table's size.
    return kControlIds[static_cast<std::size_t>(control)];
}

std::optional<Control> control_of(std::uint16_t id) noexcept {
    // Linear search over the seven IDs, e.g. 0x0053 gives Back; an unknown ID gives nullopt.
    const auto* found = std::find(kControlIds.begin(), kControlIds.end(), id);
    if (found == kControlIds.end()) return std::nullopt;
    return kControls[static_cast<std::size_t>(found - kControlIds.begin())];
}

std::uint16_t round_dpi(std::uint16_t requested) noexcept {
    // Clamps to 200..8000; the steps below only run for 201..7999, whose rounded values stay
    // inside that range.
    if (requested < 201) return 200;
    if (requested > 7999) return 8000;
    // Rounds to the nearest multiple of 50, e.g. 1225: below 1200, above 1250, 25 <= 25 gives
    // 1200, while 1226 gives 1250.
    const std::uint16_t below = requested / 50 * 50;
    const std::uint16_t above = below + 50;
    // A tie goes down.
    return requested - below <= above - requested ? below : above;
}

std::expected<void, DeviceError> set_dpi(const Link& link, std::uint16_t dpi) {
    const auto feature = link.require<hidpp::AdjustableDpi>();
    if (!feature) return std::unexpected(feature.error());
    // Writes sensor 0 with dpi as passed; round_dpi is not applied here.
    return checked((*feature)->set_sensor_dpi(0, dpi));
}

std::expected<hidpp::SmartShiftMode, DeviceError> smartshift_mode(const Link& link) {
    const auto feature = link.require<hidpp::SmartShiftWheelEnhanced>();
    if (!feature) return std::unexpected(feature.error());
    return checked((*feature)->mode());
}

std::expected<void, DeviceError> set_smartshift(const Link& link, bool free_spin, std::optional<std::uint8_t> threshold,
                                                std::optional<std::uint8_t> force) {
    const auto feature = link.require<hidpp::SmartShiftWheelEnhanced>();
    if (!feature) return std::unexpected(feature.error());
    // Only the mode is derived; threshold and force go through as given, nullopt included.
    const std::uint8_t mode = free_spin ? hidpp::SmartShiftMode::kFreeSpin : hidpp::SmartShiftMode::kRatchet;
    return checked((*feature)->set_mode(mode, threshold, force));
}

std::expected<void, DeviceError> set_wheel_reporting(const Link& link, bool divert) {
    const auto feature = link.require<hidpp::HiResWheel>();
    if (!feature) return std::unexpected(feature.error());
    // The current mode is read first so that the inversion flag is written back unchanged.
    const auto mode = (*feature)->wheel_mode();
    if (!mode) return std::unexpected(DeviceError::from(mode.error()));
    // High-resolution reporting is on exactly when the wheel is diverted.
    return done((*feature)->set_wheel_mode({.divert = divert, .high_resolution = divert, .invert = mode->invert}));
}

std::expected<std::uint8_t, DeviceError> wheel_multiplier(const Link& link) {
    const auto feature = link.require<hidpp::HiResWheel>();
    if (!feature) return std::unexpected(feature.error());
    // The decoded capabilities reply is the multiplier itself.
    return checked((*feature)->capabilities());
}

std::expected<void, DeviceError> set_wheel_inverted(const Link& link, bool invert) {
    const auto feature = link.require<hidpp::HiResWheel>();
    if (!feature) return std::unexpected(feature.error());
    auto mode = (*feature)->wheel_mode();
    if (!mode) return std::unexpected(DeviceError::from(mode.error()));
    mode->invert = invert;
    return done((*feature)->set_wheel_mode(*mode));
}

std::expected<void, DeviceError> set_thumbwheel_reporting(const Link& link, bool divert, bool invert) {
    const auto feature = link.require<hidpp::Thumbwheel>();
    if (!feature) return std::unexpected(feature.error());
    // Inversion is sent only while not diverted; diverting always clears it.
    return checked((*feature)->set_reporting(divert, invert && !divert));
}

std::expected<void, DeviceError> set_diversion(const Link& link, Control control, Diversion diversion) {
    const auto feature = link.require<hidpp::ReprogControls5>();
    if (!feature) return std::unexpected(feature.error());
    // Native sends neither flag, Presses diverts without motion, and PressesAndMotion sets both.
    const bool divert = diversion != Diversion::Native;
    const bool raw_xy = diversion == Diversion::PressesAndMotion;
    return done((*feature)->set_reporting({.cid = control_id(control), .divert = divert, .raw_xy = raw_xy}));
}

std::expected<void, DeviceError> release_all(const Link& link) {
    const auto feature = link.require<hidpp::ReprogControls5>();
    if (!feature) return std::unexpected(feature.error());
    // Holds success until the first failure, which is kept; later failures are dropped.
    std::expected<void, DeviceError> first{};
    for (const Control control : kControls) {
        // Every control gets its chance to go back, whatever happened to the others.
        auto result = set_diversion(link, control, Diversion::Native);
        if (!result && first) first = std::move(result);
    }
    return first;
}

std::expected<void, DeviceError> set_haptic_intensity(const Link& link, std::uint8_t intensity) {
    const auto feature = link.require<hidpp::HapticFeedback>();
    if (!feature) return std::unexpected(feature.error());
    // Checked after the feature lookup, so a missing feature is reported before a bad value.
    if (intensity > 100) return std::unexpected(DeviceError::out_of_range("haptic intensity", intensity));
    // Zero doubles as off: the enable flag is intensity != 0.
    return checked((*feature)->set_intensity(intensity != 0, intensity));
}

std::expected<void, DeviceError> play_waveform(const Link& link, std::uint8_t waveform) {
    const auto feature = link.require<hidpp::HapticFeedback>();
    if (!feature) return std::unexpected(feature.error());
    return checked((*feature)->play(waveform));
}

std::expected<void, DeviceError> set_panel_force(const Link& link, std::uint8_t button, std::uint8_t percent) {
    const auto feature = link.require<hidpp::ForceSensingButton>();
    if (!feature) return std::unexpected(feature.error());
    const auto config = (*feature)->button_config(button);
    if (!config) return std::unexpected(DeviceError::from(config.error()));
    const std::uint32_t minimum = config->minimum;
    const std::uint32_t top = std::max<std::uint32_t>(config->maximum, minimum);
    const std::uint32_t share = std::min<std::uint32_t>(percent, 100);
    // Maps percent onto the button's force range, e.g. minimum 100, maximum 300 and 50 percent
    // give 100 + 200 * 50 / 100 = 200. top never falls below minimum, so the difference cannot
    // wrap. Percent above 100 counts as 100, and the 32-bit product cannot overflow.
    const auto value = static_cast<std::uint16_t>(minimum + (top - minimum) * share / 100);
    return checked((*feature)->set_force(button, value));
}

std::expected<void, DeviceError> set_friendly_name(const Link& link, std::optional<std::string_view> name) {
    const auto feature = link.require<hidpp::DeviceFriendlyName>();
    if (!feature) return std::unexpected(feature.error());
    // A missing name resets the device's name instead of setting one.
    if (!name) return checked((*feature)->reset_name());
    const auto lengths = (*feature)->name_lengths();
    if (!lengths) return std::unexpected(DeviceError::from(lengths.error()));
    // Cut to the device's maximum length in bytes without splitting a UTF-8 character, so an
    // over-long name is shortened, not refused.
    const std::string_view cut = detail::cut_at_boundary(*name, lengths->max_length);
    return checked((*feature)->set_name({reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size()}));
}

std::expected<void, DeviceError> set_host_name(const Link& link, std::string_view name) {
    const auto feature = link.require<hidpp::HostsInfo>();
    if (!feature) return std::unexpected(feature.error());
    const auto info = (*feature)->feature_info();
    if (!info) return std::unexpected(DeviceError::from(info.error()));
    // A mouse that does not know which computer it is on cannot be told this one's name.
    if (!info->current_host) return {};
    const std::uint8_t current = *info->current_host;
    const auto host = (*feature)->host_info(current);
    if (!host) return std::unexpected(DeviceError::from(host.error()));
    // The stored name is read first, so that no write is sent when it already matches.
    const auto known = (*feature)->host_name(current, host->name_length);
    if (!known) return std::unexpected(DeviceError::from(known.error()));
    if (*known == name) return {};
    return checked((*feature)->set_host_name(current, host->name_max_length, name));
}

std::expected<std::vector<orvel_core::Host>, DeviceError> paired_hosts(const Link& link) {
    const auto feature = link.require<hidpp::HostsInfo>();
    if (!feature) return std::unexpected(feature.error());
    const auto info = (*feature)->feature_info();
    if (!info) return std::unexpected(DeviceError::from(info.error()));
    std::vector<orvel_core::Host> hosts;
    // Hosts 0 to host_count - 1 are read in order; any failed read ends the call with that error
    // and no list.
    for (std::uint8_t index = 0; index < info->host_count; ++index) {
        const auto host = (*feature)->host_info(index);
        if (!host) return std::unexpected(DeviceError::from(host.error()));
        // Only status 1 counts as paired; an unpaired host, or one with a name length of 0, keeps
        // an empty name.
        const bool paired = host->status == 1;
        std::string name;
        if (paired && host->name_length > 0) {
            auto read = (*feature)->host_name(index, host->name_length);
            if (!read) return std::unexpected(DeviceError::from(read.error()));
            name = std::move(*read);
        }
        // current_host is optional, so with no current host no entry is marked current.
        hosts.push_back({.name = std::move(name), .paired = paired, .current = info->current_host == index});
    }
    return hosts;
}

std::expected<void, DeviceError> switch_host(const Link& link, std::uint8_t host) {
    const auto feature = link.require<hidpp::ChangeHost>();
    if (!feature) return std::unexpected(feature.error());
    return checked((*feature)->set_current_host(host));
}

std::expected<orvel_core::About, DeviceError> device_information(const Link& link) {
    const auto feature = link.require<hidpp::DeviceInformation>();
    if (!feature) return std::unexpected(feature.error());
    orvel_core::About about;
    // Takes the firmware of the first active entity; with none active, about.firmware is left
    // untouched.
    for (std::uint8_t entity = 0; entity < link.info().entity_count; ++entity) {
        const auto firmware = (*feature)->firmware_info(entity);
        if (!firmware) return std::unexpected(DeviceError::from(firmware.error()));
        if (!firmware->active) continue;
        // The prefix is trimmed of Unicode white space, then number and revision are printed
        // zero-padded to two digits and build to four.
        about.firmware = fmt::format("{} {:02}.{:02}.{:04}", detail::trim_white_space(firmware->prefix),
                                     firmware->number, firmware->revision, firmware->build);
        break;
    }
    // The serial number is a nicety: without it the rest still stands.
    if (link.info().serial_number_supported) {
        // A failed read or a serial that is not valid UTF-8 leaves about.serial untouched instead
        // of failing the call.
        if (const auto serial = (*feature)->serial_number()) {
            const std::string_view text(reinterpret_cast<const char*>(serial->data()), serial->size());
            if (detail::is_valid_utf8(text)) about.serial = std::string(text);
        }
    }
    // The model ID is printed as four lower-case hex digits.
    about.model = fmt::format("{:04x}", link.info().model_id);
    return about;
}

std::expected<orvel_core::Battery, DeviceError> battery(const Link& link) {
    const auto feature = link.require<hidpp::UnifiedBattery>();
    if (!feature) return std::unexpected(feature.error());
    const auto capabilities = (*feature)->capabilities();
    if (!capabilities) return std::unexpected(DeviceError::from(capabilities.error()));
    const auto status = (*feature)->status();
    if (!status) return std::unexpected(DeviceError::from(status.error()));
    orvel_core::Battery battery;
    // Charge is copied only when capability bit 0 is set; otherwise percentage keeps its initial
    // value.
    if (capabilities->capability_bit0) battery.percentage = status->state_of_charge;
    // Charging values 1 and 2 count as charging; any other value does not.
    battery.charging = status->charging == 1 || status->charging == 2;
    battery.low = status->level == 1 || status->level == 2;  // the two lowest levels
    return battery;
}

}  // namespace ops

}  // namespace orvel_device
