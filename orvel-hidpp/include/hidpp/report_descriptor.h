#pragma once
// Our own small HID report-descriptor parser. It keeps what HID++ needs: the input reports with
// their report ids and fields (constant flag, usages), and the top-level collections with their
// usage page and usage. Output and feature reports are skipped.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "hidpp/error.h"

namespace hidpp {

// Usages `first` to `last` on one page; a single usage has first == last.
struct UsageRange {
    std::uint16_t page = 0;
    std::uint16_t first = 0;
    std::uint16_t last = 0;

    bool operator==(const UsageRange&) const = default;
};

// One Input main item.
struct ReportField {
    bool constant = false;           // padding
    std::vector<UsageRange> usages;  // in declaration order
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
};

struct InputReport {
    std::optional<std::uint8_t> id{};  // none when the descriptor declares no report ids
    std::vector<ReportField> fields;
};

struct TopLevelCollection {
    std::uint16_t usage_page = 0;
    std::uint16_t usage = 0;

    bool operator==(const TopLevelCollection&) const = default;
};

struct ReportDescriptor {
    std::vector<InputReport> input_reports;        // in order of first appearance
    std::vector<TopLevelCollection> collections;   // in order

    static std::expected<ReportDescriptor, ReportDescriptorError> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace hidpp
