/*
 * Answers HID++ 2.0 requests the way a mouse would, from a MouseState that tests fill in and later
 * inspect. mx_master_4() gives a populated state. answer() turns the request's feature index into
 * a feature id (0 is Root, n is features[n-1]), and answer_feature() builds a reply, an error or
 * no reply at all. Setter functions change state_, and some calls are also recorded in it, so a
 * test can check both what came back and what the device was told. notification() builds
 * device-initiated events against the same index table.
 */
#include "orvel_testing/mouse.h"

#include <algorithm>

#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/device_friendly_name.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/feature/feature_set.h"
#include "hidpp/feature/force_sensing_button.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/hosts_info.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/root.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"

namespace orvel_testing {
namespace {

using hidpp::Message;
using Params = std::array<std::uint8_t, Message::kLongParams>;

// hi and lo split a 16-bit value big-endian: 0xB042 gives 0xB0 and 0x42.
std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

// Copies the request's device index, feature index and whole function byte so the reply matches
// its request. Parameters not given are zero.
Message reply(const Message& request, Params params) {
    return Message::make_long(request.device_index(), request.feature_index(), request.function_byte(), params);
}

// Builds a HID++ 2.0 error report for the request that carries `code`.
Message error(const Message& request, std::uint8_t code) {
    return error_report(request, {ErrorReply::Protocol::Hidpp20, code});
}

// Bytes p`from`.. up to the first zero, at most `count`.
std::string text_of(const Message& m, std::size_t from, std::size_t count) {
    // For example, text_of(m, 1, 15) reads params 1 to 15 and stops early at a zero byte.
    std::string out;
    for (std::size_t i = 0; i < count && m.param(from + i) != 0; ++i) out.push_back(static_cast<char>(m.param(from + i)));
    return out;
}

}  // namespace

// Table order sets the indices: entry i answers at index i + 1, so FeatureSet is index 1 and
// DeviceInformation index 2.
MouseState mx_master_4() {
    MouseState s;
    s.features = {
        {0x0001, 0},        // FeatureSet
        {0x0003, 4},        // DeviceInformation
        {0x0005, 0},        // DeviceTypeAndName
        {0x1D4B, 0},        // WirelessDeviceStatus
        {0x0020, 0},        // ConfigChange
        {0x1004, 5},        // UnifiedBattery
        {0x1B04, 6},        // ReprogControls5
        {0x2111, 0},        // SmartShiftWheelEnhanced
        {0x2121, 1},        // HiResWheel
        {0x2150, 0},        // Thumbwheel
        {0x2201, 2},        // AdjustableDpi
        {0x1814, 1},        // ChangeHost
        {0x1815, 2},        // HostsInfo
        {0x0007, 0},        // DeviceFriendlyName
        {0x19B0, 0},        // HapticFeedback
        {0x19C0, 0},        // ForceSensingButton
        {0x0002, 0},        // FeatureInfo
        {0x0004, 0},        // UnitId
        {0x0021, 0},        // UniqueRandomId
        {0x0008, 0},        // KeepAlive
        {0x00C3, 0, 0x40},  // DfuControlBolt (hidden)
        {0x00D0, 3, 0x40},  // Dfu (hidden)
        {0x1802, 0, 0x40},  // DeviceReset
        {0x1803, 0, 0x40},  // unknown to the registry
        {0x1805, 0, 0x40},  // OobState
        {0x1806, 0, 0x40},  // ConfigDeviceProps
        {0x1807, 0, 0x40},
        {0x1817, 0, 0x40},
        {0x1830, 0, 0x40},
        {0x1891, 0, 0x40},
        {0x18A1, 0, 0x40},
        {0x1DF3, 0, 0x40},
        {0x1E00, 0, 0x40},
        {0x1E02, 0, 0x40},
        {0x1E22, 0, 0x40},
        {0x1EB0, 0, 0x40},
        {0x1F1F, 0, 0x40},  // FirmwareProperties
        {0x1F20, 0, 0x40},  // AdcMeasurement
        {0x18B1, 0, 0x40},
        {0x1F03, 0, 0x40},
        {0x2250, 1, 0x40},  // XyStats
        {0x2251, 1, 0x40},  // WheelStats
        {0x00C2, 0, 0x40},  // DfuControlSigned
        {0x2205, 0},        // PointerMotionScaling
        {0x8061, 0},        // ExtendedAdjustableReportRate
        {0x1DF0, 0},        // RemainingPairings
    };
    // Entries are looked up by entity number in DeviceInformation function 1. Any number at or
    // past the list's size is rejected.
    s.firmware = {
        {0, {'B', 'O', 'T'}, 0x58, 0x01, 0x0017, false, 0x0000},  // bootloader
        {1, {'M', 'P', 'M'}, 0x29, 0x00, 0x0012, true, 0xB042},   // application
        {5, {'B', 'L', 'E'}, 0x01, 0x02, 0x0103, false, 0x0000},  // radio
    };
    s.hosts = {{1, 1, "workstation"}, {0, 0, ""}, {1, 2, "laptop"}};
    s.force_buttons = {{false, 250, 400, 100}};
    // Only these control IDs accept ReprogControls5 function 3; any other ID gets an
    // invalid-argument error.
    for (const std::uint16_t cid : {0x0052, 0x0053, 0x0056, 0x00C3, 0x00C4, 0x00D7, 0x01A0}) s.controls.push_back({cid});
    return s;
}

NodeIdentity mouse_node() {
    return NodeIdentity{.vendor_id = 0x046D, .product_id = 0xB042, .kinds = hidpp::ReportKinds{false, true}};
}

MouseModel::MouseModel(MouseState state) : state_(std::move(state)) {}

// Linear search in which the first matching entry wins. 0 means absent, which is also Root's
// index, so callers treat 0 as not found.
std::uint8_t MouseModel::index_of(std::uint16_t feature_id) const noexcept {
    for (std::size_t i = 0; i < state_.features.size(); ++i)
        if (state_.features[i].id == feature_id) return static_cast<std::uint8_t>(i + 1);
    return 0;
}

// Extra params are cut to the long-report size and missing ones are zero. The event goes in the
// function byte's high nibble: event 1 gives 0x10. A feature not in the table gets index 0.
Message MouseModel::notification(std::uint8_t device_index, std::uint16_t feature_id, std::uint8_t event,
                                 std::vector<std::uint8_t> params) const {
    Params p{};
    std::copy_n(params.begin(), std::min(params.size(), p.size()), p.begin());
    return Message::make_long(device_index, index_of(feature_id), static_cast<std::uint8_t>(event << 4), p);
}

// The vector holds zero or one message; it is empty when the feature deliberately sends nothing
// back, as ChangeHost function 1 does.
std::vector<Message> MouseModel::answer(const Message& request) {
    const auto index = request.feature_index();
    std::optional<Message> out;
    if (index == 0)
        out = answer_feature(hidpp::Root::kId, request);
    else if (index <= state_.features.size())
        out = answer_feature(state_.features[index - 1].id, request);
    else
        out = error(request, kErrorInvalidFeatureIndex);
    if (!out) return {};
    return {*out};
}

std::optional<Message> MouseModel::answer_feature(std::uint16_t id, const Message& m) {
    auto& s = state_;
    const auto fn = m.function();
    const auto bad_function = [&] { return error(m, kErrorInvalidFunction); };
    const auto bad_argument = [&] { return error(m, kErrorInvalidArgument); };

    switch (id) {
        case hidpp::Root::kId:
            // An unknown feature id gets an all-zero reply (index 0), not an error.
            if (fn == 0) {
                const auto wanted = m.param_u16(0);
                // Asking for id 0 names Root itself, which sits at index 0.
                if (wanted == 0) return reply(m, {});
                const auto at = index_of(wanted);
                if (at == 0) return reply(m, {});
                const auto& slot = s.features[at - 1];
                return reply(m, {at, slot.flags, slot.version});
            }
            // The third byte echoes the request's param 2 back.
            if (fn == 1) return reply(m, {s.protocol.major, s.protocol.minor, m.param(2)});
            return bad_function();

        case hidpp::FeatureSet::kId:
            // feature_count lets a test report a count other than the table's real size.
            if (fn == 0) return reply(m, {s.feature_count.value_or(static_cast<std::uint8_t>(s.features.size()))});
            if (fn == 1) {
                const auto at = m.param(0);
                if (at == 0) return reply(m, {});
                // at equal to the size is valid and names the last entry.
                if (at > s.features.size()) return bad_argument();
                const auto& slot = s.features[at - 1];
                return reply(m, {hi(slot.id), lo(slot.id), slot.flags, slot.version});
            }
            return bad_function();

        case hidpp::DeviceInformation::kId:
            if (fn == 0) {
                Params p{};
                p[0] = s.entity_count;
                p[7] = hi(s.model_id);
                p[8] = lo(s.model_id);
                p[14] = s.serial_supported ? 1 : 0;
                return reply(m, p);
            }
            if (fn == 1) {
                const auto e = m.param(0);
                // Entity numbers are positions in `firmware`.
                if (e >= s.firmware.size()) return bad_argument();
                const auto& f = s.firmware[e];
                return reply(m, {f.kind, f.prefix[0], f.prefix[1], f.prefix[2], f.number, f.revision, hi(f.build),
                                 lo(f.build), static_cast<std::uint8_t>(f.active ? 1 : 0), hi(f.transport_pid),
                                 lo(f.transport_pid)});
            }
            if (fn == 2) {
                Params p{};
                // The serial is cut to 12 bytes; shorter ones are zero-padded.
                std::copy_n(s.serial.begin(), std::min<std::size_t>(s.serial.size(), 12), p.begin());
                return reply(m, p);
            }
            return bad_function();

        case hidpp::DeviceFriendlyName::kId:
            if (fn == 0)
                return reply(m, {static_cast<std::uint8_t>(s.friendly_name.size()), s.friendly_name_max,
                                 static_cast<std::uint8_t>(s.default_name.size())});
            if (fn == 3) {
                const auto at = m.param(0);
                // at may equal the current length, which appends, but must stay below the maximum.
                // With max 32 and name "abc", at 3 appends and at 4 is rejected.
                if (at > s.friendly_name.size() || at >= s.friendly_name_max) return bad_argument();
                // Takes the bytes up to the first zero, as many as still fit.
                auto piece = text_of(m, 1, 15);
                // With max 32 and at 30, a 5-byte piece keeps only 2 bytes.
                piece.resize(std::min<std::size_t>(piece.size(), s.friendly_name_max - at));
                // Everything after the written piece is dropped, not kept.
                s.friendly_name = s.friendly_name.substr(0, at) + piece;
                return reply(m, {static_cast<std::uint8_t>(piece.size())});
            }
            if (fn == 4) {
                s.friendly_name = s.default_name;
                return reply(m, {static_cast<std::uint8_t>(s.friendly_name.size())});
            }
            return bad_function();

        case hidpp::UnifiedBattery::kId:
            // The capabilities go out low byte first, unlike the big-endian fields elsewhere.
            if (fn == 0) return reply(m, {lo(s.battery_capabilities), hi(s.battery_capabilities)});
            if (fn == 1) return reply(m, {s.state_of_charge, s.battery_level, s.charging});
            return bad_function();

        case hidpp::ChangeHost::kId:
            if (fn == 0)
                return reply(m, {static_cast<std::uint8_t>(s.hosts.size()), s.current_host.value_or(0xFF)});
            if (fn == 1) {
                // The mouse leaves for the other computer: nothing comes back.
                s.host_switches.push_back(m.param(0));
                if (m.param(0) < s.hosts.size()) s.current_host = m.param(0);
                return std::nullopt;
            }
            return bad_function();

        case hidpp::HostsInfo::kId: {
            // kCurrentHost resolves through current_host and yields null when that is unset or out
            // of range.
            const auto host_at = [&](std::uint8_t h) -> HostSlot* {
                if (h == hidpp::HostsInfo::kCurrentHost) {
                    if (!s.current_host) return nullptr;
                    h = *s.current_host;
                }
                return h < s.hosts.size() ? &s.hosts[h] : nullptr;
            };
            if (fn == 0)
                return reply(m, {0x01, 0x00, static_cast<std::uint8_t>(s.hosts.size()), s.current_host.value_or(0xFF)});
            // The host is looked up before the function is checked, but an unknown function still
            // gets bad_function.
            auto* host = host_at(m.param(0));
            if (fn == 1) {
                if (!host) return bad_argument();
                // The number comes from the slot's position, so a kCurrentHost request reports the
                // real slot number.
                const auto number = static_cast<std::uint8_t>(host - s.hosts.data());
                return reply(m, {number, host->status, host->bus, 1, static_cast<std::uint8_t>(host->name.size()),
                                 s.host_name_max});
            }
            if (fn == 3) {
                if (!host) return bad_argument();
                // Echoes host and offset, then up to 14 name bytes from that offset. Bytes past
                // the name's end stay zero.
                Params p{m.param(0), m.param(1)};
                for (std::size_t i = 0; i < 14 && m.param(1) + i < host->name.size(); ++i)
                    p[2 + i] = static_cast<std::uint8_t>(host->name[m.param(1) + i]);
                return reply(m, p);
            }
            if (fn == 4) {
                // The offset may equal the name's length, which appends to it.
                if (!host || m.param(1) > host->name.size()) return bad_argument();
                host->name = host->name.substr(0, m.param(1)) + text_of(m, 2, 14);
                // Everything after the offset is replaced, then the name is cut to host_name_max.
                // For example, "laptop" at offset 3 with "top2" gives "laptop2".
                host->name.resize(std::min<std::size_t>(host->name.size(), s.host_name_max));
                return reply(m, {m.param(0), m.param(1)});
            }
            return bad_function();
        }

        case hidpp::HapticFeedback::kId:
            if (fn == 2) {
                s.haptics_enabled = m.param(0) != 0;
                s.haptic_intensity = m.param(1);
                return reply(m, {m.param(0), m.param(1)});
            }
            if (fn == 4) {
                s.waveforms_played.push_back(m.param(0));
                return reply(m, {m.param(0)});
            }
            return bad_function();

        case hidpp::ForceSensingButton::kId: {
            const auto b = m.param(0);
            // The function is checked before the button index.
            if (fn != 1 && fn != 3) return bad_function();
            if (b >= s.force_buttons.size()) return bad_argument();
            auto& button = s.force_buttons[b];
            // Function 3 stores the value without checking it against the minimum or maximum; both
            // functions then reply with the same layout.
            if (fn == 3) button.value = m.param_u16(1);
            return reply(m, {b, static_cast<std::uint8_t>(button.flag ? 1 : 0), hi(button.value), lo(button.value),
                             hi(button.maximum), lo(button.maximum), hi(button.minimum), lo(button.minimum)});
        }

        case hidpp::ReprogControls5::kId: {
            if (fn != 3) return bad_function();
            // The control is matched on the ID in the first two parameter bytes.
            auto it = std::find_if(s.controls.begin(), s.controls.end(),
                                   [&](const ControlReporting& c) { return c.cid == m.param_u16(0); });
            if (it == s.controls.end()) return bad_argument();
            // Settings the request leaves out keep their stored values; remap changes only when
            // given.
            const auto r = hidpp::CidReporting::decode(m);
            it->divert = r.divert.value_or(it->divert);
            it->persist = r.persist.value_or(it->persist);
            it->raw_xy = r.raw_xy.value_or(it->raw_xy);
            it->force_raw_xy = r.force_raw_xy.value_or(it->force_raw_xy);
            it->analytics_key_events = r.analytics_key_events.value_or(it->analytics_key_events);
            it->raw_wheel = r.raw_wheel.value_or(it->raw_wheel);
            if (r.remap) it->remap = *r.remap;
            Params echo{};
            // Echoes the first 16 request params.
            std::copy_n(m.params().begin(), std::min<std::size_t>(m.params().size(), 16), echo.begin());
            return reply(m, echo);
        }

        case hidpp::SmartShiftWheelEnhanced::kId:
            if (fn == 1) return reply(m, {s.smartshift_mode, s.auto_disengage, s.torque});
            if (fn == 2) {
                // 0 keeps the mode, 0xFF the threshold, 0 the torque.
                if (m.param(0) > 2) return bad_argument();
                if (m.param(0) != 0) s.smartshift_mode = m.param(0);
                if (m.param(1) != 0xFF) s.auto_disengage = m.param(1);
                if (m.param(2) != 0) s.torque = m.param(2);
                return reply(m, {s.smartshift_mode, s.auto_disengage, s.torque});
            }
            return bad_function();

        case hidpp::HiResWheel::kId: {
            // Bits are divert 1, high_resolution 2, invert 4; high resolution with invert gives 6.
            const auto mode_byte = [&] {
                return static_cast<std::uint8_t>((s.wheel_mode.divert ? 1 : 0) | (s.wheel_mode.high_resolution ? 2 : 0) |
                                                 (s.wheel_mode.invert ? 4 : 0));
            };
            if (fn == 0) return reply(m, {s.wheel_multiplier, 0x0C});
            if (fn == 1) return reply(m, {mode_byte()});
            if (fn == 2) {
                // Bits above the third are ignored.
                s.wheel_mode = {(m.param(0) & 1) != 0, (m.param(0) & 2) != 0, (m.param(0) & 4) != 0};
                return reply(m, {mode_byte()});
            }
            return bad_function();
        }

        case hidpp::Thumbwheel::kId:
            if (fn == 0)
                return reply(m, {hi(s.thumbwheel_native_resolution), lo(s.thumbwheel_native_resolution),
                                 hi(s.thumbwheel_diverted_resolution), lo(s.thumbwheel_diverted_resolution), 0x00,
                                 0x0F, 0x00, 0x0A});
            if (fn == 1)
                return reply(m, {static_cast<std::uint8_t>(s.thumbwheel_divert), static_cast<std::uint8_t>(s.thumbwheel_invert)});
            if (fn == 2) {
                s.thumbwheel_divert = m.param(0) != 0;
                s.thumbwheel_invert = m.param(1) != 0;
                return reply(m, {m.param(0), m.param(1)});
            }
            return bad_function();

        case hidpp::AdjustableDpi::kId:
            // Replies with 1 in the first byte.
            if (fn == 0) return reply(m, {1});
            if (fn == 2) return reply(m, {m.param(0), hi(s.dpi), lo(s.dpi)});
            if (fn == 3) {
                // Only sensor 0 can be set, and the DPI is stored without a range check.
                if (m.param(0) != 0) return bad_argument();
                s.dpi = m.param_u16(1);
                return reply(m, {0, hi(s.dpi), lo(s.dpi)});
            }
            return bad_function();

        default:
            // A feature the stand-in only lists.
            return bad_function();
    }
}

}  // namespace orvel_testing
