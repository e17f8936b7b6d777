#pragma once
// The pending-request table: requests in flight, headers kept reserved after a request ended
// unanswered, and requests parked until their header is free.
//
// A request's entry moves:
//   admit ──► inflight ──complete──► gone (or stale, when it had taken over late replies)
//                 └──────release───► stale ──swallowed / taken over / purged──► gone
//   admit ──► parked (a wake sender only) ──woken or timer──► admit again
// Every operation runs with the table's mutex held.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "hidpp/channel.h"
#include "observation.h"
#include "oneshot.h"

namespace hidpp::detail {

using Clock = std::chrono::steady_clock;

// Device index, feature index and function byte of a request as it is sent.
struct Header {
    std::uint8_t device_index = 0;
    std::uint8_t feature_index = 0;
    std::uint8_t function_byte = 0;

    static Header of(const Message& message) noexcept {
        return {message.device_index(), message.feature_index(), message.function_byte()};
    }
    bool operator==(const Header&) const = default;
};

struct Wake {};

struct PendingEntry {
    ReplyMatcher matcher;
    std::uint64_t request_id = 0;
    // Late replies to earlier requests with the same header that this request took over.
    std::uint64_t count = 0;
    OneShotSender<Message> reply;
    Header header;
    Message message;
    // A stale entry with the same header blocks this request only if its message differs.
    bool distinguish_by_payload = false;
};

struct StaleEntry {
    Clock::time_point deadline;  // the first admission at or after it purges the entry
    ReplyMatcher matcher;
    std::uint64_t count;  // replies still expected, at least 1
    Message message;
    Header header;
};

struct Admitted {};
struct Parked {};  // until woken
struct ParkedUntil {
    Clock::time_point deadline;  // or woken, whichever is first
};
using Admission = std::variant<Admitted, Parked, ParkedUntil>;

class PendingTable {
public:
    explicit PendingTable(Clock::duration reservation) : reservation_(reservation) {}

    // Moves `entry` into the in-flight queue, or leaves it untouched and says how to park.
    Admission admit(PendingEntry& entry, Clock::time_point now);
    // Appends a wake sender for a request about to park.
    OneShotReceiver<Wake> park();
    // Completes the oldest in-flight request whose matcher accepts `message`; its id.
    std::optional<std::uint64_t> complete(const Message& message, Clock::time_point now);
    // Lets the oldest stale entry that accepts `message` swallow it.
    bool absorb_stale(const Message& message);
    // Wakes every parked request; each admits again.
    void wake_parked();
    // A request ended: if it is still in flight, its header becomes stale.
    void release(std::uint64_t request_id, Clock::time_point now);

    const std::deque<PendingEntry>& inflight() const noexcept { return inflight_; }
    const std::vector<StaleEntry>& stale() const noexcept { return stale_; }
    std::size_t parked_count() const noexcept { return parked_.size(); }

private:
    Clock::duration reservation_;
    std::deque<PendingEntry> inflight_;
    std::vector<StaleEntry> stale_;
    std::vector<OneShotSender<Wake>> parked_;
};

// Held by a request from admission until it ends; releasing it releases the request.
class PendingRequest {
public:
    PendingRequest(std::shared_ptr<SharedPendingTable> table, OneShotReceiver<Message> reply,
                   std::uint64_t request_id) noexcept
        : table_(std::move(table)), reply_(std::move(reply)), request_id_(request_id) {}
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;
    ~PendingRequest();

    OneShotReceiver<Message>& reply() noexcept { return reply_; }

private:
    std::shared_ptr<SharedPendingTable> table_;
    OneShotReceiver<Message> reply_;
    std::uint64_t request_id_;
};

// How a round trip ended.
struct Dropped {};   // the reply slot closed without a message
struct TimedOut {};
using Outcome = std::variant<Message, ChannelError, Dropped, TimedOut>;

// Kept by a running request from the moment it takes its request id: unless the request ends
// through finish(), releasing the guard tells the hook the request was cancelled.
class OutcomeGuard {
public:
    OutcomeGuard(ChannelObserver* hook, std::uint64_t request_id) noexcept : hook_(hook), request_id_(request_id) {}
    OutcomeGuard(const OutcomeGuard&) = delete;
    OutcomeGuard& operator=(const OutcomeGuard&) = delete;
    ~OutcomeGuard();

    ChannelObserver* hook() const noexcept { return hook_; }
    std::uint64_t request_id() const noexcept { return request_id_; }
    void mark_reported() noexcept { reported_ = true; }

private:
    ChannelObserver* hook_;
    std::uint64_t request_id_;
    bool reported_ = false;
};

// Turns an outcome into the request's result, telling the hook and tracing it.
std::expected<Message, ChannelError> finish(Outcome outcome, OutcomeGuard& guard, std::uint8_t device_index,
                                            std::uint8_t feature_index);

}  // namespace hidpp::detail
