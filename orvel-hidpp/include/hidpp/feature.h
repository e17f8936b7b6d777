#pragma once
// The handle every HID++ 2.0 feature object wraps (its channel, device index and feature
// index), the small types the feature notifications share, and the feature registry: the
// library's fixed knowledge of feature ids, their names, and which of them it can build.
//
// Parameter bytes are p0, p1, ...; multi-byte values are big-endian.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/error.h"
#include "hidpp/protocol.h"

namespace hidpp {

class Feature {
public:
    Feature(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index) noexcept
        : channel_(std::move(channel)), device_index_(device_index), feature_index_(feature_index) {}

    // A short request with the next software id.
    std::expected<Message, FeatureError> call(std::uint8_t function, std::array<std::uint8_t, 3> params = {},
                                              const Cancel& cancel = {}) const {
        return call_short(function, params, false, cancel);
    }
    // With `distinguish_by_payload`, a reserved header blocks this request only if the reserved
    // request's message differs from this one (it then takes over the late replies).
    std::expected<Message, FeatureError> call_short(std::uint8_t function, std::array<std::uint8_t, 3> params,
                                                    bool distinguish_by_payload, const Cancel& cancel = {}) const;
    // A long request with the next software id.
    std::expected<Message, FeatureError> call_long(std::uint8_t function, std::array<std::uint8_t, 16> params,
                                                   const Cancel& cancel = {}) const;

    // The HID++ 2.0 request itself.
    static std::expected<Message, FeatureError> request(Channel& channel, const Request& request,
                                                        bool distinguish_by_payload, const Cancel& cancel = {});

    Channel& channel() const noexcept { return *channel_; }
    const std::shared_ptr<Channel>& channel_share() const noexcept { return channel_; }
    std::uint8_t device_index() const noexcept { return device_index_; }
    std::uint8_t feature_index() const noexcept { return feature_index_; }

private:
    std::shared_ptr<Channel> channel_;
    std::uint8_t device_index_;
    std::uint8_t feature_index_;
};

// A reprogrammable control's id (a CID), "ControlId(82)" in text forms.
using ControlId = std::uint16_t;

// The resolution a wheel movement is reported in.
enum class WheelResolution : std::uint8_t { Low = 0, High = 1 };

std::string_view to_string(WheelResolution resolution) noexcept;

namespace feature::registry {

// What a constructor builds: the key of the feature type, and the object (of that type).
struct Built {
    std::type_index type;
    std::shared_ptr<void> object;
};

// Builds a feature object for a device; sends nothing.
using Constructor = Built (*)(std::shared_ptr<Channel> channel, std::uint8_t device_index,
                              std::uint8_t feature_index);

struct ConstructorEntry {
    Constructor construct;
    std::uint8_t min_version;
};

struct RegistryEntry {
    std::uint16_t id;
    std::string_view name;
    // Empty for the features the library only names.
    std::span<const ConstructorEntry> constructors;
};

// The entry of a known feature id.
std::optional<RegistryEntry> lookup(std::uint16_t id);

// The constructors of `id` whose minimum version `version` reaches, in order (possibly none);
// nothing for an id the registry does not know.
std::optional<std::vector<Constructor>> constructors_for(std::uint16_t id, std::uint8_t version);

}  // namespace feature::registry
}  // namespace hidpp
