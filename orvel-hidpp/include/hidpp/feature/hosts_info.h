#pragma once
// HostsInfo (0x1815, version 2 or later): the paired computers and their names.
#include <string>
#include <string_view>

#include "hidpp/feature.h"

namespace hidpp {

struct HostsFeatureInfo {
    std::uint8_t capabilities = 0;
    std::uint8_t capabilities_extra = 0;  // p1, kept unused
    std::uint8_t host_count = 0;
    std::optional<std::uint8_t> current_host{};  // none when the device does not know

    bool operator==(const HostsFeatureInfo&) const = default;
};

struct HostInfo {
    std::optional<std::uint8_t> host{};
    std::uint8_t status = 0;  // 0 empty, 1 paired
    std::uint8_t bus = 0;     // 0 to 5
    std::uint8_t pages = 0;
    std::uint8_t name_length = 0;
    std::uint8_t name_max_length = 0;

    bool operator==(const HostInfo&) const = default;
};

class HostsInfo {
public:
    static constexpr std::uint16_t kId = 0x1815;
    static constexpr std::uint8_t kCurrentHost = 0xFF;

    HostsInfo(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    std::expected<HostsFeatureInfo, FeatureError> feature_info(const Cancel& cancel = {}) const;
    // `host`, or kCurrentHost. A status of 2 or more, or a bus of 6 or more, is an unsupported reply.
    std::expected<HostInfo, FeatureError> host_info(std::uint8_t host, const Cancel& cancel = {}) const;
    // Reads `length` name bytes in 14-byte pieces; invalid UTF-8 becomes U+FFFD.
    std::expected<std::string, FeatureError> host_name(std::uint8_t host, std::uint8_t length,
                                                       const Cancel& cancel = {}) const;
    // Cuts `text` to `max_length` bytes at a character boundary and writes it in 14-byte pieces.
    std::expected<void, FeatureError> set_host_name(std::uint8_t host, std::uint8_t max_length, std::string_view text,
                                                    const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
