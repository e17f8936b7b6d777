// The feature handle's requests, and the feature registry.
#include "hidpp/feature.h"

#include <unordered_map>

#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/device_friendly_name.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/feature/device_type_and_name.h"
#include "hidpp/feature/feature_set.h"
#include "hidpp/feature/force_sensing_button.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/hosts_info.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/root.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"
#include "hidpp/feature/wireless_device_status.h"
#include "hidpp/protocol/v20.h"

namespace hidpp {

// Only the low four bits of `function` are passed on, so 0x13 is sent as function 3. A fresh
// software id is drawn from the channel for every call, and distinguish_by_payload is forwarded
// unchanged to v20::request.
std::expected<Message, FeatureError> Feature::call_short(std::uint8_t function, std::array<std::uint8_t, 3> params,
                                                         bool distinguish_by_payload, const Cancel& cancel) const {
    const auto request = Request::make_short(device_index_, feature_index_, function & 0x0F,
                                             channel_->next_software_id(), params);
    return v20::request(*channel_, request, distinguish_by_payload, cancel);
}

// Long calls always pass false for distinguish_by_payload, unlike call_short, which lets the
// caller choose.
std::expected<Message, FeatureError> Feature::call_long(std::uint8_t function, std::array<std::uint8_t, 16> params,
                                                        const Cancel& cancel) const {
    const auto request = Request::make_long(device_index_, feature_index_, function & 0x0F,
                                            channel_->next_software_id(), params);
    return v20::request(*channel_, request, false, cancel);
}

// Sends a request the caller has already built, so the function and software id are not derived
// here.
std::expected<Message, FeatureError> Feature::request(Channel& channel, const Request& request,
                                                      bool distinguish_by_payload, const Cancel& cancel) {
    return v20::request(channel, request, distinguish_by_payload, cancel);
}

// Any value other than High prints as "Low".
std::string_view to_string(WheelResolution resolution) noexcept {
    return resolution == WheelResolution::High ? "High" : "Low";
}

namespace feature::registry {
namespace {

// Tags the new object with typeid(T); HidppDevice::open uses that tag as the key of its feature
// map.
template <class T>
Built construct(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index) {
    return {typeid(T), std::make_shared<T>(std::move(channel), device_index, feature_index)};
}

// The constructor of each implemented type with the minimum version it needs.
template <class T>
constexpr ConstructorEntry built[] = {{&construct<T>, 0}};
// HostsInfo is built only when the device reports version 2 or higher of the feature; every other
// implemented type needs version 0.
template <>
constexpr ConstructorEntry built<HostsInfo>[] = {{&construct<HostsInfo>, 2}};

// An empty constructor span marks a feature that has a name but no implementation.
struct Row {
    std::uint16_t id;
    std::string_view name;
    std::span<const ConstructorEntry> constructors;
};

// Every feature id the library knows, ascending.
constexpr Row kRows[] = {
    {0x0000, "Root", built<Root>},
    {0x0001, "FeatureSet", built<FeatureSet>},
    {0x0002, "FeatureInfo", {}},
    {0x0003, "DeviceInformation", built<DeviceInformation>},
    {0x0004, "UnitId", {}},
    {0x0005, "DeviceTypeAndName", built<DeviceTypeAndName>},
    {0x0006, "DeviceGroups", {}},
    {0x0007, "DeviceFriendlyName", built<DeviceFriendlyName>},
    {0x0008, "KeepAlive", {}},
    {0x0020, "ConfigChange", {}},
    {0x0021, "UniqueRandomId", {}},
    {0x0030, "TargetSoftware", {}},
    {0x0080, "WirelessSignalStrength", {}},
    {0x00C0, "DfuControlLegacy", {}},
    {0x00C1, "DfuControlUnsigned", {}},
    {0x00C2, "DfuControlSigned", {}},
    {0x00C3, "DfuControlBolt", {}},
    {0x00D0, "Dfu", {}},
    {0x00D1, "DfuResumable", {}},
    {0x1000, "BatteryStatus", {}},
    {0x1001, "BatteryVoltage", {}},
    {0x1004, "UnifiedBattery", built<UnifiedBattery>},
    {0x1010, "ChargingControl", {}},
    {0x1300, "LedControl", {}},
    {0x1800, "GenericTest", {}},
    {0x1802, "DeviceReset", {}},
    {0x1805, "OobState", {}},
    {0x1806, "ConfigDeviceProps", {}},
    {0x1814, "ChangeHost", built<ChangeHost>},
    {0x1815, "HostsInfo", built<HostsInfo>},
    {0x1981, "Backlight1", {}},
    {0x1982, "Backlight2", {}},
    {0x1983, "Backlight3", {}},
    {0x1990, "Illumination", {}},
    {0x19B0, "HapticFeedback", built<HapticFeedback>},
    {0x19C0, "ForceSensingButton", built<ForceSensingButton>},
    {0x1A00, "PresenterControl", {}},
    {0x1A01, "Sensor3D", {}},
    {0x1B00, "ReprogControls", {}},
    {0x1B01, "ReprogControls2", {}},
    {0x1B02, "ReprogControls3", {}},
    {0x1B03, "ReprogControls4", {}},
    {0x1B04, "ReprogControls5", built<ReprogControls5>},
    {0x1BC0, "ReportHidUsages", {}},
    {0x1C00, "PersistentRemappableAction", {}},
    {0x1D4B, "WirelessDeviceStatus", built<WirelessDeviceStatus>},
    {0x1DF0, "RemainingPairings", {}},
    {0x1F1F, "FirmwareProperties", {}},
    {0x1F20, "AdcMeasurement", {}},
    {0x2001, "SwapLeftRightButton", {}},
    {0x2005, "ButtonSwapCancel", {}},
    {0x2006, "PointerAxesOrientation", {}},
    {0x2100, "VerticalScrolling", {}},
    {0x2110, "SmartShiftWheel", {}},
    {0x2111, "SmartShiftWheelEnhanced", built<SmartShiftWheelEnhanced>},
    {0x2120, "HighResolutionScrolling", {}},
    {0x2121, "HiResWheel", built<HiResWheel>},
    {0x2130, "RatchetWheel", {}},
    {0x2150, "Thumbwheel", built<Thumbwheel>},
    {0x2200, "MousePointer", {}},
    {0x2201, "AdjustableDpi", built<AdjustableDpi>},
    {0x2202, "ExtendedAdjustableDpi", {}},
    {0x2205, "PointerMotionScaling", {}},
    {0x2230, "SensorAngleSnapping", {}},
    {0x2240, "SurfaceTuning", {}},
    {0x2250, "XyStats", {}},
    {0x2251, "WheelStats", {}},
    {0x2400, "HybridTrackingEngine", {}},
    {0x40A0, "FnInversion", {}},
    {0x40A2, "FnInversionWithDefaultState", {}},
    {0x40A3, "FnInversionForMultiHostDevices", {}},
    {0x4100, "Encryption", {}},
    {0x4220, "LockKeyState", {}},
    {0x4301, "SolarKeyboardDashboard", {}},
    {0x4520, "KeyboardLayout", {}},
    {0x4521, "DisableKeys", {}},
    {0x4522, "DisableKeysByUsage", {}},
    {0x4530, "DualPlatform", {}},
    {0x4531, "MultiPlatform", {}},
    {0x4540, "KeyboardInternationalLayouts", {}},
    {0x4600, "Crown", {}},
    {0x6010, "TouchpadFwItems", {}},
    {0x6011, "TouchpadSwItems", {}},
    {0x6012, "TouchpadWin8FwItems", {}},
    {0x6020, "TapEnable", {}},
    {0x6021, "TapEnableExtended", {}},
    {0x6030, "CursorBallistic", {}},
    {0x6040, "TouchpadResolutionDivider", {}},
    {0x6100, "TouchpadRawXy", {}},
    {0x6110, "TouchMouseRawTouchPoints", {}},
    {0x6120, "BtTouchMouseSettings", {}},
    {0x6500, "Gestures1", {}},
    {0x6501, "Gestures2", {}},
    {0x8010, "GamingGKeys", {}},
    {0x8020, "GamingMKeys", {}},
    {0x8030, "MacroRecord", {}},
    {0x8040, "BrightnessControl", {}},
    {0x8060, "AdjustableReportRate", {}},
    {0x8061, "ExtendedAdjustableReportRate", {}},
    {0x8070, "ColorLedEffects", {}},
    {0x8071, "RgbEffects", {}},
    {0x8080, "PerKeyLighting", {}},
    {0x8081, "PerKeyLighting2", {}},
    {0x8090, "ModeStatus", {}},
    {0x8100, "OnboardProfiles", {}},
    {0x8110, "MouseButtonFilter", {}},
    {0x8111, "LatencyMonitoring", {}},
    {0x8120, "GamingAttachments", {}},
    {0x8123, "ForceFeedback", {}},
    {0x8300, "Sidetone", {}},
    {0x8310, "Equalizer", {}},
    {0x8320, "HeadsetOut", {}},
};
// Pins the row count, so adding or removing a row means updating this number as well.
static_assert(std::size(kRows) == 112);

const std::unordered_map<std::uint16_t, RegistryEntry>& registry() {
    // Built by the first caller; concurrent first callers wait for that one build.
    static const auto map = [] {
        std::unordered_map<std::uint16_t, RegistryEntry> m;
        m.reserve(std::size(kRows));
        // emplace keeps the first row for a given id, so a repeated id in kRows would be silently
        // ignored.
        for (const auto& row : kRows) m.emplace(row.id, RegistryEntry{row.id, row.name, row.constructors});
        return m;
    }();
    return map;
}

}  // namespace

// Returns a copy of the entry, or nullopt for an id missing from kRows.
std::optional<RegistryEntry> lookup(std::uint16_t id) {
    const auto& map = registry();
    if (auto it = map.find(id); it != map.end()) return it->second;
    return std::nullopt;
}

// nullopt means the id is unknown. An empty vector means the id is known but either nothing is
// implemented or the version is below every minimum. Example: HostsInfo (0x1815) at version 1
// yields an empty vector; at version 2 it yields one constructor.
std::optional<std::vector<Constructor>> constructors_for(std::uint16_t id, std::uint8_t version) {
    const auto entry = lookup(id);
    if (!entry) return std::nullopt;
    std::vector<Constructor> out;
    for (const auto& c : entry->constructors)
        if (c.min_version <= version) out.push_back(c.construct);
    return out;
}

}  // namespace feature::registry
}  // namespace hidpp
