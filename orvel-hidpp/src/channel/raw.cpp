// The report kinds a node accepts, from its report descriptor.
#include "raw.h"

#include <algorithm>
#include <array>

namespace hidpp {

// Picks the input report to check: when the first input report carries no id, the descriptor has
// no report ids and that single report is used whatever report_id is asked; otherwise the report
// with a matching id is used, and a missing one means unsupported. The report is accepted only
// when its first field is non-constant, its first usage range is on page 0xFF00, and `usage` lies
// between that range's start and the last range's end.
bool channel::descriptor_supports(const ReportDescriptor& descriptor, std::uint8_t report_id, std::uint16_t usage) {
    const auto& reports = descriptor.input_reports;
    if (reports.empty()) return false;
    const InputReport* report = nullptr;
    if (!reports.front().id) {
        report = &reports.front();
    } else {
        auto it = std::find_if(reports.begin(), reports.end(), [&](const InputReport& r) { return r.id == report_id; });
        if (it == reports.end()) return false;
        report = &*it;
    }
    if (report->fields.empty()) return false;
    const auto& field = report->fields.front();
    if (field.constant || field.usages.empty()) return false;
    const auto& first = field.usages.front();
    const auto& last = field.usages.back();
    return first.page == 0xFF00 && first.first <= usage && usage <= last.last;
}

// The descriptor length is clamped to the buffer before parsing. A transport failure becomes an
// implementation error and a parse failure a report-descriptor error. Short reports are checked
// with usage 1 under kShortReportId, long ones with usage 2 under kLongReportId.
std::expected<ReportKinds, ChannelError> detail::report_kinds_from_descriptor(const Transport& transport) {
    // The kernel's limit for a HID report descriptor.
    std::array<std::uint8_t, 4096> buffer{};
    auto length = transport.report_descriptor(buffer);
    if (!length) return std::unexpected(ChannelError::implementation(std::move(length.error())));
    auto descriptor = ReportDescriptor::parse(std::span(buffer).first(std::min(*length, buffer.size())));
    if (!descriptor) return std::unexpected(ChannelError::report_descriptor(descriptor.error()));
    return ReportKinds{channel::descriptor_supports(*descriptor, kShortReportId, 1),
                       channel::descriptor_supports(*descriptor, kLongReportId, 2)};
}

// Example: a short message with kinds {short: false, long: true} is sent as its long form; with
// {false, false} the result is nullopt.
std::optional<Message> detail::fit_kind(const Message& message, ReportKinds kinds) noexcept {
    if (message.is_short() && !kinds.short_reports && kinds.long_reports) return message.to_long();
    if (message.is_short() ? kinds.short_reports : kinds.long_reports) return message;
    return std::nullopt;
}

}  // namespace hidpp
