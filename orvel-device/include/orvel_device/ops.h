#pragma once
// The device operations: the daemon's vocabulary for reading and changing the mouse. Each looks
// up the feature it needs on the Link first (Unsupported, before anything is sent), makes the
// feature's requests and turns a failed request into Protocol with the FeatureError's message.
// None of them logs; the callers decide what to say. Each blocks its caller until the mouse
// has answered (at most the request time-out per request).
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "hidpp/feature/smartshift_enhanced.h"
#include "orvel_core/bindings.h"
#include "orvel_core/status.h"
#include "orvel_device/error.h"
#include "orvel_device/link.h"

namespace orvel_device {

// How the mouse reports one control. The numbers are fixed.
enum class Diversion : std::uint8_t {
    Native,            // not diverted: the mouse acts on the control itself
    Presses,           // presses and releases are reported to the host instead
    PressesAndMotion,  // as Presses, plus the raw movement while the control is held (gestures)
};

// "Native", "Presses", "PressesAndMotion".
std::string_view to_string(Diversion diversion) noexcept;

namespace ops {

// The mouse's reprogrammable-control id of a control: 0x52, 0x53, 0x56, 0xC3, 0xC4, 0xD7, 0x1A0.
std::uint16_t control_id(orvel_core::Control control) noexcept;
// The control behind an id, or nothing for any other id.
std::optional<orvel_core::Control> control_of(std::uint16_t control_id) noexcept;

// The resolution the mouse is given for a requested one: within 200 to 8000 and a multiple of
// 50, the nearer one, the lower on a tie. Callers apply it before set_dpi.
std::uint16_t round_dpi(std::uint16_t requested) noexcept;

// Sensor 0, the resolution as given.
std::expected<void, DeviceError> set_dpi(const Link& link, std::uint16_t dpi);

std::expected<hidpp::SmartShiftMode, DeviceError> smartshift_mode(const Link& link);
// Free spin or ratchet; the auto-disengage threshold (none: 0xFF) and the force (none: 0).
std::expected<void, DeviceError> set_smartshift(const Link& link, bool free_spin, std::optional<std::uint8_t> threshold,
                                                std::optional<std::uint8_t> force);

// True: the wheel reports high-resolution movement to the host instead of scrolling itself.
std::expected<void, DeviceError> set_wheel_reporting(const Link& link, bool divert);
// The high-resolution multiplier as the mouse reports it (callers treat 0 as 1).
std::expected<std::uint8_t, DeviceError> wheel_multiplier(const Link& link);
std::expected<void, DeviceError> set_wheel_inverted(const Link& link, bool invert);

// A diverted thumb wheel is never inverted by the mouse.
std::expected<void, DeviceError> set_thumbwheel_reporting(const Link& link, bool divert, bool invert);

std::expected<void, DeviceError> set_diversion(const Link& link, orvel_core::Control control, Diversion diversion);
// Every control back to Native, in order; all are tried, the first failure is returned.
std::expected<void, DeviceError> release_all(const Link& link);

// 0 to 100; 0 switches the haptics off. Above 100: OutOfRange, nothing sent.
std::expected<void, DeviceError> set_haptic_intensity(const Link& link, std::uint8_t intensity);
std::expected<void, DeviceError> play_waveform(const Link& link, std::uint8_t waveform);

// The haptic panel's press force, as a percentage (above 100 counts as 100) of the range the
// button reports.
std::expected<void, DeviceError> set_panel_force(const Link& link, std::uint8_t button, std::uint8_t percent);

// The mouse's own name, cut to what it accepts at a character boundary; none restores its
// default name.
std::expected<void, DeviceError> set_friendly_name(const Link& link, std::optional<std::string_view> name);

// Tells the mouse this computer's name, unless it already has it.
std::expected<void, DeviceError> set_host_name(const Link& link, std::string_view name);
// Every host slot in index order, paired or not.
std::expected<std::vector<orvel_core::Host>, DeviceError> paired_hosts(const Link& link);
// Sends the mouse to another computer (counted from 0) without waiting: it leaves at once.
std::expected<void, DeviceError> switch_host(const Link& link, std::uint8_t host);

// Firmware, serial number and model for the status file.
std::expected<orvel_core::About, DeviceError> device_information(const Link& link);
std::expected<orvel_core::Battery, DeviceError> battery(const Link& link);

}  // namespace ops
}  // namespace orvel_device
