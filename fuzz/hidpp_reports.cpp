// A report as the reader thread reads it from a node, through every notification decoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/unified_battery.h"
#include "hidpp/feature/wireless_device_status.h"
#include "hidpp/protocol.h"
#include "hidpp/receiver/bolt.h"

// Fuzz entry point: raw bytes go to the message parser, and only bytes it accepts go on to the
// debug rendering, the payload formatter and every notification decoder, whose results are all
// discarded.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Every decoder below takes a parsed Message, so bytes the parser rejects go no further.
    const auto message = hidpp::Message::parse(std::span(data, size));
    if (!message) return 0;
    (void)message->debug();
    (void)hidpp::format_payload(std::span(data, size));
    (void)hidpp::ReprogControls5::decode(*message);
    (void)hidpp::Thumbwheel::decode(*message);
    (void)hidpp::HiResWheel::decode(*message);
    (void)hidpp::UnifiedBattery::decode(*message);
    (void)hidpp::WirelessDeviceStatus::decode(*message);
    (void)hidpp::receiver::bolt::decode_notification(message->device_index(), message->feature_index(),
                                                     std::span(data, size).subspan(3));
    // libFuzzer expects 0 from each run.
    return 0;
}
