// Every notification decoder on crafted reports, and the text forms logs show.
#include <gtest/gtest.h>

#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"
#include "hidpp/feature/wireless_device_status.h"

namespace {

using hidpp::Message;

// Builds a long notification for device 0xFF at feature index 0x05, putting the event number in
// the high nibble of the function byte and leaving software id 0 in the low nibble. For example,
// number 2 gives function byte 0x20. Only numbers 0 to 15 fit in the nibble.
Message event(std::uint8_t number, std::array<std::uint8_t, 16> params) {
    return Message::make_long(0xFF, 0x05, static_cast<std::uint8_t>(number << 4), params);
}

// Param 0 (55) is copied into the status unchecked. The cases show the level byte is accepted as
// 1, 4 or 8 but refused as 0, 3, 16 or 255. Charging is accepted up to 7 and refused at 8.
TEST(UnifiedBatteryDecoder, AcceptsOneLevelBitAndChargingUpToSeven) {
    struct Case {
        std::uint8_t level, charging;
        bool accepted;
    };
    const Case cases[] = {{0, 0, false}, {3, 0, false}, {16, 0, false}, {255, 0, false},
                          {8, 7, true},  {8, 8, false}, {1, 0, true},   {4, 2, true}};
    // ASSERT stops at the first case whose acceptance differs, so the value check below never runs
    // on a wrongly refused report.
    for (const auto& c : cases) {
        const auto status = hidpp::UnifiedBattery::decode(event(0, {55, c.level, c.charging}));
        ASSERT_EQ(status.has_value(), c.accepted) << int(c.level) << "/" << int(c.charging);
        if (status) {
            EXPECT_EQ(*status, (hidpp::UnifiedBatteryStatus{55, c.level, c.charging}));
        }
    }
    // The same params under event number 1 are refused: only event 0 is decoded.
    EXPECT_FALSE(hidpp::UnifiedBattery::decode(event(1, {55, 8, 0})).has_value());
}

// Params 1, 0, 1 map to named status, request and reason values. Bytes with no name survive
// decoding and print as Other(n), as the 2 and 9 below show.
TEST(WirelessDeviceStatusDecoder, KeepsUnnamedValuesForTheTextForm) {
    const auto back = hidpp::WirelessDeviceStatus::decode(event(0, {1, 0, 1}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, hidpp::WirelessStatus::Reconnection);
    EXPECT_EQ(back->request, hidpp::WirelessRequest::NoRequest);
    EXPECT_EQ(back->reason, hidpp::WirelessReason::PowerSwitchActivated);
    EXPECT_EQ(hidpp::to_string(*back),
              "WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest, reason: PowerSwitchActivated }");
    EXPECT_EQ(hidpp::to_string(*hidpp::WirelessDeviceStatus::decode(event(0, {2, 1, 9}))),
              "WirelessDeviceStatusBroadcast { status: Other(2), request: SoftwareReconfigurationNeeded, reason: Other(9) }");
    EXPECT_FALSE(hidpp::WirelessDeviceStatus::decode(event(1, {1, 0, 1})).has_value());
}

// Params 0 to 1 (0xFF 0xFE) read as the signed big-endian rotation -2, and params 2 to 3 as
// 0x0102. Param 4 is copied as it is. In param 5, bit 0x02 sets the first flag, bits 0x04 and 0x08
// set the other two, and bit 0x01 sets none.
TEST(ThumbwheelDecoder, ReadsRotationStatusAndTouchFlags) {
    struct Case {
        std::uint8_t p4, p5;
        hidpp::ThumbwheelEvent expected;
    };
    const Case cases[] = {
        {9, 0x02, {-2, 0x0102, 9, true, false, false}},
        {1, 0x01, {-2, 0x0102, 1, false, false, false}},
        {2, 0x0C, {-2, 0x0102, 2, false, true, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hidpp::Thumbwheel::decode(event(0, {0xFF, 0xFE, 0x01, 0x02, c.p4, c.p5})), c.expected)
            << int(c.p4) << "/" << int(c.p5);
    EXPECT_FALSE(hidpp::Thumbwheel::decode(event(1, {})).has_value());
}

// For event 0, the high nibble of param 0 picks the resolution (0x13 gives High, 0x02 gives Low)
// and the low nibble gives the periods. Params 1 to 2 are a signed big-endian delta: 0xFFFE is -2
// and 0x0078 is 120.
TEST(HiResWheelDecoder, ReadsMovementAndRatchetEvents) {
    using E = hidpp::HiResWheelEvent;
    EXPECT_EQ(hidpp::HiResWheel::decode(event(0, {0x13, 0xFF, 0xFE})),
              (E{E::WheelMovement{hidpp::WheelResolution::High, 3, -2}}));
    EXPECT_EQ(hidpp::HiResWheel::decode(event(0, {0x02, 0x00, 0x78})),
              (E{E::WheelMovement{hidpp::WheelResolution::Low, 2, 120}}));
    EXPECT_EQ(hidpp::HiResWheel::decode(event(1, {0x01})), (E{E::RatchetSwitch{true}}));
    EXPECT_FALSE(hidpp::HiResWheel::decode(event(2, {})).has_value());
}

// Event 0 reads 16-bit big-endian control ids, so 0x00 0x52 becomes 0x52. Ids past the given bytes
// read as zero.
TEST(ReprogControlsDecoder, ReadsTheFourEventsItKnows) {
    using E = hidpp::ReprogControlsEvent;
    EXPECT_EQ(hidpp::ReprogControls5::decode(event(0, {0x00, 0x52, 0x00, 0xC3})),
              (E{E::DivertedButtons{{0x52, 0xC3, 0, 0}}}));
    // A short report carries only the first id and the high byte of the second.
    EXPECT_EQ(hidpp::ReprogControls5::decode(Message::make_short(0xFF, 0x05, 0x00, {0x00, 0x52, 0x01})),
              (E{E::DivertedButtons{{0x52, 0x0100, 0, 0}}}));
    // Event 1 holds two signed big-endian words: 0xFFF6 is -10 and 0x0014 is 20.
    EXPECT_EQ(hidpp::ReprogControls5::decode(event(1, {0xFF, 0xF6, 0x00, 0x14})), (E{E::DivertedRawMouseXy{-10, 20}}));
    // Event 2 holds five slots of a 16-bit id followed by one event byte. Slots past the given
    // bytes come out as {0, 0}.
    EXPECT_EQ(hidpp::ReprogControls5::decode(event(2, {0x00, 0x52, 0x01, 0x00, 0xC3, 0x02})),
              (E{E::AnalyticsKeyEvents{{{{0x52, 1}, {0xC3, 2}, {0, 0}, {0, 0}, {0, 0}}}}}));
    // Event 4 reuses the wheel layout: 0x11 gives High with 1 period, then delta 0x0005.
    EXPECT_EQ(hidpp::ReprogControls5::decode(event(4, {0x11, 0x00, 0x05})),
              (E{E::DivertedRawWheel{hidpp::WheelResolution::High, 1, 5}}));
    // Every number except 0, 1, 2 and 4 is refused, including 3, which sits between known events.
    for (std::uint8_t number : {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        EXPECT_FALSE(hidpp::ReprogControls5::decode(event(number, {})).has_value()) << int(number);
}

// Control ids print in decimal (0x52 is 82, 0xC3 is 195). All five analytics slots always print,
// with the unset ones zero-filled by the aggregate.
TEST(ReprogControlsEvent, HasTheStructuralTextForm) {
    using E = hidpp::ReprogControlsEvent;
    EXPECT_EQ(hidpp::to_string(E{E::DivertedButtons{{0x52, 0xC3, 0, 0}}}),
              "DivertedButtons([ControlId(82), ControlId(195), ControlId(0), ControlId(0)])");
    EXPECT_EQ(hidpp::to_string(E{E::DivertedRawMouseXy{-10, 20}}), "DivertedRawMouseXy { dx: -10, dy: 20 }");
    EXPECT_EQ(hidpp::to_string(E{E::DivertedRawWheel{hidpp::WheelResolution::Low, 3, -2}}),
              "DivertedRawWheel { resolution: Low, periods: U4(3), delta_vertical: -2 }");
    EXPECT_EQ(hidpp::to_string(E{E::AnalyticsKeyEvents{{{{0x52, 1}}}}}),
              "AnalyticsKeyEvents([AnalyticsKeyEvent { cid: ControlId(82), event: 1 }, "
              "AnalyticsKeyEvent { cid: ControlId(0), event: 0 }, AnalyticsKeyEvent { cid: ControlId(0), event: 0 }, "
              "AnalyticsKeyEvent { cid: ControlId(0), event: 0 }, AnalyticsKeyEvent { cid: ControlId(0), event: 0 }])");
}

}  // namespace
