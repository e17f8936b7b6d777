/*
 * Exercises the static feature registry: lookup by id gives a name and a list of constructors,
 * constructors_for filters that list by feature version, and each listed constructor builds its
 * type over a channel without sending anything. A last test runs two lookup scans at once to check
 * that concurrent lookups all count the same entries.
 */
#include <gtest/gtest.h>

#include <thread>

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
#include "support.h"

namespace {

namespace registry = hidpp::feature::registry;

// constructors_for gives nullopt for an unknown id and an empty list when the id is known but no
// type applies at that version. So 0x1815 yields 0 constructors at version 1 and 1 at version 2.
TEST(Registry, SelectsConstructorsByIdAndVersion) {
    struct Case {
        std::uint16_t id;
        std::uint8_t version;
        std::optional<std::size_t> constructors;
    };
    const Case cases[] = {
        {0x1815, 1, 0},             // HostsInfo needs version 2
        {0x1815, 2, 1},
        {0x1B00, 5, 0},             // known, but no type
        {0x1234, 0, std::nullopt},  // unknown
        {0x2121, 0, 1},
    };
    for (const auto& c : cases) {
        const auto found = registry::constructors_for(c.id, c.version);
        ASSERT_EQ(found.has_value(), c.constructors.has_value()) << std::hex << c.id;
        if (found) {
            EXPECT_EQ(found->size(), *c.constructors) << std::hex << c.id;
        }
    }
    // lookup finds names even for ids with no constructor, such as 0x0002.
    const auto info = registry::lookup(0x0002);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, "FeatureInfo");
    EXPECT_TRUE(info->constructors.empty());
    EXPECT_EQ(registry::lookup(0x8320)->name, "HeadsetOut");
    EXPECT_FALSE(registry::lookup(0x0009).has_value());
}

// Requires exactly one constructor under T::kId and builds with device 0xFF at index 7. The
// returned type_index must name T itself, and the object must be non-null.
template <class T>
void expect_builds(hidpp_test::Rig& rig, std::string_view name) {
    const auto entry = registry::lookup(T::kId);
    ASSERT_TRUE(entry.has_value()) << name;
    EXPECT_EQ(entry->name, name);
    ASSERT_EQ(entry->constructors.size(), 1u) << name;
    const auto built = entry->constructors[0].construct(rig.channel, 0xFF, 7);
    EXPECT_EQ(built.type, std::type_index(typeid(T))) << name;
    EXPECT_NE(built.object, nullptr) << name;
}

TEST(Registry, BuildsEachImplementedTypeUnderItsOwnKey) {
    hidpp_test::Rig rig;
    const auto before = rig.sim->received().size();
    expect_builds<hidpp::Root>(rig, "Root");
    expect_builds<hidpp::FeatureSet>(rig, "FeatureSet");
    expect_builds<hidpp::DeviceInformation>(rig, "DeviceInformation");
    expect_builds<hidpp::DeviceTypeAndName>(rig, "DeviceTypeAndName");
    expect_builds<hidpp::DeviceFriendlyName>(rig, "DeviceFriendlyName");
    expect_builds<hidpp::UnifiedBattery>(rig, "UnifiedBattery");
    expect_builds<hidpp::ChangeHost>(rig, "ChangeHost");
    expect_builds<hidpp::HostsInfo>(rig, "HostsInfo");
    expect_builds<hidpp::HapticFeedback>(rig, "HapticFeedback");
    expect_builds<hidpp::ForceSensingButton>(rig, "ForceSensingButton");
    expect_builds<hidpp::ReprogControls5>(rig, "ReprogControls5");
    expect_builds<hidpp::WirelessDeviceStatus>(rig, "WirelessDeviceStatus");
    expect_builds<hidpp::SmartShiftWheelEnhanced>(rig, "SmartShiftWheelEnhanced");
    expect_builds<hidpp::HiResWheel>(rig, "HiResWheel");
    expect_builds<hidpp::Thumbwheel>(rig, "Thumbwheel");
    expect_builds<hidpp::AdjustableDpi>(rig, "AdjustableDpi");
    EXPECT_EQ(rig.sim->received().size(), before);  // building sends nothing
}

// Each thread writes only its own element of seen, and both jthreads join at the closing brace
// before the checks. Both scans must count the same total from opposite directions.
TEST(Registry, ConcurrentFirstLookupsSeeTheWholeTable) {
    std::size_t seen[2] = {};
    {
        std::jthread a([&] {
            // The counter is 32-bit because a 16-bit one would wrap and never pass 0xFFFF.
            for (std::uint32_t id = 0; id <= 0xFFFF; ++id) seen[0] += registry::lookup(static_cast<std::uint16_t>(id)).has_value();
        });
        std::jthread b([&] {
            // id-- > 0 tests before decrementing, so the body sees 0xFFFF down to 0.
            for (std::uint32_t id = 0xFFFF + 1; id-- > 0;) seen[1] += registry::lookup(static_cast<std::uint16_t>(id)).has_value();
        });
    }
    EXPECT_EQ(seen[0], 112u);
    EXPECT_EQ(seen[1], 112u);
}

}  // namespace
