#pragma once
// DeviceInformation (0x0003): the model, the firmware entities and the serial number.
#include <string>

#include "hidpp/feature.h"

namespace hidpp {

struct DeviceInfo {
    std::uint8_t entity_count = 0;
    std::uint16_t model_id = 0;  // the first model id: the wireless product id
    bool serial_number_supported = false;

    bool operator==(const DeviceInfo&) const = default;
};

// One firmware entity.
struct FirmwareInfo {
    std::uint8_t kind = 0;  // 0 to 9
    std::string prefix;     // 3 bytes of UTF-8
    std::uint8_t number = 0;     // 0 to 99
    std::uint8_t revision = 0;   // 0 to 99
    std::uint16_t build = 0;     // 0 to 9999
    bool active = false;
    std::uint16_t transport_pid = 0;
    std::array<std::uint8_t, 5> rest{};

    bool operator==(const FirmwareInfo&) const = default;
};

class DeviceInformation {
public:
    static constexpr std::uint16_t kId = 0x0003;

    DeviceInformation(std::shared_ptr<Channel> channel, std::uint8_t device_index, std::uint8_t feature_index);

    // A short reply gives a record of zeros.
    std::expected<DeviceInfo, FeatureError> device_info(const Cancel& cancel = {}) const;
    // A kind above 9, a digit that is not decimal or a prefix that is not UTF-8 is an
    // unsupported reply.
    std::expected<FirmwareInfo, FeatureError> firmware_info(std::uint8_t entity, const Cancel& cancel = {}) const;
    std::expected<std::array<std::uint8_t, 12>, FeatureError> serial_number(const Cancel& cancel = {}) const;

    const Feature& handle() const noexcept { return feature_; }

private:
    Feature feature_;
};

}  // namespace hidpp
