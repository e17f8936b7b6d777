/*
 * Turns a HID report descriptor into the input reports it declares, each with its fields, and the
 * usage of every top-level collection. One pass walks the items in byte order. Global items update
 * a Globals value that Push and Pop save and restore, and local items collect usages into Locals.
 * Each main item consumes those locals and then clears them, and Input items append a field to the
 * report whose id is in effect. Any malformed item stops the parse with an error kind and the
 * offset of that item's first byte.
 */
#include "hidpp/report_descriptor.h"

#include <algorithm>

namespace hidpp {
namespace {

// No real device nests collections or pushes state this deep; the limit bounds memory.
constexpr std::size_t kMaxDepth = 32;

// The item type is bits 2 and 3 of the prefix byte; the fourth value, 3, is reserved and falls to
// the parser's default case.
enum ItemType : std::uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };
// Tags are the high four bits of the prefix; main items with any other tag, such as Output or
// Feature, add nothing but still clear the locals.
enum MainTag : std::uint8_t { kInput = 0x8, kCollection = 0xA, kEndCollection = 0xC };
enum GlobalTag : std::uint8_t { kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9, kPush = 0xA, kPop = 0xB };
enum LocalTag : std::uint8_t { kUsage = 0x0, kUsageMinimum = 0x1, kUsageMaximum = 0x2 };

// The global state in effect at each item; Push copies all of it and Pop restores all of it,
// report id included. report_id stays empty until a Report ID item, so Input items before one
// collect under an empty id.
struct Globals {
    std::uint16_t usage_page = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::optional<std::uint8_t> report_id;
};

// A local usage whose page, unless given in the item itself, is the usage page in effect when
// the main item comes (so a Usage Page after the Usage still applies).
struct LocalUsage {
    // Empty when the item carried fewer than four data bytes; resolve then fills in the page
    // current at the main item.
    std::optional<std::uint16_t> page;
    std::uint16_t first;
    std::uint16_t last;
};

// The local items since the last main item; parse replaces it with a fresh value after every main
// item.
struct Locals {
    std::vector<LocalUsage> usages;
    std::optional<LocalUsage> minimum;  // waiting for its Usage Maximum

    // Gives each usage its own page or else the given one: a one-byte Usage 0x02 followed by Usage
    // Page 0x01 resolves to page 0x01, range 0x02 to 0x02.
    std::vector<UsageRange> resolve(std::uint16_t usage_page) const {
        std::vector<UsageRange> out;
        out.reserve(usages.size());
        for (const auto& u : usages) out.push_back({u.page.value_or(usage_page), u.first, u.last});
        return out;
    }
};

// Four data bytes carry a page in the high half and the id in the low half, so 0x00090003 gives
// page 0x0009, usage 0x0003; shorter data give no page.
LocalUsage local_usage(std::uint32_t data, std::size_t size) {
    std::optional<std::uint16_t> page;
    if (size == 4) page = static_cast<std::uint16_t>(data >> 16);
    const auto id = static_cast<std::uint16_t>(data);
    return {page, id, id};
}

// Returns the report with this id, comparing two empty ids as equal, or appends a new one, so
// reports keep the order of their first Input item. The reference holds only until the next
// append.
InputReport& report_for(std::vector<InputReport>& reports, std::optional<std::uint8_t> id) {
    auto it = std::find_if(reports.begin(), reports.end(), [&](const InputReport& r) { return r.id == id; });
    if (it != reports.end()) return *it;
    return reports.emplace_back(InputReport{id, {}});
}

}  // namespace

std::expected<ReportDescriptor, ReportDescriptorError> ReportDescriptor::parse(std::span<const std::uint8_t> bytes) {
    using Kind = ReportDescriptorError::Kind;
    ReportDescriptor out;
    Globals globals;
    std::vector<Globals> pushed;
    Locals locals;
    std::size_t depth = 0;

    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // The offset of the prefix byte, reported with any error for this item.
        const std::size_t at = pos;
        const std::uint8_t prefix = bytes[pos++];
        // The prefix is followed by a data-size byte and a tag byte; both are stepped over and the
        // data skipped whole.
        if (prefix == 0xFE) {  // long item: size, tag, data; no defined long items matter here
            // pos never exceeds bytes.size(), so this subtraction cannot wrap.
            if (bytes.size() - pos < 2) return std::unexpected(ReportDescriptorError{Kind::Truncated, at});
            const std::size_t size = bytes[pos];
            pos += 2;
            if (bytes.size() - pos < size) return std::unexpected(ReportDescriptorError{Kind::Truncated, at});
            pos += size;
            continue;
        }
        // Size code 3 stands for four bytes: codes 0, 1, 2, 3 give 0, 1, 2, 4 data bytes.
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const auto type = static_cast<std::uint8_t>(prefix >> 2 & 3);
        const auto tag = static_cast<std::uint8_t>(prefix >> 4);
        if (bytes.size() - pos < size) return std::unexpected(ReportDescriptorError{Kind::Truncated, at});
        std::uint32_t data = 0;
        // Little-endian and zero-extended: bytes 0x34 0x12 give 0x1234, and a lone 0xFF stays 255.
        for (std::size_t i = 0; i < size; ++i) data |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
        pos += size;

        switch (type) {
            case kMain:
                if (tag == kInput) {
                    auto& report = report_for(out.input_reports, globals.report_id);
                    // Bit 0 of an Input item's data is the HID Constant flag; the field also takes
                    // the locals' usages, resolved now, and the current size and count.
                    report.fields.push_back(ReportField{(data & 1) != 0, locals.resolve(globals.usage_page),
                                                        globals.report_size, globals.report_count});
                } else if (tag == kCollection) {
                    // Only outermost collections are listed, each under its first usage, or under
                    // the current page with usage 0 when no usage came before it.
                    if (depth == 0) {
                        const auto usages = locals.resolve(globals.usage_page);
                        const UsageRange first = usages.empty() ? UsageRange{globals.usage_page, 0, 0} : usages.front();
                        out.collections.push_back({first.page, first.first});
                    }
                    // Depth rises after the top-level check, so a 33rd collection open at once
                    // fails.
                    if (++depth > kMaxDepth) return std::unexpected(ReportDescriptorError{Kind::TooDeep, at});
                } else if (tag == kEndCollection) {
                    // An End Collection with nothing open fails at once; depth would otherwise
                    // wrap below zero.
                    if (depth == 0) return std::unexpected(ReportDescriptorError{Kind::UnbalancedCollection, at});
                    --depth;
                }
                // Locals apply only to the next main item, whatever its tag.
                locals = {};
                break;
            case kGlobal:
                switch (tag) {
                    // Only the low 16 bits of the page are kept.
                    case kUsagePage: globals.usage_page = static_cast<std::uint16_t>(data); break;
                    case kReportSize: globals.report_size = data; break;
                    case kReportCount: globals.report_count = data; break;
                    case kReportId:
                        // HID reserves id 0, and ids above 0xFF do not fit a byte, so both fail.
                        if (data == 0 || data > 0xFF)
                            return std::unexpected(ReportDescriptorError{Kind::InvalidReportId, at});
                        globals.report_id = static_cast<std::uint8_t>(data);
                        break;
                    case kPush:
                        // At most 32 saved states; the 33rd Push fails.
                        if (pushed.size() == kMaxDepth) return std::unexpected(ReportDescriptorError{Kind::TooDeep, at});
                        pushed.push_back(globals);
                        break;
                    case kPop:
                        if (pushed.empty()) return std::unexpected(ReportDescriptorError{Kind::PopWithoutPush, at});
                        globals = pushed.back();
                        pushed.pop_back();
                        break;
                    // Other global items, such as logical or physical ranges, are read and
                    // ignored.
                    default: break;
                }
                break;
            case kLocal:
                if (tag == kUsage) {
                    locals.usages.push_back(local_usage(data, size));
                } else if (tag == kUsageMinimum) {
                    locals.minimum = local_usage(data, size);
                } else if (tag == kUsageMaximum && locals.minimum) {
                    auto range = *locals.minimum;
                    range.last = static_cast<std::uint16_t>(data);
                    locals.usages.push_back(range);
                    locals.minimum.reset();
                }
                break;
            default: break;  // reserved item type
        }
    }
    // A descriptor that ends with a collection open fails at the end offset, bytes.size().
    if (depth != 0) return std::unexpected(ReportDescriptorError{Kind::UnbalancedCollection, bytes.size()});
    return out;
}

}  // namespace hidpp
