#pragma once
// ReprogControls5 (0x1B04): diverting controls to the host, and their notifications.
#include <string>
#include <variant>

#include "hidpp/channel/observation.h"
#include "hidpp/feature.h"

namespace hidpp {

// How one control reports; an absent flag is left as the device has it.
struct CidReporting {
    ControlId cid = 0;
    std::optional<bool> divert{};
    std::optional<bool> persist{};
    std::optional<bool> raw_xy{};
    std::optional<bool> force_raw_xy{};
    std::optional<bool> analytics_key_events{};
    std::optional<bool> raw_wheel{};
    std::optional<ControlId> remap{};

    // The 16 parameter bytes: cid, the flags with their given-bits, remap, the other flags.
    std::array<std::uint8_t, 16> encode() const noexcept;
    static CidReporting decode(const Message& reply) noexcept;
    bool operator==(const CidReporting&) const = default;
};

struct AnalyticsKeyEvent {
    ControlId cid = 0;
    std::uint8_t event = 0;

    bool operator==(const AnalyticsKeyEvent&) const = default;
};

struct ReprogControlsEvent {
    // Event 0: the diverted controls now held; 0 marks an empty place.
    struct DivertedButtons {
        std::array<ControlId, 4> controls{};
        bool operator==(const DivertedButtons&) const = default;
    };
    // Event 1: raw pointer movement while a control diverted with raw XY is held.
    struct DivertedRawMouseXy {
        std::int16_t dx = 0;
        std::int16_t dy = 0;
        bool operator==(const DivertedRawMouseXy&) const = default;
    };
    // Event 2.
    struct AnalyticsKeyEvents {
        std::array<AnalyticsKeyEvent, 5> events{};
        bool operator==(const AnalyticsKeyEvents&) const = default;
    };
    // Event 4.
    struct DivertedRawWheel {
        WheelResolution resolution = WheelResolution::Low;
        std::uint8_t periods = 0;  // 4 bits
        std::int16_t delta_vertical = 0;
        bool operator==(const DivertedRawWheel&) const = default;
    };

    std::variant<DivertedButtons, DivertedRawMouseXy, AnalyticsKeyEvents, DivertedRawWheel> event;
    bool operator==(const ReprogControlsEvent&) const = default;
};

// The structural form logs show: "DivertedButtons([ControlId(82), ControlId(0), ...])".
std::string to_string(const ReprogControlsEvent& event);

class ReprogControls5 {
public:
    static constexpr std::uint16_t kId = 0x1B04;

    ReprogControls5(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // Yields the reporting the device answers with.
    std::expected<CidReporting, FeatureError> set_reporting(const CidReporting& reporting,
                                                            const Cancel& cancel = {}) const;

    sync::Receiver<ReprogControlsEvent> subscribe() const { return observation_.subscribe(); }
    // Events 0, 1, 2 and 4.
    static std::optional<ReprogControlsEvent> decode(const Message& notification);

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
    Observation<ReprogControlsEvent> observation_;
};

}  // namespace hidpp
