/*
 * Checks the HID++ report framing: which raw reports parse as short or long messages, how header
 * bytes and parameters are read, and how three reply matchers accept a reply or its error form. It
 * also parses report descriptors into input reports and top-level collections, checks their error
 * kinds and offsets, and asks descriptor_supports whether a chosen input report fits. Last come
 * the fixed message and debug texts of the error types.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hidpp/channel.h"
#include "hidpp/protocol.h"
#include "hidpp/report_descriptor.h"

namespace {

using hidpp::Message;
using Bytes = std::vector<std::uint8_t>;

// length bytes of 0xAB with the report id first; a length of 0 gives an empty report without
// writing to it.
Bytes filled(std::uint8_t id, std::size_t length) {
    Bytes b(length, 0xAB);
    if (length > 0) b[0] = id;
    return b;
}

// Only report id 0x10 with 7 bytes and 0x11 with 20 bytes parse. Any other id, a swapped length, a
// short report or an empty one is refused.
TEST(MessageParse, TakesOnlyTheTwoHidppReportShapes) {
    struct Case {
        const char* name;
        Bytes report;
        std::optional<hidpp::MessageType> expected;
    };
    const Case cases[] = {
        {"short 0x10 of 7", filled(0x10, 7), hidpp::MessageType::Short},
        {"long 0x11 of 20", filled(0x11, 20), hidpp::MessageType::Long},
        {"0x11 of 7", filled(0x11, 7), std::nullopt},
        {"0x10 of 20", filled(0x10, 20), std::nullopt},
        {"empty", {}, std::nullopt},
        {"report id 0x01", filled(0x01, 7), std::nullopt},
        {"0x10 of 6", filled(0x10, 6), std::nullopt},
    };
    // A parsed message must keep the raw report byte for byte, id included.
    for (const auto& c : cases) {
        const auto m = Message::parse(c.report);
        ASSERT_EQ(m.has_value(), c.expected.has_value()) << c.name;
        if (!m) continue;
        EXPECT_EQ(m->type(), *c.expected) << c.name;
        EXPECT_EQ(Bytes(m->bytes().begin(), m->bytes().end()), c.report) << c.name;
    }
}

// A short frame is the id 0x10, then device, feature index and function byte, then three params. A
// long one is 3 header bytes plus 16 params after the id, so its last param sits at index 19.
TEST(MessageFrame, ShortMessageIsSevenBytesWithItsHeaderFirst) {
    const auto m = Message::make_short(0xFF, 0x83, 0xFB, {0, 0, 0});
    EXPECT_EQ(Bytes(m.bytes().begin(), m.bytes().end()), (Bytes{0x10, 0xFF, 0x83, 0xFB, 0x00, 0x00, 0x00}));
    const auto l = Message::make_long(0x01, 0x04, 0x1A, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    EXPECT_EQ(l.bytes().size(), 20u);
    EXPECT_EQ(l.bytes()[0], 0x11);
    EXPECT_EQ(l.bytes()[19], 16);
}

// Function byte 0x1A splits into function 1 (high nibble) and software id 10 (low nibble). Reads
// past the three short params give 0, and param_u16 is big-endian: index 1 gives 0x0809, and index
// 2 pairs 9 with a zero into 0x0900.
TEST(MessageAccessors, SplitTheFunctionByteAndReadZeroPastShortParameters) {
    const auto m = Message::make_short(0xFF, 0x02, 0x1A, {7, 8, 9});
    EXPECT_EQ(m.function(), 1);
    EXPECT_EQ(m.software_id(), 10);
    EXPECT_EQ(m.params().size(), 3u);
    EXPECT_EQ(m.param(2), 9);
    EXPECT_EQ(m.param(3), 0);
    EXPECT_EQ(m.param(15), 0);
    EXPECT_EQ(m.param_u16(1), 0x0809);
    EXPECT_EQ(m.param_u16(2), 0x0900);
}

// Promotion swaps the id to 0x11, keeps the header and params, and zeroes params 3 to 15.
TEST(MessageAccessors, PromotionToLongKeepsHeaderAndZeroesTheRest) {
    const auto l = Message::make_short(0xFF, 0x02, 0x1A, {7, 8, 9}).to_long();
    EXPECT_EQ(l.type(), hidpp::MessageType::Long);
    EXPECT_EQ(Bytes(l.bytes().begin(), l.bytes().begin() + 7), (Bytes{0x11, 0xFF, 0x02, 0x1A, 7, 8, 9}));
    for (std::size_t i = 3; i < 16; ++i) EXPECT_EQ(l.param(i), 0);
}

// Equality needs the same type as well as the same header and params, so a short message differs
// from its promotion.
TEST(MessageEquality, NeedsTheSameKindAndBytes) {
    const auto s = Message::make_short(1, 2, 3, {4, 5, 6});
    EXPECT_EQ(s, Message::make_short(1, 2, 3, {4, 5, 6}));
    EXPECT_NE(s, Message::make_short(1, 2, 3, {4, 5, 7}));
    EXPECT_NE(s, s.to_long());
}

// Each byte prints as two lowercase hex digits, and a 20-byte report is cut to its first 16 bytes.
TEST(Payload, IsTheFirstSixteenBytesInLowerCaseHex) {
    EXPECT_EQ(hidpp::format_payload(Bytes{0x11, 0xFF, 0x04, 0x1A}), "[11, ff, 04, 1a]");
    EXPECT_EQ(hidpp::format_payload(filled(0x11, 20)),
              "[11, ab, ab, ab, ab, ab, ab, ab, ab, ab, ab, ab, ab, ab, ab, ab]");
}

// The HID++2.0 matcher needs the same device, feature index and whole function byte, so software
// id 0xB differs from 0xA. Its error form is feature 0xFF with function byte equal to the
// request's feature index (0x05) and param 0 equal to the request's function byte (0x1A).
TEST(ReplyMatchers, AcceptTheReplyOrTheErrorReportOfTheirRequest) {
    const auto request = Message::make_short(0xFF, 0x05, 0x1A, {});
    const auto v20 = hidpp::ReplyMatcher::hidpp20(request);
    EXPECT_TRUE(v20(Message::make_long(0xFF, 0x05, 0x1A)));
    EXPECT_FALSE(v20(Message::make_long(0xFF, 0x05, 0x1B)));    // other software id
    EXPECT_FALSE(v20(Message::make_long(0x01, 0x05, 0x1A)));    // other device
    EXPECT_TRUE(v20(Message::make_long(0xFF, 0xFF, 0x05, {0x1A, 0x05})));
    EXPECT_FALSE(v20(Message::make_long(0xFF, 0xFF, 0x05, {0x1B, 0x05})));

    // With no expected param, a long reply with 0x83 and 0xFB matches, as does a short 0x8F report
    // with 0x83 as function byte and 0xFB first. A short 0x8F report with 0x81 does not. The
    // checked matcher also needs param 0 to equal 0x20.
    const auto reg = hidpp::ReplyMatcher::long_register(0xFF, 0xFB, std::nullopt);
    EXPECT_TRUE(reg(Message::make_long(0xFF, 0x83, 0xFB)));
    EXPECT_TRUE(reg(Message::make_short(0xFF, 0x8F, 0x83, {0xFB, 0x02})));
    EXPECT_FALSE(reg(Message::make_short(0xFF, 0x8F, 0x81, {0xFB, 0x02})));
    const auto checked = hidpp::ReplyMatcher::long_register(0xFF, 0xB5, std::uint8_t{0x20});
    EXPECT_TRUE(checked(Message::make_long(0xFF, 0x83, 0xB5, {0x20})));
    EXPECT_FALSE(checked(Message::make_long(0xFF, 0x83, 0xB5, {0x21})));

    // The probe matcher takes a long reply with the ping's header. It takes the 0x8F form only as
    // a short report, with the ping's function byte as param 0.
    const auto ping = Message::make_short(0x02, 0x00, 0x13, {});
    const auto probe = hidpp::ReplyMatcher::probe(ping);
    EXPECT_TRUE(probe(Message::make_long(0x02, 0x00, 0x13, {4, 5})));
    EXPECT_TRUE(probe(Message::make_short(0x02, 0x8F, 0x00, {0x13, 0x01})));
    EXPECT_FALSE(probe(Message::make_long(0x02, 0x8F, 0x00, {0x13, 0x01})));  // the error form is short
}

// The two collections a Logitech HID++ node declares.
const Bytes kHidppDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0,
    0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00, 0x26, 0xFF, 0x00,
    0x09, 0x02, 0x81, 0x00, 0x09, 0x02, 0x91, 0x00, 0xC0,
};

// The asserted result has two input reports in descriptor order with ids 0x10 and 0x11, and two
// top-level collections. Report 0x11 has one field of 19 values whose usage range is page 0xFF00,
// usage 2 to 2.
TEST(ReportDescriptor, ParsesInputReportsAndTopLevelCollections) {
    const auto d = hidpp::ReportDescriptor::parse(kHidppDescriptor);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->input_reports.size(), 2u);
    EXPECT_EQ(d->input_reports[0].id, 0x10);
    EXPECT_EQ(d->input_reports[1].id, 0x11);
    ASSERT_EQ(d->input_reports[1].fields.size(), 1u);
    EXPECT_EQ(d->input_reports[1].fields[0].report_count, 19u);
    EXPECT_EQ(d->input_reports[1].fields[0].usages, (std::vector<hidpp::UsageRange>{{0xFF00, 2, 2}}));
    EXPECT_EQ(d->collections, (std::vector<hidpp::TopLevelCollection>{{0xFF00, 1}, {0xFF00, 2}}));
}

// The nested Physical collection is absent from collections. With no report id item, the single
// input report has no id, and its three fields are the button range, the constant padding and the
// extended usage, whose page comes from the four-byte usage itself.
TEST(ReportDescriptor, ReadsUsageRangesExtendedUsagesAndNestedCollections) {
    const Bytes bytes = {
        0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,              // Generic Desktop / Mouse, Application
        0x09, 0x01, 0xA1, 0x00,                          //   Pointer, Physical (nested: not top-level)
        0x05, 0x09, 0x19, 0x01, 0x29, 0x10,              //     Buttons 1..16
        0x75, 0x01, 0x95, 0x10, 0x81, 0x02,              //     Input (variable)
        0x75, 0x04, 0x95, 0x01, 0x81, 0x03,              //     Input (constant padding)
        0xA4, 0x05, 0x0C, 0xB4,                          //     Push, Usage Page (consumer), Pop
        0x0B, 0x38, 0x02, 0x0C, 0x00, 0x81, 0x06,        //     extended usage 0x000C:0238
        0xC0, 0xC0,
        0x06, 0x43, 0xFF, 0x0A, 0x02, 0x02, 0xA1, 0x01, 0xC0,  // vendor 0xFF43 / 0x0202
    };
    const auto d = hidpp::ReportDescriptor::parse(bytes);
    // debug() is only evaluated when the assertion fails.
    ASSERT_TRUE(d.has_value()) << d.error().debug();
    ASSERT_EQ(d->input_reports.size(), 1u);
    EXPECT_FALSE(d->input_reports[0].id.has_value());
    const auto& fields = d->input_reports[0].fields;
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].usages, (std::vector<hidpp::UsageRange>{{0x0009, 1, 16}}));
    EXPECT_FALSE(fields[0].constant);
    EXPECT_TRUE(fields[1].constant);
    EXPECT_EQ(fields[2].usages, (std::vector<hidpp::UsageRange>{{0x000C, 0x0238, 0x0238}}));
    EXPECT_EQ(d->collections, (std::vector<hidpp::TopLevelCollection>{{0x0001, 0x0002}, {0xFF43, 0x0202}}));
}

// The offset is where the parser noticed the fault. For an item whose data runs past the end, that
// is the item's first byte, so 2 in the first case. For a collection left open, it is the end of
// the input.
TEST(ReportDescriptor, RefusesBrokenDescriptors) {
    using Kind = hidpp::ReportDescriptorError::Kind;
    struct Case {
        const char* name;
        Bytes bytes;
        Kind kind;
        std::size_t offset;
    };
    const Case cases[] = {
        {"item past the end", {0x05, 0x01, 0x26, 0xFF}, Kind::Truncated, 2},
        {"long item past the end", {0xFE, 0x04, 0x00, 0x01}, Kind::Truncated, 0},
        {"end without collection", {0xC0}, Kind::UnbalancedCollection, 0},
        {"collection left open", {0xA1, 0x01}, Kind::UnbalancedCollection, 2},
        {"pop without push", {0xB4}, Kind::PopWithoutPush, 0},
        {"report id 0", {0x85, 0x00}, Kind::InvalidReportId, 0},
    };
    for (const auto& c : cases) {
        const auto d = hidpp::ReportDescriptor::parse(c.bytes);
        ASSERT_FALSE(d.has_value()) << c.name;
        EXPECT_EQ(d.error().kind, c.kind) << c.name;
        EXPECT_EQ(d.error().offset, c.offset) << c.name;
    }
}

// The input report is picked by id, except that in a descriptor without ids the first report is
// used whatever id is asked for. The cases show it then fails when the report is absent, has no
// input field, or has a first field that is constant, off page 0xFF00 or whose usages exclude the
// one asked for.
TEST(DescriptorSupports, ChecksTheFirstFieldOfTheChosenInputReport) {
    struct Case {
        const char* name;
        Bytes descriptor;
        std::uint8_t report_id;
        std::uint16_t usage;
        bool expected;
    };
    const Bytes no_ids = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x19, 0x01, 0x29, 0x02,
                          0x75, 0x08, 0x95, 0x06, 0x81, 0x00, 0xC0};
    const Bytes padding_first = {0x06, 0x00, 0xFF, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x01,
                                 0x81, 0x01, 0x09, 0x01, 0x81, 0x00, 0xC0};
    const Bytes other_page = {0x06, 0x01, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x09, 0x01,
                              0x81, 0x00, 0xC0};
    const Bytes no_fields = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x09, 0x01, 0x91, 0x00, 0xC0};
    const Case cases[] = {
        {"short report, usage 1", kHidppDescriptor, 0x10, 1, true},
        {"long report, usage 2", kHidppDescriptor, 0x11, 2, true},
        {"long report, usage 1", kHidppDescriptor, 0x11, 1, false},
        {"absent report id", kHidppDescriptor, 0x20, 1, false},
        {"no ids: first report whatever the id, usage 1", no_ids, 0x11, 1, true},
        {"no ids: usage 2 within the range", no_ids, 0x10, 2, true},
        {"no ids: usage 3 outside the range", no_ids, 0x10, 3, false},
        {"constant first field", padding_first, 0x10, 1, false},
        {"not page 0xFF00", other_page, 0x10, 1, false},
        {"no input fields", no_fields, 0x10, 1, false},
    };
    // Every descriptor here must parse, so a false result comes from descriptor_supports alone.
    for (const auto& c : cases) {
        const auto d = hidpp::ReportDescriptor::parse(c.descriptor);
        ASSERT_TRUE(d.has_value()) << c.name;
        EXPECT_EQ(hidpp::channel::descriptor_supports(*d, c.report_id, c.usage), c.expected) << c.name;
    }
}

// Messages are fixed texts that ignore the payload, such as the timeout behind a channel error.
// Debug forms give the variant name with its payload, strings quoted and escaped.
TEST(Errors, HaveTheirFixedMessagesAndDebugForms) {
    using hidpp::ChannelError;
    EXPECT_EQ(hidpp::FeatureError::channel(ChannelError::of(ChannelError::Kind::Timeout)).message(),
              "the HID++ channel returned an error");
    EXPECT_EQ(hidpp::FeatureError::feature(5).message(), "a HID++2.0 feature returned an error");
    EXPECT_EQ(hidpp::FeatureError::unsupported_response().message(),
              "the received response from the device is (partly) unsupported");
    EXPECT_EQ(hidpp::ProbeError::no_device().message(), "there is no device with the specified device index");
    EXPECT_EQ(hidpp::ProbeError::hidpp10_only().message(), "the device does not support HID++2.0 or newer");
    EXPECT_EQ(hidpp::RegisterError::hidpp10(2).message(), "a HID++1.0 error occurred");
    EXPECT_EQ(hidpp::RegisterError::unsupported_response().message(),
              "the received response from the device is (partly) unsupported");

    EXPECT_EQ(ChannelError::of(ChannelError::Kind::Timeout).debug(), "Timeout");
    EXPECT_EQ(ChannelError::implementation({"Broken pipe"}).debug(), "Implementation(\"Broken pipe\")");
    EXPECT_EQ(ChannelError::invalid_raw_report_length(21).debug(), "InvalidRawReportLength(21)");
    EXPECT_EQ(hidpp::FeatureError::feature(5).debug(), "Feature(5)");
}

}  // namespace
