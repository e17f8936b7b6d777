#pragma once
// An identified HID++ 2.0 device: its channel, device index, protocol version, feature table,
// and one shared object for every table entry the feature registry can build.
//
// HidppDevice::open probes the protocol, finds FeatureSet through Root, and reads the table one
// slot at a time, each read racing its own short timer with up to four attempts, so a sleepy
// device cannot stall identification for the full request time-out per slot. Once opened the
// device is immutable and may be read from any thread; its feature objects outlive it while
// someone holds them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/error.h"
#include "hidpp/feature.h"
#include "hidpp/feature/feature_set.h"

namespace hidpp {

struct DeviceOptions {
    // Each feature-table slot read races a timer this long; a lost attempt is asked again.
    std::chrono::milliseconds slot_timeout{700};
    // The pause after a lost attempt before the next one.
    std::chrono::milliseconds slot_retry_pause{120};
};

// Why opening failed: the protocol probe's error or a feature request's.
class OpenError {
public:
    OpenError(ProbeError error) : error_(std::move(error)) {}
    OpenError(FeatureError error) : error_(std::move(error)) {}

    const ProbeError* probe_error() const noexcept { return std::get_if<ProbeError>(&error_); }
    const FeatureError* feature_error() const noexcept { return std::get_if<FeatureError>(&error_); }
    // The carried error's fixed message.
    std::string_view message() const noexcept;
    std::string debug() const;
    bool operator==(const OpenError&) const = default;

private:
    std::variant<ProbeError, FeatureError> error_;
};

class HidppDevice {
public:
    // The device at `device_index`; nothing when it answers but its Root reports no FeatureSet.
    static std::expected<std::optional<HidppDevice>, OpenError> open(std::shared_ptr<Channel> channel,
                                                                      std::uint8_t device_index,
                                                                      const DeviceOptions& options = {},
                                                                      const Cancel& cancel = {});

    // The device's object of feature type T (Root, HiResWheel, ...), or null when the device
    // does not have the feature, or not in a version the library builds.
    template <class T>
    std::shared_ptr<T> feature() const {
        const auto it = features_.find(std::type_index(typeid(T)));
        if (it == features_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    const std::shared_ptr<Channel>& channel() const noexcept { return channel_; }
    std::uint8_t device_index() const noexcept { return device_index_; }
    ProtocolVersion protocol_version() const noexcept { return protocol_version_; }
    // Element n describes feature index n + 1 (Root, at index 0, is not listed).
    const std::vector<FeatureTableEntry>& feature_table() const noexcept { return table_; }

private:
    using FeatureMap = std::unordered_map<std::type_index, std::shared_ptr<void>>;
    HidppDevice(std::shared_ptr<Channel> channel, std::uint8_t device_index, ProtocolVersion version,
                std::vector<FeatureTableEntry> table, FeatureMap features)
        : channel_(std::move(channel)),
          device_index_(device_index),
          protocol_version_(version),
          table_(std::move(table)),
          features_(std::move(features)) {}

    std::shared_ptr<Channel> channel_;
    std::uint8_t device_index_;
    ProtocolVersion protocol_version_;
    std::vector<FeatureTableEntry> table_;
    FeatureMap features_;
};

}  // namespace hidpp
