// g++ 12 warns falsely, under AddressSanitizer, on moving a round trip's outcome variant.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "hidpp/channel.h"

#include <algorithm>
#include <cassert>

#include "channel/observation.h"
#include "channel/oneshot.h"
#include "channel/pending.h"
#include "channel/raw.h"
#include "hidpp/protocol.h"
#include "orvel_log/log.h"

namespace hidpp {
namespace {

constexpr std::string_view kTarget = "hidpp::channel";
using detail::Clock;

// What the reader thread holds: its own shares, never the Channel itself, so dropping the
// channel is what stops it.
struct ReaderShares {
    // Read by read_report and each pending lookup for as long as the reader runs, even after the
    // Channel is gone.
    std::shared_ptr<const Transport> transport;
    std::shared_ptr<detail::SharedPendingTable> pending;
    std::shared_ptr<detail::ObserverMap> observers;
    std::shared_ptr<ChannelObserver> hook;
    // Its descriptor is passed to each read_report so a blocked read returns once the channel
    // signals shutdown.
    std::shared_ptr<const sync::EventFd> shutdown;
    // Upper bound on the pause between failed reads; the loop treats anything below 1 ms as 1 ms.
    std::chrono::milliseconds read_retry_limit;
};

// `list` is the reader's reusable buffer: slot shares are copied into it under the map's lock and
// released one by one as they run, so it keeps its capacity between reports and ends empty.
void offer_to_observers(detail::ObserverMap& map, std::vector<std::shared_ptr<detail::ObserverSlot>>& list,
                        const Message& message, bool matched) {
    {
        auto observers = map.lock();
        list.reserve(std::max<std::size_t>(4, observers->size()));
        for (const auto& [id, slot] : *observers) list.push_back(slot);
    }
    // No lock of the map is held while observers run, so they may register or remove observers.
    for (auto& slot : list) {
        bool removed = false;
        {
            std::lock_guard lock(slot->mutex);
            // Removed since the copy: its owner may already be gone.
            removed = slot->removed;
            // Recording the running thread lets ObserverRegistration::reset wait for this call to
            // end, or skip the wait when reset is called from inside this observer.
            if (!removed) slot->running = std::this_thread::get_id();
        }
        if (removed) {
            slot.reset();  // after the unlock: this may be the slot's last share
            continue;
        }
        // An exception from one observer is traced and dropped, so it neither ends the reader loop
        // nor keeps later observers from the message.
        try {
            slot->observer(message, matched);
        } catch (...) {
            ORVEL_TRACE("hidpp::channel::observation", "channel observer panicked — observation ignored");
        }
        {
            // Clearing `running` under the slot's mutex and then notifying `idle` releases any
            // reset() that is waiting for this observer.
            std::lock_guard lock(slot->mutex);
            slot->running = {};
        }
        slot->idle.notify_all();
        slot.reset();
    }
    list.clear();
}

// Loops until the shutdown descriptor ends a read or a backoff wait: it reads one report, matches
// it against pending requests, tells the hook, then hands it to observers.
void run_reader(ReaderShares s) {
    std::array<std::uint8_t, kMaxReportLength> buffer{};
    std::vector<std::shared_ptr<detail::ObserverSlot>> observers;
    std::chrono::milliseconds retry_pause{0};
    for (;;) {
        auto read = s.transport->read_report(buffer, s.shutdown->fd());
        if (!read) {
            ORVEL_TRACE(kTarget, "read_report error", orvel_log::Field{"error", read.error().message});
            // The first failure is retried at once; a run of them backs off, still stoppable.
            if (retry_pause.count() > 0 && s.shutdown->wait_for(retry_pause)) return;
            // The pause doubles from 1 ms up to the limit: with a 50 ms limit, consecutive
            // failures wait 0, 1, 2, 4, 8, 16, 32, 50, 50 ms. wait_for returning true means
            // shutdown was signalled.
            retry_pause = std::min(std::max(retry_pause * 2, std::chrono::milliseconds{1}),
                                   std::max(s.read_retry_limit, std::chrono::milliseconds{1}));
            continue;
        }
        // A successful read resets the backoff, so the next failure is again retried at once.
        retry_pause = std::chrono::milliseconds{0};
        // An empty length means the read ended because the shutdown descriptor fired.
        if (!*read) return;  // shut down

        // The length is clamped to the buffer so a transport reporting more bytes cannot widen the
        // span.
        const auto report = std::span<const std::uint8_t>(buffer).first(std::min(**read, buffer.size()));
        const auto message = Message::parse(report);
        if (!message) {
            // Reports that do not parse as HID++ reach only the hook; observers and the pending
            // table never see them.
            detail::notify(s.hook.get(), ChannelEvent{ChannelEvent::NotHidpp{RawReport::of(report)}});
            ORVEL_TRACE(kTarget, "report not HID++ — dropped", orvel_log::field("len", report.size()));
            continue;
        }

        std::optional<std::uint64_t> completed;
        bool stale = false;
        std::size_t pending_count = 0;
        {
            // A single lock covers both steps: a reply either completes an in-flight request or is
            // counted against a stale reservation, never both.
            auto table = s.pending->lock();
            pending_count = table->inflight().size();
            completed = table->complete(*message, Clock::now());
            if (!completed) stale = table->absorb_stale(*message);
        }
        const bool matched = completed.has_value();
        // The hook learns which request, if any, this report answered; a stale reply is reported
        // with no request id.
        detail::notify(s.hook.get(), ChannelEvent{ChannelEvent::Received{RawReport::of(report), completed}});
        ORVEL_TRACE(kTarget, "raw report received", orvel_log::field("len", report.size()),
                    orvel_log::field("matched", matched), orvel_log::field("stale", stale),
                    orvel_log::field("pending_count", pending_count),
                    orvel_log::Field{"payload", format_payload(report)});

        // Observers see every parsed message, stale ones included, with `matched` false unless it
        // completed a request; the table lock is already released here.
        offer_to_observers(*s.observers, observers, *message, matched);
    }
}

// The end of the round trip before finish(): an Outcome, or abandoned by the caller.
struct Abandoned {};
using RoundTrip = std::variant<detail::Outcome, Abandoned>;

// Which of the request's time-out and the caller's deadline ended a wait that expired at
// min(timeout, cancel.deadline).
RoundTrip expired(Clock::time_point timeout, const Cancel& cancel) {
    // A tie goes to the request's own time-out: with timeout at T+500 ms and deadline at T+300 ms
    // the caller abandoned (Cancelled); with both at T+500 ms it is TimedOut.
    if (cancel.deadline < timeout) return Abandoned{};
    return detail::Outcome{detail::TimedOut{}};
}

// The caller's stop as a descriptor that the transport's write can wait on; -1 when the caller
// cannot stop.
class StopFd {
public:
    // With no possible stop there is no event, and fd() gives -1. If the stop was already
    // requested, std::stop_callback runs the signal here in the constructor, so the descriptor
    // starts signalled.
    explicit StopFd(const std::stop_token& stop) {
        if (!stop.stop_possible()) return;
        event_.emplace();
        callback_.emplace(stop, Signal{&*event_});
    }
    int fd() const noexcept { return event_ ? event_->fd() : -1; }

private:
    struct Signal {
        const sync::EventFd* event;
        void operator()() const noexcept { event->signal(); }
    };
    // Declared before callback_, so the callback is destroyed first and deregistered before the
    // event it signals goes away.
    std::optional<sync::EventFd> event_;
    std::optional<std::stop_callback<Signal>> callback_;
};

}  // namespace

// ---- Request and matchers ----

Request Request::make_short(std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function,
                            std::uint8_t software_id, std::array<std::uint8_t, Message::kShortParams> params) {
    // Params start zeroed by `{}`, and only the first three are filled from the short array.
    Request r{device_index, feature_index, function, software_id, MessageType::Short, {}};
    std::copy(params.begin(), params.end(), r.params.begin());
    return r;
}

Request Request::make_long(std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function,
                           std::uint8_t software_id, std::array<std::uint8_t, Message::kLongParams> params) {
    return Request{device_index, feature_index, function, software_id, MessageType::Long, params};
}

Message Request::message() const noexcept {
    // Function in the high nibble, software id in the low one, each masked to four bits: function
    // 0x2 with software id 0x5 gives 0x25.
    const auto function_byte = static_cast<std::uint8_t>((function & 0x0F) << 4 | (software_id & 0x0F));
    if (type == MessageType::Short)
        return Message::make_short(device_index, feature_index, function_byte, {params[0], params[1], params[2]});
    return Message::make_long(device_index, feature_index, function_byte, params);
}

ReplyMatcher ReplyMatcher::hidpp20(const Message& request) noexcept {
    return {Kind::Hidpp20, request.device_index(), request.feature_index(), request.function_byte(), std::nullopt};
}

ReplyMatcher ReplyMatcher::long_register(std::uint8_t device_index, std::uint8_t address,
                                         std::optional<std::uint8_t> expected_p0) noexcept {
    return {Kind::LongRegister, device_index, kReadLongRegister, address, expected_p0};
}

ReplyMatcher ReplyMatcher::probe(const Message& request) noexcept {
    return {Kind::Probe, request.device_index(), request.feature_index(), request.function_byte(), std::nullopt};
}

bool ReplyMatcher::operator()(const Message& m) const noexcept {
    if (m.device_index() != device_index_) return false;
    switch (kind_) {
        case Kind::Hidpp20:
            // An error reply carries the error index in the feature slot, the failed request's
            // feature index in the function byte, and the request's function byte in param 0.
            return (m.feature_index() == feature_index_ && m.function_byte() == function_byte_) ||
                   ((m.feature_index() == kHidpp20ErrorIndex || m.feature_index() == kHidpp10Error) &&
                    m.function_byte() == feature_index_ && m.param(0) == function_byte_);
        case Kind::LongRegister:  // function_byte_ holds the register address
            // A success must echo the address and, when p0_ is set, that first param; an error
            // must name kReadLongRegister as its function and the address as param 0.
            return (m.feature_index() == kReadLongRegister && m.function_byte() == function_byte_ &&
                    (!p0_ || m.param(0) == *p0_)) ||
                   (m.feature_index() == kHidpp10Error && m.function_byte() == kReadLongRegister &&
                    m.param(0) == function_byte_);
        case Kind::Probe:
            // Unlike Hidpp20, only a short kHidpp10Error report with function byte 0x00 counts as
            // an error answer.
            return (m.feature_index() == feature_index_ && m.function_byte() == function_byte_) ||
                   (m.is_short() && m.feature_index() == kHidpp10Error && m.function_byte() == 0x00 &&
                    m.param(0) == function_byte_);
    }
    // Reached only for a kind_ value outside the three enumerators.
    return false;
}

RawReport RawReport::of(std::span<const std::uint8_t> report) noexcept {
    RawReport raw;
    // A report longer than the fixed buffer is truncated; bytes past `length` stay zero.
    raw.length = std::min(report.size(), raw.bytes.size());
    std::copy_n(report.begin(), raw.length, raw.bytes.begin());
    return raw;
}

// ---- Channel ----

std::expected<std::shared_ptr<Channel>, ChannelError> Channel::create(std::shared_ptr<const Transport> transport,
                                                                      std::shared_ptr<ChannelObserver> hook,
                                                                      ChannelOptions options) {
    // The transport's own answer is preferred; only without it is the report descriptor parsed,
    // and a failure there is returned as is.
    auto kinds = transport->report_kinds();
    if (!kinds) {
        auto from_descriptor = detail::report_kinds_from_descriptor(*transport);
        if (!from_descriptor) return std::unexpected(std::move(from_descriptor.error()));
        kinds = *from_descriptor;
    }
    // A device with neither short nor long HID++ reports cannot carry any request.
    if (!kinds->short_reports && !kinds->long_reports)
        return std::unexpected(ChannelError::of(ChannelError::Kind::HidppNotSupported));
    return std::make_shared<Channel>(Key{}, std::move(transport), std::move(hook), options, *kinds);
}

Channel::Channel(Key, std::shared_ptr<const Transport> transport, std::shared_ptr<ChannelObserver> hook,
                 ChannelOptions options, ReportKinds kinds)
    : hook_(std::move(hook)),
      transport_(std::move(transport)),
      options_(options),
      pending_(std::make_shared<detail::SharedPendingTable>(options.stale_reservation)),
      observers_(std::make_shared<detail::ObserverMap>()),
      vendor_id_(transport_->vendor_id()),
      product_id_(transport_->product_id()),
      kinds_(kinds),
      shutdown_(std::make_shared<const sync::EventFd>()) {
    // Spawned last, once every share it copies exists; the reader holds copies, not the Channel.
    reader_ = sync::spawn(run_reader, ReaderShares{transport_, pending_, observers_, hook_, shutdown_,
                                                    options_.read_retry_limit});
}

Channel::~Channel() {
    // Signalled before join so the reader's blocked read returns and the join can complete.
    shutdown_->signal();
    if (reader_.get_id() == std::this_thread::get_id()) {
        // Dropped from an observer or the hook: the reader holds its own shares and ends at its
        // next read, so let it go rather than join itself.
        reader_.detach();
        return;
    }
    reader_.join();
}

detail::SharedPendingTable& Channel::pending() const noexcept { return *pending_; }

// Polling pays only when replies usually beat the budget: average 300 µs with a 500 µs budget
// polls 500 µs; an average of 2 ms gives 0, sleeping at once.
std::chrono::nanoseconds Channel::reply_poll() const noexcept {
    const std::chrono::nanoseconds average(reply_time_ns_.load(std::memory_order_relaxed));
    return average <= options_.reply_poll ? std::chrono::nanoseconds(options_.reply_poll) : std::chrono::nanoseconds(0);
}

void Channel::note_reply_time(std::chrono::nanoseconds took) noexcept {
    const auto average = reply_time_ns_.load(std::memory_order_relaxed);
    // Running average weighting the new sample by 1/8: average 800 ns and a 1600 ns reply give
    // (5600 + 1600) / 8 = 900 ns. Zero means no sample yet, so the first is taken as is.
    reply_time_ns_.store(average == 0 ? took.count() : (7 * average + took.count()) / 8, std::memory_order_relaxed);
}

std::uint8_t Channel::next_software_id() noexcept {
    auto old = software_id_.load(std::memory_order_relaxed);
    for (;;) {
        // Cycles the low nibble 1..15 and skips 0: a counter at 0x0F moves to 1 and returns 0x0F,
        // at 3 it moves to 4 and returns 3. A failed compare-exchange reloads `old` and retries.
        const auto next = static_cast<std::uint8_t>((old & 0x0F) == 0x0F ? 1 : old + 1);
        if (software_id_.compare_exchange_weak(old, next, std::memory_order_relaxed)) return old & 0x0F;
    }
}

Channel::Sequence::Sequence(Channel& channel, std::stop_token stop)
    : channel_(channel), outermost_(channel.sequence_thread_.load() != std::this_thread::get_id()) {
    if (!outermost_) return;
    channel_.sequence_ = SequenceState{std::move(stop), std::nullopt, false, false, 0};
    // The state is reset before the thread id is published, so in_sequence() on this thread never
    // sees the previous sequence's state.
    channel_.sequence_thread_.store(std::this_thread::get_id());
}

Channel::Sequence::~Sequence() {
    if (!outermost_) return;
    channel_.sequence_thread_.store(std::thread::id{});
    channel_.sequence_ = SequenceState{};
}

bool Channel::Sequence::stalled() const noexcept { return channel_.sequence_.stalled; }

unsigned Channel::Sequence::unanswered() const noexcept { return channel_.sequence_.unanswered; }

unsigned Channel::Sequence::unsent() const noexcept { return channel_.sequence_.unsent; }

bool Channel::in_sequence() const noexcept { return sequence_thread_.load() == std::this_thread::get_id(); }

bool Channel::sequence_stalled() const noexcept { return in_sequence() && sequence_.stalled; }

// Any answer other than Hidpp10Only or success, such as NoDevice or a time-out, counts as absent.
bool Channel::ping(std::uint8_t device_index, const Cancel& cancel) {
    const auto answer = protocol::probe(*this, device_index, cancel);
    // A receiver's Hidpp10Only is its own answer; NoDevice says the device is not there.
    return answer || answer.error().kind() == ProbeError::Kind::Hidpp10Only;
}

// Called only inside a sequence; it may tighten `cancel`. With no earlier time-out it admits
// freely; after one, each request is bounded by the grace end, and the first such request pings
// the device.
bool Channel::admit_to_sequence(std::uint8_t device_index, Cancel& cancel) {
    SequenceState& sequence = sequence_;
    // A caller without its own stop inherits the sequence's stop, so stopping the sequence also
    // stops its requests.
    if (!cancel.stop.stop_possible()) cancel.stop = sequence.stop;
    if (!sequence.stalled && cancel.stop.stop_requested()) sequence.stalled = true;
    if (sequence.stalled) return false;
    if (!sequence.grace_end) return true;
    cancel.deadline = std::min(cancel.deadline, *sequence.grace_end);
    if (sequence.pinged) return true;
    // One lost reply, or a node that went silent: the ping tells, at the cost of half the grace.
    sequence.pinged = true;
    // `pinged` is set first, so a request the ping itself makes on this thread is admitted without
    // a second ping. With after_timeout 2 s, a time-out at T sets grace end T+2 s; a request at
    // T+0.1 s pings until min(T+2, T+1.1) = T+1.1 s.
    const auto ping_until = std::min(*sequence.grace_end, Clock::now() + options_.after_timeout / 2);
    if (!ping(device_index, Cancel{cancel.stop, ping_until})) {
        sequence.stalled = true;
        return false;
    }
    ORVEL_TRACE(kTarget, "the node answers after a time-out — its sequence goes on",
                orvel_log::field("dev", device_index));
    return true;
}

// Feeds a failed request into the sequence's state: each kind listed below counts as unanswered,
// while other kinds return before counting.
void Channel::note_failure(const ChannelError& error) const noexcept {
    if (!in_sequence()) return;
    SequenceState& sequence = sequence_;
    switch (error.kind()) {
        case ChannelError::Kind::Timeout:
            // The first costs its request; a second means the node is not to be counted on.
            if (sequence.grace_end)
                sequence.stalled = true;
            else
                sequence.grace_end = Clock::now() + options_.after_timeout;
            break;
        case ChannelError::Kind::Cancelled:
            // A cancellation stalls the sequence only when the sequence's own stop fired or the
            // grace period has run out; a caller's own deadline alone does not.
            if (sequence.stop.stop_requested() || (sequence.grace_end && Clock::now() >= *sequence.grace_end))
                sequence.stalled = true;
            break;
        case ChannelError::Kind::Implementation:
        case ChannelError::Kind::NoResponse: break;
        default: return;  // refused before anything was sent, or answered
    }
    ++sequence.unanswered;
}

std::expected<void, ChannelError> Channel::send(const Message& message, std::optional<std::uint64_t> request_id) const {
    // A stalled sequence refuses without writing, counting the message as both unanswered and
    // unsent.
    if (sequence_stalled()) {
        ++sequence_.unanswered;
        ++sequence_.unsent;
        return std::unexpected(ChannelError::of(ChannelError::Kind::Cancelled));
    }
    // Fire-and-forget writes are bounded only by the request time-out, with no stop descriptor
    // (-1).
    auto written = write(message, request_id, WriteLimit{Clock::now() + options_.request_timeout, -1});
    if (!written) return std::unexpected(std::move(written.error()));
    // A write that did not complete within its limit counts as a time-out for the sequence.
    if (!*written) {
        const auto timed_out = ChannelError::of(ChannelError::Kind::Timeout);
        note_failure(timed_out);
        return std::unexpected(timed_out);
    }
    return {};
}

std::expected<bool, ChannelError> Channel::write(const Message& message, std::optional<std::uint64_t> request_id,
                                                 const WriteLimit& limit) const {
    const auto report = message.bytes();
    // The hook sees the report before the write is attempted, so a Sent event is emitted even when
    // the write then fails.
    if (hook_) detail::notify(hook_.get(), ChannelEvent{ChannelEvent::Sent{RawReport::of(report), request_id}});
    auto written = transport_->write_report(report, limit);
    // `false` means the limit or the stop descriptor ended the write before it completed; a
    // transport error comes back as an Implementation error.
    if (!written) return std::unexpected(ChannelError::implementation(std::move(written.error())));
    return *written;
}

std::expected<void, ChannelError> Channel::send_no_reply(const Message& message) const {
    // fit_kind adapts the message to the report kinds this device supports; with no fit nothing is
    // sent.
    const auto fitted = detail::fit_kind(message, kinds_);
    if (!fitted) return std::unexpected(ChannelError::of(ChannelError::Kind::MessageTypeNotSupported));
    return send(*fitted);
}

std::expected<Message, ChannelError> Channel::request(const Request& request, const ReplyMatcher& matcher,
                                                      bool distinguish_by_payload, const Cancel& caller) {
    const auto fitted = detail::fit_kind(request.message(), kinds_);
    if (!fitted) return std::unexpected(ChannelError::of(ChannelError::Kind::MessageTypeNotSupported));
    const Message& message = *fitted;
    // A copy, because admit_to_sequence may inherit the sequence's stop and shorten the deadline.
    Cancel cancel = caller;
    if (in_sequence() && !admit_to_sequence(message.device_index(), cancel)) {
        ORVEL_TRACE(kTarget, "hidpp request not sent — its sequence has stopped",
                    orvel_log::field("dev", message.device_index()), orvel_log::field("feat", message.feature_index()),
                    orvel_log::field("func", message.function_byte()));
        // A refused admission never reaches note_failure, so both counters are bumped here.
        ++sequence_.unanswered;
        ++sequence_.unsent;
        return std::unexpected(ChannelError::of(ChannelError::Kind::Cancelled));
    }
    // A caller that has already stopped sends nothing.
    if (cancel.stop.stop_requested()) {
        const auto abandoned = ChannelError::of(ChannelError::Kind::Cancelled);
        // note_failure counts this as unanswered and may stall the sequence; `unsent` is counted
        // separately.
        note_failure(abandoned);
        if (in_sequence()) ++sequence_.unsent;
        return std::unexpected(abandoned);
    }
    ORVEL_TRACE(kTarget, "hidpp request", orvel_log::field("dev", message.device_index()),
                orvel_log::field("feat", message.feature_index()), orvel_log::field("func", message.function_byte()));

    const auto request_id = request_counter_.fetch_add(1, std::memory_order_relaxed);
    // Unless finish() marks it reported, its destructor tells the hook this request ended
    // Cancelled, which covers every abandoned path below.
    detail::OutcomeGuard guard(hook_.get(), request_id);
    const auto timeout = Clock::now() + options_.request_timeout;
    // Every wait below ends at the earlier of the request's time-out and the caller's deadline.
    const auto until = std::min(timeout, cancel.deadline);

    auto [reply_sender, reply_receiver] = detail::make_oneshot<Message>();
    // The sender moves into the table on admission; count starts at 0 and is recomputed by admit.
    detail::PendingEntry entry{matcher, request_id, 0, std::move(reply_sender), detail::Header::of(message),
                               message, distinguish_by_payload};

    const auto round_trip = [&]() -> RoundTrip {
        // Admission, parking as often as it takes.
        for (;;) {
            const auto now = Clock::now();
            auto table = pending_->lock();
            const auto admission = table->admit(entry, now);
            if (std::holds_alternative<detail::Admitted>(admission)) break;
            // The wake is registered before the lock is released, so a wake sent in between is
            // kept in the one-shot and the wait returns at once.
            auto wake = table->park();
            table.unlock();

            const auto* parked_until = std::get_if<detail::ParkedUntil>(&admission);
            ORVEL_TRACE("hidpp::channel::pending",
                        parked_until ? "hidpp request parked — replies with its header are still outstanding"
                                     : "hidpp request parked — same header in flight",
                        orvel_log::field("dev", entry.header.device_index),
                        orvel_log::field("feat", entry.header.feature_index),
                        orvel_log::field("func", entry.header.function_byte));
            // Parked behind stale replies, the wait is cut short at the reservation's end, because
            // expired stale entries are only purged by the next admit.
            const auto wait_until = parked_until ? std::min(until, parked_until->deadline) : until;
            const auto woken = wake.wait_until(wait_until, cancel.stop);
            if (woken.status == detail::WaitStatus::Stopped) return Abandoned{};
            // Only expiry at `until` ends the request; expiry at a stale deadline loops back to
            // retry admission.
            if (woken.status == detail::WaitStatus::Expired && wait_until == until) return expired(timeout, cancel);
        }

        // From here on, every exit runs its destructor, which moves a request the reader has not
        // completed into the stale list, reserving its header for the reply that may still come.
        detail::PendingRequest pending(pending_, std::move(reply_receiver), request_id);
        // The write too ends at the time-out or the caller's stop: a stalled node holds no one.
        const StopFd stop_fd(cancel.stop);
        auto sent = write(message, request_id, WriteLimit{until, stop_fd.fd()});
        if (!sent) return detail::Outcome{std::move(sent.error())};
        if (!*sent) {
            // A write ended by the stop descriptor is an abandonment; otherwise it hit `until`.
            if (cancel.stop.stop_requested()) return Abandoned{};
            return expired(timeout, cancel);
        }
        const auto sent_at = Clock::now();
        // The reply clock starts only after the write, so note_reply_time measures the wait for
        // the reply, not the time spent writing.
        auto reply = pending.reply().wait_until(until, cancel.stop, reply_poll());
        switch (reply.status) {
            case detail::WaitStatus::Value:
                note_reply_time(Clock::now() - sent_at);
                return detail::Outcome{std::move(*reply.value)};
            // The sender was released without a value; finish reports this as NoResponse.
            case detail::WaitStatus::Closed: return detail::Outcome{detail::Dropped{}};
            case detail::WaitStatus::Stopped: return Abandoned{};
            case detail::WaitStatus::Expired: return expired(timeout, cancel);
        }
        // Reached only for a status outside the four handled above.
        return Abandoned{};
    };

    auto ended = round_trip();
    // An abandoned request is reported as Cancelled to the caller, and as a Cancelled outcome to
    // the hook by the guard.
    if (std::holds_alternative<Abandoned>(ended)) {
        const auto abandoned = ChannelError::of(ChannelError::Kind::Cancelled);
        note_failure(abandoned);
        return std::unexpected(abandoned);
    }
    auto finished = detail::finish(std::move(std::get<detail::Outcome>(ended)), guard, message.device_index(),
                                   message.feature_index());
    // Time-outs and other failures feed the sequence; a reply leaves it untouched.
    if (!finished) note_failure(finished.error());
    return finished;
}

}  // namespace hidpp
