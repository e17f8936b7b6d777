/*
 * Opens the HID++ device at an index on a channel. It probes the protocol version, asks Root where
 * FeatureSet sits, counts the feature table, reads each slot and builds a type-keyed map of
 * feature objects from the registry's constructors. The caller's Cancel, a stop token plus a
 * deadline, bounds every request. Each slot read gets up to four attempts, each with its own timer
 * and a pause before the next. The first probe or feature error ends the open.
 */
#include "hidpp/device.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "hidpp/feature/root.h"
#include "orvel_log/log.h"

namespace hidpp {
namespace {

constexpr std::string_view kTarget = "hidpp::device";
// Total attempts per slot, the first one included.
constexpr int kSlotAttempts = 4;
using Clock = std::chrono::steady_clock;

// The width of 6 includes the "0x" prefix, so id 1 prints as "0x0001" and 0x1814 as "0x1814".
std::string feature_id(std::uint16_t id) { return fmt::format("{:#06x}", id); }

// Waits `pause` unless the caller cancels first; false when cancelled.
bool pause_for(std::chrono::milliseconds pause, const Cancel& cancel) {
    // Waits until the earlier of now plus `pause` and the caller's deadline. The predicate never
    // turns true, so the stop-token overload of wait_until returns only at that time or when a
    // stop is requested.
    const auto until = std::min(Clock::now() + pause, cancel.deadline);
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_until(lock, cancel.stop, until, [] { return false; });
    // A pause cut short by the caller's deadline counts as cancelled, just like a requested stop.
    return !cancel.stop.stop_requested() && Clock::now() < cancel.deadline;
}

FeatureError cancelled() { return FeatureError::channel(ChannelError::of(ChannelError::Kind::Cancelled)); }

// One slot of the table, each attempt racing its own timer.
std::expected<FeatureTableEntry, FeatureError> read_slot(const FeatureSet& feature_set, std::uint8_t device_index,
                                                         std::uint8_t slot, const DeviceOptions& options,
                                                         const Cancel& cancel) {
    // Keeps the latest channel error that was not a cancellation; it is what the caller sees once
    // every attempt has failed.
    std::optional<FeatureError> last;
    for (int attempt = 1; attempt <= kSlotAttempts; ++attempt) {
        const auto timer = Clock::now() + options.slot_timeout;
        // Each attempt runs until the earlier of the caller's deadline and its own timer.
        // caller_first tells which one a Cancelled result came from. Example: with 2 s left and a
        // 500 ms slot_timeout, caller_first is false, so a Cancelled means the attempt's timer
        // fired and the slot is asked again.
        const bool caller_first = cancel.deadline <= timer;
        // A lost attempt is abandoned, so its header stays reserved and its late reply is
        // swallowed; the next attempt has a new software id.
        auto entry = feature_set.get_feature(slot, Cancel{cancel.stop, std::min(cancel.deadline, timer)});
        if (entry) return entry;
        const auto& error = entry.error();
        // Errors that did not come from the channel, such as a feature error or an unsupported
        // response, are returned at once and never retried.
        if (error.kind() != FeatureError::Kind::Channel) return std::unexpected(error);
        if (error.channel_error()->kind() == ChannelError::Kind::Cancelled) {
            if (cancel.stop.stop_requested() || caller_first) return std::unexpected(error);
            ORVEL_TRACE(kTarget, "feature-table read timed out — re-asking", orvel_log::field("index", device_index),
                        orvel_log::field("slot", slot), orvel_log::field("attempt", attempt));
        } else {
            last = error;
        }
        // There is no pause after the final attempt. An interrupted pause ends the read as
        // Cancelled.
        if (attempt < kSlotAttempts && !pause_for(options.slot_retry_pause, cancel)) return std::unexpected(cancelled());
    }
    // Timeout is reported when every attempt lost to its own timer and no other channel error
    // occurred.
    return std::unexpected(last.value_or(FeatureError::channel(ChannelError::of(ChannelError::Kind::Timeout))));
}

// Keys the map by the static type T, so a later put of the same T replaces the earlier object.
template <class T>
void put(std::unordered_map<std::type_index, std::shared_ptr<void>>& map, std::shared_ptr<T> object) {
    map.insert_or_assign(std::type_index(typeid(T)), std::move(object));
}

}  // namespace

// Uses the probe error when there is one; otherwise it falls through to the feature error.
std::string_view OpenError::message() const noexcept {
    if (const auto* e = probe_error()) return e->message();
    return feature_error()->message();
}

std::string OpenError::debug() const {
    if (const auto* e = probe_error()) return fmt::format("Probe({})", e->debug());
    return fmt::format("Feature({})", feature_error()->debug());
}

std::expected<std::optional<HidppDevice>, OpenError> HidppDevice::open(std::shared_ptr<Channel> channel,
                                                                        std::uint8_t index,
                                                                        const DeviceOptions& options,
                                                                        const Cancel& cancel) {
    const auto version = protocol::probe(*channel, index, cancel);
    if (!version) return std::unexpected(version.error());

    FeatureMap features;
    // Root is built at feature index 0 and stored in the map, so the device exposes it as well.
    auto root = std::make_shared<Root>(channel, index, 0);
    put(features, root);
    const auto lookup = root->get_feature(FeatureSet::kId, cancel);
    if (!lookup) return std::unexpected(lookup.error());
    const std::uint8_t feature_set_index = lookup->index;
    // When Root reports index 0 for FeatureSet, the open succeeds with an empty optional rather
    // than an error.
    if (feature_set_index == 0) return std::optional<HidppDevice>{};

    auto feature_set = std::make_shared<FeatureSet>(channel, index, feature_set_index);
    put(features, feature_set);
    const auto count = feature_set->count(cancel);
    if (!count) return std::unexpected(count.error());
    ORVEL_TRACE(kTarget, "enumerating feature table", orvel_log::field("index", index), orvel_log::field("count", *count));

    std::vector<FeatureTableEntry> table;
    table.reserve(*count);
    // Slots run from 1 to count inclusive; slot 0 belongs to Root and is not read.
    for (unsigned slot = 1; slot <= *count; ++slot) {
        const auto entry = read_slot(*feature_set, index, static_cast<std::uint8_t>(slot), options, cancel);
        if (!entry) return std::unexpected(entry.error());
        ORVEL_TRACE(kTarget, "feature", orvel_log::field("index", index), orvel_log::field("slot", slot),
                    orvel_log::Field{"id", feature_id(entry->id)}, orvel_log::field("version", entry->version));
        table.push_back(*entry);
        if (slot == feature_set_index) continue;  // the object built from Root's answer stays
        // Feature ids the registry does not know are skipped. Each constructor whose minimum
        // version fits is run, and a later slot that builds the same type replaces the earlier
        // object.
        const auto constructors = feature::registry::constructors_for(entry->id, entry->version);
        if (!constructors) continue;
        for (const auto construct : *constructors) {
            auto built = construct(channel, index, static_cast<std::uint8_t>(slot));
            features.insert_or_assign(built.type, std::move(built.object));
        }
    }
    return std::optional<HidppDevice>(
        HidppDevice(std::move(channel), index, *version, std::move(table), std::move(features)));
}

}  // namespace hidpp
