// A HID report descriptor, as a node's sysfs file or its transport gives it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hidpp/channel.h"
#include "hidpp/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto descriptor = hidpp::ReportDescriptor::parse(std::span(data, size));
    if (!descriptor) return 0;
    (void)hidpp::channel::descriptor_supports(*descriptor, hidpp::kShortReportId, 1);
    (void)hidpp::channel::descriptor_supports(*descriptor, hidpp::kLongReportId, 2);
    return 0;
}
