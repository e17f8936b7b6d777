#pragma once
// The MX Master 4 stand-in: a Model that answers HID++ 2.0 requests from a description of the
// mouse (MouseState). Requests read and change that state, so a test can read back what was
// set; notifications are built on demand and pushed through the Simulator.
//
//   auto mouse = std::make_shared<MouseModel>();          // mx_master_4()
//   auto sim = std::make_shared<Simulator>(mouse);
//   SimulatedNode node(sim, mouse_node());
//   ... requests ...
//   auto dpi = sim->locked([&] { return mouse->state().dpi; });
//   sim->push(mouse->notification(0xFF, hidpp::Thumbwheel::kId, 0, {0x00, 0x0A}));
//
// Unknown feature indexes answer HID++ 2.0 error 6, unknown functions error 7, bad arguments
// error 2, as the mouse does.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hidpp/feature/hires_wheel.h"
#include "hidpp/protocol.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/socketpair_transport.h"

namespace orvel_testing {

// HID++ 2.0 error codes the stand-in answers with.
inline constexpr std::uint8_t kErrorInvalidArgument = 2;
inline constexpr std::uint8_t kErrorInvalidFeatureIndex = 6;
inline constexpr std::uint8_t kErrorInvalidFunction = 7;

// One feature-table slot as the device reports it.
struct FeatureSlot {
    std::uint16_t id = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
};

// One firmware entity, in its wire form (binary-coded decimal digits included).
struct FirmwareEntity {
    std::uint8_t kind = 0;
    std::array<std::uint8_t, 3> prefix{};
    std::uint8_t number = 0;    // BCD
    std::uint8_t revision = 0;  // BCD
    std::uint16_t build = 0;    // four BCD digits
    bool active = false;
    std::uint16_t transport_pid = 0;
};

struct HostSlot {
    std::uint8_t status = 0;  // 0 empty, 1 paired
    std::uint8_t bus = 0;
    std::string name;
};

struct ForceButton {
    bool flag = false;
    std::uint16_t value = 0;
    std::uint16_t maximum = 0;
    std::uint16_t minimum = 0;
};

struct ControlReporting {
    std::uint16_t cid = 0;
    bool divert = false;
    bool persist = false;
    bool raw_xy = false;
    bool force_raw_xy = false;
    bool analytics_key_events = false;
    bool raw_wheel = false;
    std::uint16_t remap = 0;
};

// Everything the stand-in is and holds.
struct MouseState {
    hidpp::ProtocolVersion protocol{4, 5};
    std::vector<FeatureSlot> features;  // slot n + 1 is features[n]; Root is slot 0
    std::optional<std::uint8_t> feature_count;  // what FeatureSet's count answers, when not the table's size

    // DeviceInformation
    std::uint8_t entity_count = 3;
    std::uint16_t model_id = 0xB042;
    bool serial_supported = true;
    std::vector<FirmwareEntity> firmware;
    std::string serial = "2447LZ0ABC12";  // 12 bytes

    // DeviceFriendlyName
    std::string friendly_name = "MX Master 4";
    std::string default_name = "MX Master 4";
    std::uint8_t friendly_name_max = 32;

    // UnifiedBattery: capabilities as p0 + 256 * p1 (levels in bits 0-3, flags in bits 8-9)
    std::uint16_t battery_capabilities = 0x030F;
    std::uint8_t state_of_charge = 85;
    std::uint8_t battery_level = 4;
    std::uint8_t charging = 0;

    // ChangeHost and HostsInfo
    std::vector<HostSlot> hosts;
    std::optional<std::uint8_t> current_host = 0;
    std::uint8_t host_name_max = 32;
    std::vector<std::uint8_t> host_switches;  // every ChangeHost switch received

    // HapticFeedback
    bool haptics_enabled = true;
    std::uint8_t haptic_intensity = 60;
    std::vector<std::uint8_t> waveforms_played;

    // ForceSensingButton
    std::vector<ForceButton> force_buttons;

    // ReprogControls5
    std::vector<ControlReporting> controls;

    // SmartShiftWheelEnhanced
    std::uint8_t smartshift_mode = 2;
    std::uint8_t auto_disengage = 10;
    std::uint8_t torque = 50;

    // HiResWheel
    std::uint8_t wheel_multiplier = 8;
    hidpp::WheelMode wheel_mode{};

    // Thumbwheel
    std::uint16_t thumbwheel_native_resolution = 18;
    std::uint16_t thumbwheel_diverted_resolution = 120;
    bool thumbwheel_divert = false;
    bool thumbwheel_invert = false;

    // AdjustableDpi
    std::uint16_t dpi = 1000;
};

// The MX Master 4 stand-in's description: a 46-slot feature table with every feature the
// daemon uses (and others it only lists), three host slots, seven diverted-capable controls.
MouseState mx_master_4();

// What the host sees of a mouse on a node of its own (Bluetooth: long reports only).
NodeIdentity mouse_node();

class MouseModel : public Model {
public:
    explicit MouseModel(MouseState state = mx_master_4());

    std::vector<hidpp::Message> answer(const hidpp::Message& request) override;

    // The state; while a node serves this model, touch it only inside Simulator::locked.
    MouseState& state() noexcept { return state_; }

    // The feature index of `feature_id` in the table (0 when absent, as Root answers).
    std::uint8_t index_of(std::uint16_t feature_id) const noexcept;
    // Notification `event` of feature `feature_id` as the mouse at `device_index` sends it:
    // a long report with software id 0.
    hidpp::Message notification(std::uint8_t device_index, std::uint16_t feature_id, std::uint8_t event,
                                std::vector<std::uint8_t> params) const;

private:
    std::optional<hidpp::Message> answer_feature(std::uint16_t id, const hidpp::Message& request);

    MouseState state_;
};

}  // namespace orvel_testing
