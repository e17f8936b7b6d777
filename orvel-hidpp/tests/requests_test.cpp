// Every feature request against the MX Master 4 stand-in: the bytes on the wire, the decoded
// reply, the rules that make a reply unsupported, and the multi-request name operations.
#include <gtest/gtest.h>

#include "hidpp/feature/adjustable_dpi.h"
#include "hidpp/feature/change_host.h"
#include "hidpp/feature/device_friendly_name.h"
#include "hidpp/feature/device_information.h"
#include "hidpp/feature/force_sensing_button.h"
#include "hidpp/feature/haptic_feedback.h"
#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/hosts_info.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/root.h"
#include "hidpp/feature/smartshift_enhanced.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"
#include "../src/channel/pending.h"
#include "support.h"

namespace {

using namespace hidpp_test;
using Bytes = std::vector<std::uint8_t>;
using hidpp::FeatureError;
using hidpp::Message;
using orvel_testing::Fault;
using orvel_testing::Match;

// The parameters of a request as sent, up to the last non-zero byte (at least `min` bytes).
Bytes sent_params(const Message& m, std::size_t min = 3) {
    // Copies all the parameter bytes, then drops trailing zeros while more than `min` remain. For
    // example, a host-name read sending {2, 14, 0, …, 0} becomes {2, 14, 0}, and a last name piece
    // {15, 'p', 'q', 'r', 's', 't', 0, …} becomes six bytes. A zero that is really part of the
    // data is also dropped when it comes last.
    Bytes out(m.params().begin(), m.params().end());
    while (out.size() > min && out.back() == 0) out.pop_back();
    return out;
}

// A request reduced to what the tests check. The defaulted equality lets one EXPECT_EQ compare the
// index, the function and the trimmed parameters together.
struct Sent {
    std::uint8_t feature_index;
    std::uint8_t function;
    Bytes params;
    bool operator==(const Sent&) const = default;
};

Sent sent(const Message& m) { return {m.feature_index(), m.function(), sent_params(m)}; }

// googletest finds this through argument-dependent lookup in the same namespace, so a failed
// comparison of Sent values prints the parameters in hex instead of raw bytes.
void PrintTo(const Sent& s, std::ostream* out) {
    *out << "index " << int(s.feature_index) << " function " << int(s.function) << " params [";
    for (auto b : s.params) *out << ' ' << std::hex << int(b);
    *out << " ]";
}

// Each test starts from the default MX Master 4 state through SetUp. A test that needs other state
// calls open again, which replaces both the rig and the device opened over it.
class Requests : public ::testing::Test {
protected:
    void open(orvel_testing::MouseState state = orvel_testing::mx_master_4()) {
        rig = std::make_unique<MouseRig>(std::move(state));
        device = std::make_unique<hidpp::HidppDevice>(rig->open());
    }
    void SetUp() override { open(); }
    template <class T>
    T& get() {
        return *device->feature<T>();
    }
    // The feature index the simulated mouse gave to that feature id, to compare against the index
    // a request was sent on.
    std::uint8_t index(std::uint16_t id) const { return rig->mouse->index_of(id); }
    Sent last() const { return sent(rig->last_request()); }
    // Together with sent_count: take the count before an operation, then since(count) gives
    // exactly the requests that operation sent, in order.
    std::vector<Sent> since(std::size_t count) const {
        const auto all = rig->sim->requests();
        std::vector<Sent> out;
        for (std::size_t i = count; i < all.size(); ++i) out.push_back(sent(all[i]));
        return out;
    }
    std::size_t sent_count() const { return rig->sim->requests().size(); }

    std::unique_ptr<MouseRig> rig;
    std::unique_ptr<hidpp::HidppDevice> device;
};

TEST_F(Requests, RootAndFeatureSet) {
    // Root lookups go to index 0, function 0, with the feature id in big-endian order: 0x2121 is
    // sent as 0x21, 0x21.
    EXPECT_EQ(get<hidpp::Root>().get_feature(0x2121).value().index, index(0x2121));
    EXPECT_EQ(last(), (Sent{0, 0, {0x21, 0x21, 0x00}}));
    // An absent feature reads as index 0, the Root's own index, rather than as an error.
    EXPECT_EQ(get<hidpp::Root>().get_feature(0x4540).value().index, 0);  // absent
    EXPECT_EQ(get<hidpp::FeatureSet>().count().value(), 46);
    // The FeatureSet is at index 1; function 1 takes the table position (11 here) as its first
    // parameter.
    EXPECT_EQ(get<hidpp::FeatureSet>().get_feature(11).value(), (hidpp::FeatureTableEntry{0x2201, 0, 2}));
    EXPECT_EQ(last(), (Sent{1, 1, {11, 0, 0}}));
}

TEST_F(Requests, DeviceInformation) {
    auto& info = get<hidpp::DeviceInformation>();
    const auto at = index(hidpp::DeviceInformation::kId);
    EXPECT_EQ(info.device_info().value(), (hidpp::DeviceInfo{3, 0xB042, true}));
    EXPECT_EQ(last(), (Sent{at, 0, {0, 0, 0}}));
    EXPECT_EQ(info.firmware_info(1).value(),
              (hidpp::FirmwareInfo{1, "MPM", 29, 0, 12, true, 0xB042, {}}));
    EXPECT_EQ(last(), (Sent{at, 1, {1, 0, 0}}));
    const auto serial = info.serial_number().value();
    EXPECT_EQ(std::string(serial.begin(), serial.end()), "2447LZ0ABC12");
    EXPECT_EQ(last(), (Sent{at, 2, {0, 0, 0}}));

    // With the reply cut short, device_info still succeeds: the missing bytes decode as zero
    // fields.
    rig->sim->add_fault({.match = {.feature_index = at, .function = 0}, .short_reply = true});
    EXPECT_EQ(info.device_info().value(), hidpp::DeviceInfo{});  // a short reply reads as zeros
}

// Each case reopens the device with one firmware entity and reads entry 0. The number fields are
// read as decimal digits, one per nibble: build 0x1234 reads as 1234. A nibble above 9, as in 10,
// 0x1A or 0x004F, makes the reply unsupported. So does a prefix that is not valid UTF-8. A
// trailing space in the prefix is accepted.
TEST_F(Requests, FirmwareDigitsAndPrefixMustBeValid) {
    struct Case {
        const char* name;
        orvel_testing::FirmwareEntity entity;
        std::optional<std::uint16_t> build;  // none: unsupported
    };
    const Case cases[] = {
        {"build 1234", {3, {'A', 'B', ' '}, 0x12, 0x05, 0x1234, true, 0}, 1234},
        {"kind above 9", {10, {'A', 'B', 'C'}, 0x12, 0x05, 0x0042, true, 0}, std::nullopt},
        {"number 0x1A", {1, {'A', 'B', 'C'}, 0x1A, 0x05, 0x0042, true, 0}, std::nullopt},
        {"build digit 0xF", {1, {'A', 'B', 'C'}, 0x12, 0x05, 0x004F, true, 0}, std::nullopt},
        {"prefix not UTF-8", {1, {'A', 0xC3, 'C'}, 0x12, 0x05, 0x0042, true, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto state = orvel_testing::mx_master_4();
        state.firmware = {c.entity};
        open(state);
        const auto info = get<hidpp::DeviceInformation>().firmware_info(0);
        // ASSERT, so the else branch only runs when neither side has a value and error() is
        // defined.
        ASSERT_EQ(info.has_value(), c.build.has_value()) << c.name;
        if (info) {
            EXPECT_EQ(info->build, *c.build) << c.name;
        } else {
            EXPECT_EQ(info.error(), FeatureError::unsupported_response()) << c.name;
        }
    }
}

// set_name first reads the lengths again (function 0). It then writes function 3 pieces as
// {offset, up to 15 bytes}. The source advances 15 bytes per piece, but each offset comes from the
// device's reply. For example, 20 letters go as offset 0 with 'a'…'o', then offset 15 with
// 'p'…'t'. An empty name sends only the lengths read.
TEST_F(Requests, FriendlyNameWritesFifteenBytePiecesAdvancingByTheReply) {
    auto& name = get<hidpp::DeviceFriendlyName>();
    const auto at = index(hidpp::DeviceFriendlyName::kId);
    EXPECT_EQ(name.name_lengths().value(), (hidpp::FriendlyNameLengths{11, 32, 11}));
    EXPECT_EQ(last(), (Sent{at, 0, {0, 0, 0}}));

    struct Case {
        std::string name;
        std::vector<Bytes> pieces;  // the write requests' parameters
        std::string stored{};       // the name the device then has, when not `name`
    };
    const std::vector<Case> cases = {
        {"abcdefghijklmnopqrst",
         {{0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o'}, {15, 'p', 'q', 'r', 's', 't'}}},
        {"exactly fifteen", {{0, 'e', 'x', 'a', 'c', 't', 'l', 'y', ' ', 'f', 'i', 'f', 't', 'e', 'e', 'n'}}},
        {"", {}},
        // The stand-in takes a piece only up to a zero byte and says so: the next piece goes
        // where the device's count puts it, not 15 bytes on.
        {std::string("ab\0cdefghijklmnopqr", 19),
         {{0, 'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'}, {2, 'o', 'p', 'q', 'r'}},
         "abopqr"},
    };
    for (const auto& c : cases) {
        const auto before = sent_count();
        ASSERT_TRUE(name.set_name(orvel_testing::Report(c.name.begin(), c.name.end())).has_value()) << c.name;
        std::vector<Sent> expected = {{at, 0, {0, 0, 0}}};  // the lengths, read again
        for (const auto& piece : c.pieces) expected.push_back({at, 3, piece});
        EXPECT_EQ(since(before), expected) << c.name;
        // The stored name is not checked for the empty case.
        if (!c.name.empty()) {
            EXPECT_EQ(rig->state([](auto& s) { return s.friendly_name; }), c.stored.empty() ? c.name : c.stored);
        }
    }
    // Cut to the maximum: 40 bytes become 32.
    const std::string long_name(40, 'x');
    // The 32 is the maximum from name_lengths, so 40 bytes are cut to 32 before any write.
    ASSERT_TRUE(name.set_name(orvel_testing::Report(long_name.begin(), long_name.end())).has_value());
    EXPECT_EQ(rig->state([](auto& s) { return s.friendly_name; }), std::string(32, 'x'));

    // Function 4 with no parameters brings back the default name.
    ASSERT_TRUE(name.reset_name().has_value());
    EXPECT_EQ(last(), (Sent{at, 4, {0, 0, 0}}));
    EXPECT_EQ(rig->state([](auto& s) { return s.friendly_name; }), "MX Master 4");
}

TEST_F(Requests, UnifiedBattery) {
    auto& battery = get<hidpp::UnifiedBattery>();
    const auto at = index(hidpp::UnifiedBattery::kId);
    EXPECT_EQ(battery.capabilities().value(), (hidpp::BatteryCapabilities{0x0F, true, true}));
    EXPECT_EQ(last(), (Sent{at, 0, {0, 0, 0}}));
    EXPECT_EQ(battery.status().value(), (hidpp::UnifiedBatteryStatus{85, 4, 0}));
    EXPECT_EQ(last(), (Sent{at, 1, {0, 0, 0}}));

    // The comma operator here, and in the loops below, lets one lambda make the assignments and
    // still return a value through state().
    rig->state([](auto& s) { return s.battery_capabilities = 0x0201; });
    EXPECT_EQ(battery.capabilities().value(), (hidpp::BatteryCapabilities{0x01, false, true}));
    // Each level/charging pair is one the decoder rejects, so status() yields unsupported_response
    // instead of a value.
    for (auto [level, charging] : {std::pair<std::uint8_t, std::uint8_t>{3, 0}, {4, 8}, {0, 0}}) {
        rig->state([&](auto& s) { return s.battery_level = level, s.charging = charging; });
        EXPECT_EQ(battery.status().error(), FeatureError::unsupported_response()) << int(level) << "/" << int(charging);
    }
}

TEST_F(Requests, ChangeHostIsSentWithoutWaiting) {
    const auto at = index(hidpp::ChangeHost::kId);
    ASSERT_TRUE(get<hidpp::ChangeHost>().set_current_host(2).has_value());
    ASSERT_TRUE(rig->sim->wait_received(rig->sim->received().size(), 5s));
    ASSERT_TRUE(eventually([&] { return rig->state([](auto& s) { return s.host_switches.size(); }) == 1; }));
    const auto request = rig->last_request();
    EXPECT_EQ(sent(request), (Sent{at, 1, {2, 0, 0}}));
    EXPECT_TRUE(request.is_short() == false);  // the Bluetooth node takes long reports only
    EXPECT_NE(request.software_id(), 0);
    // An empty in-flight list shows the request was not parked waiting for an answer.
    EXPECT_TRUE(rig->channel->pending().lock()->inflight().empty());
}

TEST_F(Requests, HostsInfo) {
    auto& hosts = get<hidpp::HostsInfo>();
    const auto at = index(hidpp::HostsInfo::kId);
    EXPECT_EQ(hosts.feature_info().value(), (hidpp::HostsFeatureInfo{1, 0, 3, 0}));
    EXPECT_EQ(last(), (Sent{at, 0, {0, 0, 0}}));
    EXPECT_EQ(hosts.host_info(hidpp::HostsInfo::kCurrentHost).value(), (hidpp::HostInfo{0, 1, 1, 1, 11, 32}));
    // kCurrentHost goes on the wire as 0xFF in the host parameter.
    EXPECT_EQ(last(), (Sent{at, 1, {0xFF, 0, 0}}));
    EXPECT_EQ(hosts.host_info(1).value(), (hidpp::HostInfo{1, 0, 0, 1, 0, 32}));

    // With no current host, feature_info decodes that field as nullopt rather than as a number.
    rig->state([](auto& s) { return s.current_host = std::nullopt; });
    EXPECT_EQ(hosts.feature_info().value().current_host, std::nullopt);
    for (auto [status, bus] : {std::pair<std::uint8_t, std::uint8_t>{2, 1}, {1, 6}}) {
        rig->state([&](auto& s) { return s.hosts[0].status = status, s.hosts[0].bus = bus; });
        EXPECT_EQ(hosts.host_info(0).error(), FeatureError::unsupported_response()) << int(status) << "/" << int(bus);
    }
}

// Names are read with function 3 {host, offset} in 14-byte pieces. 20 bytes take offsets 0 and 14,
// and a length of 0 sends nothing (the count only rose by the two earlier reads). Invalid UTF-8 is
// replaced with U+FFFD (EF BF BD) after cutting to the requested length.
TEST_F(Requests, HostNamesAreReadAndWrittenInFourteenBytePieces) {
    auto& hosts = get<hidpp::HostsInfo>();
    const auto at = index(hidpp::HostsInfo::kId);
    rig->state([](auto& s) { return s.hosts[2].name = "abcdefghijklmnopqrst"; });
    auto before = sent_count();
    EXPECT_EQ(hosts.host_name(2, 20).value(), "abcdefghijklmnopqrst");
    EXPECT_EQ(since(before), (std::vector<Sent>{{at, 3, {2, 0, 0}}, {at, 3, {2, 14, 0}}}));
    EXPECT_EQ(hosts.host_name(2, 0).value(), "");
    EXPECT_EQ(sent_count(), before + 2);
    struct Lossy {
        std::string stored;
        std::uint8_t length;
        std::string read;
    };
    const Lossy lossy[] = {
        {"a\xFF" "b", 3, "a\xEF\xBF\xBD" "b"},
        // A euro sign cut after two of its three bytes is one invalid sequence.
        {"\xE2\x82\xAC" "x", 2, "\xEF\xBF\xBD"},
        {"\xE2\x82" "x", 3, "\xEF\xBF\xBD" "x"},
    };
    for (const auto& c : lossy) {
        rig->state([&](auto& s) { return s.hosts[2].name = c.stored; });
        EXPECT_EQ(hosts.host_name(2, c.length).value(), c.read) << c.stored;
    }

    struct Case {
        std::string name;
        std::uint8_t max;
        std::vector<std::uint8_t> offsets;
        std::size_t last_piece;
        std::string stored;
    };
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const std::string accents = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 8 x 2 bytes
    const std::vector<Case> cases = {
        {forty, 32, {0, 14, 28}, 4, forty.substr(0, 32)},
        {std::string(300, 'h'), 255, {}, 3, std::string(255, 'h')},
        {accents, 15, {0}, 14, accents.substr(0, 14)},  // 15 would split the eighth character
        {"", 32, {}, 0, "laptop"},
    };
    // Taken by value so the long case can have its offsets filled in.
    for (auto c : cases) {
        // 255 bytes in 14-byte pieces need 19 writes, at offsets 0, 14, …, 252. The last piece
        // carries 255 − 252 = 3 bytes, and 14 × 18 still fits in a byte.
        if (c.offsets.empty() && !c.name.empty())
            for (int k = 0; k < 19; ++k) c.offsets.push_back(static_cast<std::uint8_t>(14 * k));
        // Resets the stored name and raises the limit each time, so the stored check reflects only
        // this case. An empty name writes nothing and leaves "laptop".
        rig->state([&](auto& s) { return s.host_name_max = 255, s.hosts[2].name = "laptop"; });
        before = sent_count();
        ASSERT_TRUE(hosts.set_host_name(2, c.max, c.name).has_value());
        const auto writes = since(before);
        ASSERT_EQ(writes.size(), c.offsets.size());
        for (std::size_t k = 0; k < writes.size(); ++k) {
            EXPECT_EQ(writes[k].function, 4);
            EXPECT_EQ(writes[k].params.at(0), 2);
            EXPECT_EQ(writes[k].params.at(1), c.offsets[k]);
        }
        if (c.last_piece) {
            // Two header bytes (host and offset) plus the piece. This relies on sent_params
            // dropping only zeros, since the name bytes here are non-zero.
            EXPECT_EQ(writes.back().params.size(), 2 + c.last_piece);
        }
        EXPECT_EQ(rig->state([](auto& s) { return s.hosts[2].name; }), c.stored);
    }
}

TEST_F(Requests, HapticsForceAndDpi) {
    const auto haptic = index(hidpp::HapticFeedback::kId);
    ASSERT_TRUE(get<hidpp::HapticFeedback>().set_intensity(true, 60).has_value());
    // 60 is 0x3C; the enable flag is the first byte.
    EXPECT_EQ(last(), (Sent{haptic, 2, {0x01, 0x3C, 0}}));
    ASSERT_TRUE(get<hidpp::HapticFeedback>().set_intensity(false, 0).has_value());
    EXPECT_EQ(last(), (Sent{haptic, 2, {0, 0, 0}}));
    ASSERT_TRUE(get<hidpp::HapticFeedback>().play(4).has_value());
    EXPECT_EQ(last(), (Sent{haptic, 4, {4, 0, 0}}));
    EXPECT_EQ(rig->state([](auto& s) { return s.waveforms_played; }), std::vector<std::uint8_t>{4});

    auto& force = get<hidpp::ForceSensingButton>();
    const auto force_at = index(hidpp::ForceSensingButton::kId);
    EXPECT_EQ(force.button_config(0).value(), (hidpp::ButtonConfig{false, 250, 400, 100}));
    EXPECT_EQ(last(), (Sent{force_at, 1, {0, 0, 0}}));
    ASSERT_TRUE(force.set_force(0, 330).has_value());
    // 330 = 0x014A, sent big-endian after the button index 0.
    EXPECT_EQ(last(), (Sent{force_at, 3, {0, 0x01, 0x4A}}));
    EXPECT_EQ(rig->state([](auto& s) { return s.force_buttons[0].value; }), 330);
    rig->sim->add_fault({.match = {.feature_index = force_at, .function = 1}, .short_reply = true});
    EXPECT_EQ(force.button_config(0).value(), (hidpp::ButtonConfig{false, 0x0100, 0, 0}));  // p2 = 1 (330 >> 8)

    ASSERT_TRUE(get<hidpp::AdjustableDpi>().set_sensor_dpi(0, 1600).has_value());
    // 1600 = 0x0640, big-endian after sensor 0.
    EXPECT_EQ(last(), (Sent{index(hidpp::AdjustableDpi::kId), 3, {0x00, 0x06, 0x40}}));
    EXPECT_EQ(rig->state([](auto& s) { return s.dpi; }), 1600);
}

// set_reporting sends function 3 with the cid big-endian, then one flag byte. Its result is the
// decoded reply, which here matches what was asked.
TEST_F(Requests, ReprogControlsSetReportingEncodesGivenFlags) {
    auto& controls = get<hidpp::ReprogControls5>();
    const auto at = index(hidpp::ReprogControls5::kId);
    const auto answer = controls.set_reporting({.cid = 0x00C3, .divert = true, .raw_xy = false});
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(last(), (Sent{at, 3, {0x00, 0xC3, 0x23}}));
    EXPECT_EQ(*answer, (hidpp::CidReporting{.cid = 0x00C3, .divert = true, .raw_xy = false}));
    EXPECT_TRUE(rig->state([](auto& s) { return s.controls[3].divert; }));

    // All fields are set. encode fills 16 bytes: the cid 0x01A0 as 0x01, 0xA0, and the last field
    // 0x0052 as 0x00, 0x52. The remaining bytes are zero.
    const hidpp::CidReporting every{0x01A0, true, false, true, false, true, false, 0x0052};
    EXPECT_EQ(every.encode(),
              (std::array<std::uint8_t, 16>{0x01, 0xA0, 0xBB, 0x00, 0x52, 0x0B}));
    EXPECT_EQ(controls.set_reporting(every).value(), every);
    EXPECT_EQ(controls.set_reporting({.cid = 0x0999}).error(), FeatureError::feature(orvel_testing::kErrorInvalidArgument));
}

TEST_F(Requests, SmartShiftWheelAndThumbwheel) {
    auto& smartshift = get<hidpp::SmartShiftWheelEnhanced>();
    const auto shift_at = index(hidpp::SmartShiftWheelEnhanced::kId);
    EXPECT_EQ(smartshift.mode().value(), (hidpp::SmartShiftMode{2, 10, 50}));
    EXPECT_EQ(last(), (Sent{shift_at, 1, {0, 0, 0}}));
    ASSERT_TRUE(smartshift.set_mode(2, std::nullopt, 50).has_value());
    // A missing auto-disengage value is sent as 0xFF; 50 = 0x32.
    EXPECT_EQ(last(), (Sent{shift_at, 2, {0x02, 0xFF, 0x32}}));
    ASSERT_TRUE(smartshift.set_mode(1, 20, std::nullopt).has_value());
    EXPECT_EQ(last(), (Sent{shift_at, 2, {0x01, 20, 0}}));
    EXPECT_EQ(rig->state([](auto& s) { return s.smartshift_mode; }), 1);
    EXPECT_EQ(rig->state([](auto& s) { return s.auto_disengage; }), 20);
    // With the device in mode 0 or 3, reading the mode gives unsupported_response. So does
    // set_mode's result.
    for (std::uint8_t mode : {0, 3}) {
        rig->state([&](auto& s) { return s.smartshift_mode = mode; });
        EXPECT_EQ(smartshift.mode().error(), FeatureError::unsupported_response()) << int(mode);
        EXPECT_EQ(smartshift.set_mode(0, std::nullopt, std::nullopt).error(), FeatureError::unsupported_response());
    }

    auto& wheel = get<hidpp::HiResWheel>();
    const auto wheel_at = index(hidpp::HiResWheel::kId);
    EXPECT_EQ(wheel.capabilities().value(), 8);
    EXPECT_EQ(last(), (Sent{wheel_at, 0, {0, 0, 0}}));
    EXPECT_EQ(wheel.set_wheel_mode({.divert = true, .high_resolution = false, .invert = true}).value(),
              (hidpp::WheelMode{true, false, true}));
    // The three flags pack into one byte: divert and invert set, high resolution clear, gives
    // 0x05.
    EXPECT_EQ(last(), (Sent{wheel_at, 2, {0x05, 0, 0}}));
    EXPECT_EQ(wheel.wheel_mode().value(), (hidpp::WheelMode{true, false, true}));
    EXPECT_EQ(last(), (Sent{wheel_at, 1, {0, 0, 0}}));

    auto& thumb = get<hidpp::Thumbwheel>();
    const auto thumb_at = index(hidpp::Thumbwheel::kId);
    EXPECT_EQ(thumb.info().value(), 120);
    EXPECT_EQ(last(), (Sent{thumb_at, 0, {0, 0, 0}}));
    ASSERT_TRUE(thumb.set_reporting(true, false).has_value());
    EXPECT_EQ(last(), (Sent{thumb_at, 2, {0x01, 0x00, 0}}));
    EXPECT_TRUE(rig->state([](auto& s) { return s.thumbwheel_divert && !s.thumbwheel_invert; }));
}

// The fault matches every function on the DPI feature's index. Faults are cleared each round so
// only one error reply is active. HID++ 2.0 code 8 comes back as FeatureError::feature(8), while
// code 0x0A is reported as unsupported_response.
TEST_F(Requests, DeviceErrorsPassThrough) {
    struct Case {
        std::uint8_t code;
        FeatureError expected;
    };
    for (const auto& c : {Case{8, FeatureError::feature(8)}, Case{0x0A, FeatureError::unsupported_response()}}) {
        rig->sim->clear_faults();
        rig->sim->add_fault({.match = {.feature_index = index(hidpp::AdjustableDpi::kId)},
                             .error = orvel_testing::ErrorReply{orvel_testing::ErrorReply::Protocol::Hidpp20, c.code}});
        EXPECT_EQ(get<hidpp::AdjustableDpi>().set_sensor_dpi(0, 800).error(), c.expected) << int(c.code);
    }
}

}  // namespace
