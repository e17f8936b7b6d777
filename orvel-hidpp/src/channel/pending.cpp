/*
 * Tracks which requests may be on the wire, so that each reply goes to the right waiter. The
 * reader thread calls complete or absorb_stale for each incoming message; requesters call admit
 * and park, and release the entry through PendingRequest's destructor, all under the shared
 * table's lock. An ended request can leave replies still due, and a stale entry reserves its
 * header for them. Each change that frees a header wakes every parked waiter, which then retries
 * admit. finish turns a round trip's Outcome into the caller's result and the hook's outcome
 * event; otherwise OutcomeGuard reports Cancelled.
 */
#include "pending.h"

#include <algorithm>

#include "orvel_log/log.h"

namespace hidpp::detail {

Admission PendingTable::admit(PendingEntry& entry, Clock::time_point now) {
    // The only place stale entries expire: until an admission runs, an expired entry keeps
    // blocking its header and absorbing replies.
    std::erase_if(stale_, [&](const StaleEntry& s) { return s.deadline <= now; });

    // At most one request per header is in flight, since a reply cannot tell two of them apart.
    for (const auto& in : inflight_)
        if (in.header == entry.header) return Parked{};

    std::optional<Clock::time_point> blocked_until;
    for (const auto& s : stale_) {
        if (s.header != entry.header) continue;
        // With distinguish_by_payload, a stale entry for the identical message does not block; any
        // other stale entry on the header does, until the latest deadline: deadlines T+100 and
        // T+250 park until T+250.
        if (entry.distinguish_by_payload && s.message == entry.message) continue;
        blocked_until = std::max(blocked_until.value_or(s.deadline), s.deadline);
    }
    if (blocked_until) return ParkedUntil{*blocked_until};

    // Only stale entries for the identical message are left with this header: take over the
    // replies they still expect.
    entry.count = 0;
    // Reached with same-header stale entries only under distinguish_by_payload; their counts move
    // to the new entry: counts 1 and 2 give count 3, and the first matching reply answers this
    // request.
    std::erase_if(stale_, [&](const StaleEntry& s) {
        if (s.header != entry.header) return false;
        entry.count += s.count;
        return true;
    });
    // The entry is moved out only on admission; a parked caller keeps it intact for the next try.
    inflight_.push_back(std::move(entry));
    return Admitted{};
}

// Must be called under the table's lock, right after a refused admit, so no wake between the two
// is missed.
OneShotReceiver<Wake> PendingTable::park() {
    auto [sender, receiver] = make_oneshot<Wake>();
    parked_.push_back(std::move(sender));
    return std::move(receiver);
}

std::optional<std::uint64_t> PendingTable::complete(const Message& message, Clock::time_point now) {
    // The first in-flight entry, in admission order, whose matcher accepts the message takes it.
    auto it = std::find_if(inflight_.begin(), inflight_.end(),
                           [&](const PendingEntry& e) { return e.matcher(message); });
    if (it == inflight_.end()) return std::nullopt;
    PendingEntry entry = std::move(*it);
    inflight_.erase(it);
    entry.reply.send(message);
    // Replies still owed to earlier identical sends keep the header reserved until now plus the
    // reservation.
    if (entry.count > 0)
        stale_.push_back({now + reservation_, entry.matcher, entry.count, entry.message, entry.header});
    wake_parked();
    return entry.request_id;
}

bool PendingTable::absorb_stale(const Message& message) {
    // Deadlines are not looked at: an expired entry swallows until an admission purges it.
    auto it = std::find_if(stale_.begin(), stale_.end(), [&](const StaleEntry& s) { return s.matcher(message); });
    if (it == stale_.end()) return false;
    // Each absorbed reply uses up one; only the last frees the header and wakes the parked.
    if (--it->count > 0) return true;
    stale_.erase(it);
    wake_parked();
    return true;
}

void PendingTable::wake_parked() {
    // The list is swapped out and cleared so that each parked waiter is woken exactly once; every
    // one of them retries admit.
    auto parked = std::move(parked_);
    parked_.clear();
    for (auto& sender : parked) sender.send(Wake{});
}

void PendingTable::release(std::uint64_t request_id, Clock::time_point now) {
    auto it = std::find_if(inflight_.begin(), inflight_.end(),
                           [&](const PendingEntry& e) { return e.request_id == request_id; });
    if (it == inflight_.end()) return;  // the reader completed it
    PendingEntry entry = std::move(*it);
    inflight_.erase(it);
    // count + 1 because this request's own reply may still arrive: an abandoned entry with count 0
    // leaves a stale entry expecting 1 reply.
    stale_.push_back({now + reservation_, entry.matcher, entry.count + 1, entry.message, entry.header});
    wake_parked();
}

PendingRequest::~PendingRequest() {
    // Locks the table, so a PendingRequest must never be destroyed while its owner holds that
    // lock.
    auto table = table_->lock();
    (*table).release(request_id_, Clock::now());
}

OutcomeGuard::~OutcomeGuard() {
    if (!reported_) notify(hook_, ChannelEvent{ChannelEvent::Outcome{request_id_, OutcomeCode::Cancelled}});
}

std::expected<Message, ChannelError> finish(Outcome outcome, OutcomeGuard& guard, std::uint8_t device_index,
                                            std::uint8_t feature_index) {
    constexpr std::string_view target = "hidpp::channel::pending";
    // Marked first, so the guard's destructor never adds a Cancelled event after the one sent
    // here.
    guard.mark_reported();
    const auto tell = [&](OutcomeCode code) {
        notify(guard.hook(), ChannelEvent{ChannelEvent::Outcome{guard.request_id(), code}});
    };
    const auto no_response = [&](ChannelError error, OutcomeCode code) -> std::expected<Message, ChannelError> {
        tell(code);
        ORVEL_TRACE(target, "hidpp no response", orvel_log::field("dev", device_index),
                    orvel_log::field("feat", feature_index), orvel_log::Field{"error", error.debug()});
        return std::unexpected(std::move(error));
    };
    if (auto* reply = std::get_if<Message>(&outcome)) {
        tell(OutcomeCode::Reply);
        ORVEL_TRACE(target, "hidpp response", orvel_log::field("dev", device_index),
                    orvel_log::field("feat", feature_index));
        return *reply;
    }
    if (auto* error = std::get_if<ChannelError>(&outcome)) return no_response(std::move(*error), OutcomeCode::ChannelError);
    if (std::holds_alternative<Dropped>(outcome))
        return no_response(ChannelError::of(ChannelError::Kind::NoResponse), OutcomeCode::NoResponse);
    // Any outcome that is not a Message, a ChannelError or Dropped is reported as a time-out.
    return no_response(ChannelError::of(ChannelError::Kind::Timeout), OutcomeCode::Timeout);
}

}  // namespace hidpp::detail
