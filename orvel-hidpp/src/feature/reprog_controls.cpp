// ReprogControls5 (0x1B04).
#include "hidpp/feature/reprog_controls.h"

#include <fmt/format.h>

namespace hidpp {
namespace {

// A flag and its given-bit: bit `at` the value, bit `at` + 1 set when it is given.
std::uint8_t flag_bits(const std::optional<bool>& flag, int at) noexcept {
    // An absent flag leaves both of its bits clear.
    if (!flag) return 0;
    // For example, true at bit 2 gives (1|2)<<2 = 0x0C, and false gives 0x08.
    return static_cast<std::uint8_t>(((*flag ? 1 : 0) | 2) << at);
}

std::optional<bool> flag_of(std::uint8_t byte, int at) noexcept {
    // When the given-bit is clear, the result is nullopt whatever the value bit holds.
    if ((byte >> (at + 1) & 1) == 0) return std::nullopt;
    return (byte >> at & 1) != 0;
}

std::string control_ids(std::span<const ControlId> ids) {
    std::string out = "[";
    // A separator comes before every entry except the first, so an empty span gives "[]".
    for (std::size_t i = 0; i < ids.size(); ++i) out += fmt::format("{}ControlId({})", i ? ", " : "", ids[i]);
    return out + "]";
}

}  // namespace

std::array<std::uint8_t, 16> CidReporting::encode() const noexcept {
    // No remap is sent as 0, and decode reads 0 as no remap, so the two round-trip.
    const ControlId remapped = remap.value_or(0);
    // The cid goes in bytes 0 and 1, high byte first. Byte 2 packs divert, persist, raw_xy and
    // force_raw_xy at bits 0, 2, 4 and 6. Bytes 3 and 4 hold the remap, and byte 5 packs the last
    // two flags. The ten bytes left are zero.
    return {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid),
            static_cast<std::uint8_t>(flag_bits(divert, 0) | flag_bits(persist, 2) | flag_bits(raw_xy, 4) |
                                      flag_bits(force_raw_xy, 6)),
            static_cast<std::uint8_t>(remapped >> 8), static_cast<std::uint8_t>(remapped),
            static_cast<std::uint8_t>(flag_bits(analytics_key_events, 0) | flag_bits(raw_wheel, 2))};
}

// Reads the same layout encode writes.
CidReporting CidReporting::decode(const Message& reply) noexcept {
    CidReporting r;
    r.cid = reply.param_u16(0);
    const std::uint8_t flags = reply.param(2), more = reply.param(5);
    r.divert = flag_of(flags, 0);
    r.persist = flag_of(flags, 2);
    r.raw_xy = flag_of(flags, 4);
    r.force_raw_xy = flag_of(flags, 6);
    r.analytics_key_events = flag_of(more, 0);
    r.raw_wheel = flag_of(more, 2);
    if (const auto remapped = reply.param_u16(3); remapped != 0) r.remap = remapped;
    return r;
}

std::string to_string(const ReprogControlsEvent& event) {
    using E = ReprogControlsEvent;
    // Any alternative not named in the first three branches reaches the last branch, which reads
    // resolution, periods and delta_vertical.
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, E::DivertedButtons>) {
                return fmt::format("DivertedButtons({})", control_ids(e.controls));
            } else if constexpr (std::is_same_v<T, E::DivertedRawMouseXy>) {
                return fmt::format("DivertedRawMouseXy {{ dx: {}, dy: {} }}", e.dx, e.dy);
            } else if constexpr (std::is_same_v<T, E::AnalyticsKeyEvents>) {
                std::string out = "AnalyticsKeyEvents([";
                for (std::size_t i = 0; i < e.events.size(); ++i)
                    out += fmt::format("{}AnalyticsKeyEvent {{ cid: ControlId({}), event: {} }}", i ? ", " : "",
                                       e.events[i].cid, e.events[i].event);
                return out + "])";
            } else {
                return fmt::format("DivertedRawWheel {{ resolution: {}, periods: U4({}), delta_vertical: {} }}",
                                   to_string(e.resolution), e.periods, e.delta_vertical);
            }
        },
        event.event);
}

ReprogControls5::ReprogControls5(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                                 std::uint8_t feature_index)
    : feature_(channel, device_index, feature_index),
      observation_(*channel, device_index, feature_index, &ReprogControls5::decode) {}

std::expected<CidReporting, FeatureError> ReprogControls5::set_reporting(const CidReporting& reporting,
                                                                         const Cancel& cancel) const {
    // Sends the 16 encoded bytes as long function 3 and returns the settings decoded from the
    // device's reply.
    auto reply = feature_.call_long(3, reporting.encode(), cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return CidReporting::decode(*reply);
}

std::optional<ReprogControlsEvent> ReprogControls5::decode(const Message& m) {
    using E = ReprogControlsEvent;
    // Reads the 16-bit value at byte i as signed.
    const auto s16 = [&](std::size_t i) { return static_cast<std::int16_t>(m.param_u16(i)); };
    switch (m.function()) {
        // Four control ids, at bytes 0, 2, 4 and 6.
        case 0: return E{E::DivertedButtons{{m.param_u16(0), m.param_u16(2), m.param_u16(4), m.param_u16(6)}}};
        case 1: return E{E::DivertedRawMouseXy{s16(0), s16(2)}};
        case 2: {
            E::AnalyticsKeyEvents events;
            // Each event takes three bytes: the id at 3k and 3k+1, and the event byte at 3k+2.
            for (std::size_t k = 0; k < events.events.size(); ++k)
                events.events[k] = {m.param_u16(3 * k), m.param(3 * k + 2)};
            return E{events};
        }
        case 4:
            // Same bit layout as the hi-res wheel movement, with the signed delta at bytes 1 and
            // 2.
            return E{E::DivertedRawWheel{(m.param(0) & 0x10) ? WheelResolution::High : WheelResolution::Low,
                                         static_cast<std::uint8_t>(m.param(0) & 0x0F), s16(1)}};
        // Function 3 and every function above 4 give no event.
        default: return std::nullopt;
    }
}

}  // namespace hidpp
