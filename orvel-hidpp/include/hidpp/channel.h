#pragma once
// One HID++ conversation over one Transport (one device node).
//
// A Channel sends requests and matches their replies, hands out software ids, and runs one
// reader thread that reads every report the node delivers: replies complete the requests
// waiting for them, and every HID++ report (replies included) is offered to the registered
// observers. Requests block their calling thread until the reply, the request time-out, or the
// caller's Cancel; any number of threads may make requests at once.
//
// Make one with Channel::create and keep it in a shared_ptr; dropping the last share stops and
// joins the reader thread. Never drop the last share on the reader thread itself (from an
// observer or the hook).
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <variant>

#include "hidpp/error.h"
#include "hidpp/protocol.h"
#include "hidpp/report_descriptor.h"
#include "hidpp/sync.h"
#include "hidpp/transport.h"

namespace hidpp {

struct ChannelOptions {
    // Every request waits at most this long for its reply, parking included.
    std::chrono::milliseconds request_timeout{5000};
    // A request that ended unanswered keeps its header reserved this long, so that its late
    // reply is swallowed instead of answering a later request.
    std::chrono::milliseconds stale_reservation{1000};
    // Consecutive read failures are retried after a pause that doubles from 1 ms up to this,
    // so a transport that fails every read cannot make the reader spin.
    std::chrono::milliseconds read_retry_limit{1000};
    // While this channel's replies come back within this time on average, a request polls for
    // its reply up to this long before it sleeps: waking a sleeping thread costs about as much
    // as a fast node's whole round trip. A node that answers in milliseconds (any real mouse)
    // is never polled for. 0 turns polling off.
    std::chrono::microseconds reply_poll{100};
    // Once a request of a Sequence has timed out, the rest of the sequence ends within this
    // long: a ping, which takes at most half of it, tells a node that lost one reply from one
    // that went silent.
    std::chrono::milliseconds after_timeout{1000};
};

// A request before it becomes a Message. Its header for matching is (device index, feature
// index, function, software id).
struct Request {
    std::uint8_t device_index = 0;
    std::uint8_t feature_index = 0;
    std::uint8_t function = 0;     // 4 bits
    std::uint8_t software_id = 0;  // 4 bits
    MessageType type = MessageType::Short;
    std::array<std::uint8_t, Message::kLongParams> params{};

    static Request make_short(std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function,
                              std::uint8_t software_id, std::array<std::uint8_t, Message::kShortParams> params = {});
    static Request make_long(std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function,
                             std::uint8_t software_id, std::array<std::uint8_t, Message::kLongParams> params = {});

    // The function byte is function * 16 + software id.
    Message message() const noexcept;
};

// Says whether a message is the reply to one particular request. Apart from the probe's HID++
// 1.0 error form, matchers ignore the message kind: a long reply answers a short request.
class ReplyMatcher {
public:
    // HID++ 2.0: the same device index, feature index, function and software id; or the error
    // report (feature index 0xFF) naming the request's feature index and function byte; or the
    // HID++ 1.0 error report (sub-id 0x8F) naming them, as a receiver answers for an empty or
    // sleeping pairing slot.
    static ReplyMatcher hidpp20(const Message& request) noexcept;
    // HID++ 1.0 long-register read: sub-id 0x83 with the address (and p0, when given); or the
    // error report (sub-id 0x8F) for sub-id 0x83 and the address.
    static ReplyMatcher long_register(std::uint8_t device_index, std::uint8_t address,
                                      std::optional<std::uint8_t> expected_p0) noexcept;
    // The protocol probe: the request's own header; or a short HID++ 1.0 error report for
    // sub-id 0 whose p0 is the request's function byte.
    static ReplyMatcher probe(const Message& request) noexcept;

    bool operator()(const Message& message) const noexcept;

private:
    enum class Kind : std::uint8_t { Hidpp20, LongRegister, Probe };
    ReplyMatcher(Kind kind, std::uint8_t device_index, std::uint8_t feature_index, std::uint8_t function_byte,
                 std::optional<std::uint8_t> p0) noexcept
        : kind_(kind), device_index_(device_index), feature_index_(feature_index), function_byte_(function_byte), p0_(p0) {}

    Kind kind_;
    std::uint8_t device_index_;
    std::uint8_t feature_index_;
    std::uint8_t function_byte_;
    std::optional<std::uint8_t> p0_{};
};

// A report's bytes as the diagnostic hook sees them: a 64-byte buffer, zero after the report.
struct RawReport {
    std::array<std::uint8_t, 64> bytes{};
    std::size_t length = 0;

    static RawReport of(std::span<const std::uint8_t> report) noexcept;
    std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), length}; }
};

// How a request ended, as told to the hook.
enum class OutcomeCode : std::uint8_t { Reply = 0, Timeout = 1, ChannelError = 2, NoResponse = 3, Cancelled = 4 };

struct ChannelEvent {
    // Before a report is written; with the request id when a request sent it.
    struct Sent {
        RawReport report;
        std::optional<std::uint64_t> request_id;
    };
    // For every HID++ report read; with the id of the request it completed.
    struct Received {
        RawReport report;
        std::optional<std::uint64_t> request_id;
    };
    // For every report read that is not HID++.
    struct NotHidpp {
        RawReport report;
    };
    // When a request ends or is abandoned.
    struct Outcome {
        std::uint64_t request_id;
        OutcomeCode code;
    };
    std::variant<Sent, Received, NotHidpp, Outcome> event;
};

// A diagnostic hook told about every report and request outcome. It runs on the thread where
// the event happens (the reader thread for reads); an exception escaping it is caught, traced
// and the event lost.
class ChannelObserver {
public:
    virtual ~ChannelObserver() = default;
    virtual void observe(ChannelEvent event) = 0;
};

// Called on the reader thread with every HID++ report, and whether that report completed a
// request. Observers filter for themselves, must not block, and hold no lock of the channel.
using Observer = std::function<void(const Message& message, bool matched)>;

namespace detail {
// A registered observer with what its removal waits for: a call in progress on the reader.
struct ObserverSlot {
    explicit ObserverSlot(Observer observer) : observer(std::move(observer)) {}
    const Observer observer;
    std::mutex mutex;
    std::condition_variable idle;
    bool removed = false;
    std::thread::id running{};  // the thread calling the observer, if one is
};
using ObserverMap = sync::Mutex<std::unordered_map<std::uint32_t, std::shared_ptr<ObserverSlot>>>;
class PendingTable;
using SharedPendingTable = sync::Mutex<PendingTable>;
}  // namespace detail

// Keeps one observer registered; destroying it unregisters the observer and, unless that
// happens on the reader thread itself, waits until a call of the observer in progress has
// returned, so an observer never runs after its registration is gone. It holds the channel's
// observer map only weakly, so it keeps neither the channel nor its reader thread alive, and
// outliving the channel is harmless.
class ObserverRegistration {
public:
    ObserverRegistration() = default;
    ObserverRegistration(ObserverRegistration&& other) noexcept;
    ObserverRegistration& operator=(ObserverRegistration&& other) noexcept;
    ~ObserverRegistration();

    std::uint32_t id() const noexcept { return id_; }

private:
    friend class Channel;
    ObserverRegistration(std::weak_ptr<detail::ObserverMap> map, std::uint32_t id) noexcept
        : map_(std::move(map)), id_(id) {}
    void reset() noexcept;

    std::weak_ptr<detail::ObserverMap> map_;
    std::uint32_t id_ = 0;
};

class Channel {
    struct Key {};

public:
    // Reads the transport's ids and report kinds (from its report descriptor when it does not
    // say) and starts the reader thread. A node that takes neither kind fails with
    // HidppNotSupported, before any thread starts.
    static std::expected<std::shared_ptr<Channel>, ChannelError> create(
        std::shared_ptr<const Transport> transport, std::shared_ptr<ChannelObserver> hook = nullptr,
        ChannelOptions options = {});

    Channel(Key, std::shared_ptr<const Transport> transport, std::shared_ptr<ChannelObserver> hook,
            ChannelOptions options, ReportKinds kinds);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The generic request: fits the message to the node's report kinds, waits for admission,
    // sends it and waits for the reply that `matcher` accepts, at most the request time-out.
    std::expected<Message, ChannelError> request(const Request& request, const ReplyMatcher& matcher,
                                                 bool distinguish_by_payload, const Cancel& cancel = {});

    // Writes one report; registers nothing and waits for no reply. A node that takes no report
    // within the request time-out fails with Timeout.
    std::expected<void, ChannelError> send(const Message& message,
                                           std::optional<std::uint64_t> request_id = std::nullopt) const;
    // For messages whose reply nobody waits for: the kind rule of requests, then send().
    std::expected<void, ChannelError> send_no_reply(const Message& message) const;

    // 1, 2, ..., 15, 1, ...; never 0, which marks notifications.
    std::uint8_t next_software_id() noexcept;

    // Whether the device at `device_index` answers a ping before `cancel` gives up. A receiver's
    // report that no such device is there is no answer; its own HID++ 1.0 error is one.
    bool ping(std::uint8_t device_index, const Cancel& cancel);

    // The requests one thread makes while a Sequence of it lasts. A request that times out costs
    // that request: the next one is preceded by a ping, and sent when the node answers it. When
    // it does not, or once the sequence has had its one time-out and `after_timeout` has passed
    // since, the rest fail at once with Cancelled and are not sent, so a node that stopped
    // answering holds its caller for one time-out and at most `after_timeout` more. Requests of
    // the sequence that have no stop of their own are abandoned on the sequence's `stop`.
    // Sequences opened inside one on the same thread join it (its stop prevails); requests of
    // other threads are not concerned. One thread at a time opens sequences on a channel (the
    // daemon's main thread).
    class Sequence {
    public:
        explicit Sequence(Channel& channel, std::stop_token stop = {});
        ~Sequence();
        Sequence(const Sequence&) = delete;
        Sequence& operator=(const Sequence&) = delete;

        // Nothing more of it is sent.
        bool stalled() const noexcept;
        // How many of its requests ended without the node's reply (timed out, abandoned, not
        // sent): what they asked is not known to be done.
        unsigned unanswered() const noexcept;
        // How many of those were not sent at all: the node never saw them.
        unsigned unsent() const noexcept;

    private:
        Channel& channel_;
        bool outermost_;
    };
    // Whether the calling thread's sequence on this channel has stalled; false outside one.
    bool sequence_stalled() const noexcept;

    // Registers an observer (see Observer) until the returned registration is destroyed.
    [[nodiscard]] ObserverRegistration observe(Observer observer);

    std::uint16_t vendor_id() const noexcept { return vendor_id_; }
    std::uint16_t product_id() const noexcept { return product_id_; }
    bool short_ok() const noexcept { return kinds_.short_reports; }
    bool long_ok() const noexcept { return kinds_.long_reports; }
    const Transport& transport() const noexcept { return *transport_; }
    const ChannelOptions& options() const noexcept { return options_; }

    // The pending-request table, shared with the reader thread (for this library's own use).
    detail::SharedPendingTable& pending() const noexcept;

private:
    // send() within `limit`: false when the limit came first.
    std::expected<bool, ChannelError> write(const Message& message, std::optional<std::uint64_t> request_id,
                                            const WriteLimit& limit) const;
    std::chrono::nanoseconds reply_poll() const noexcept;
    void note_reply_time(std::chrono::nanoseconds took) noexcept;
    bool in_sequence() const noexcept;
    // For a request of the calling thread's sequence: whether it may be sent (after the ping
    // that follows a time-out), with the sequence's stop and limit put into `cancel`.
    bool admit_to_sequence(std::uint8_t device_index, Cancel& cancel);
    // A failure of the calling thread's request, told to its sequence.
    void note_failure(const ChannelError& error) const noexcept;

    std::shared_ptr<ChannelObserver> hook_;
    std::shared_ptr<const Transport> transport_;
    ChannelOptions options_;
    std::atomic<std::uint64_t> request_counter_{1};
    std::shared_ptr<detail::SharedPendingTable> pending_;
    std::shared_ptr<detail::ObserverMap> observers_;
    std::atomic<std::uint8_t> software_id_{1};
    std::atomic<std::uint32_t> observer_ids_{1};
    // A moving average of reply times, which decides whether requests poll (see reply_poll).
    std::atomic<std::int64_t> reply_time_ns_{0};
    // The thread whose sequence is open (none: no sequence). What follows is that thread's alone
    // while its sequence lasts.
    std::atomic<std::thread::id> sequence_thread_{};
    struct SequenceState {
        std::stop_token stop;
        // Set by the sequence's first time-out: the end of what is left to the rest of it.
        std::optional<std::chrono::steady_clock::time_point> grace_end;
        bool pinged = false;
        bool stalled = false;
        unsigned unanswered = 0;
        unsigned unsent = 0;
    };
    mutable SequenceState sequence_;
    std::uint16_t vendor_id_;
    std::uint16_t product_id_;
    ReportKinds kinds_;
    std::shared_ptr<const sync::EventFd> shutdown_;
    std::jthread reader_;
};

namespace channel {

// Whether the descriptor's input report `report_id` (or its only report, when it declares no
// ids) starts with a non-constant field whose usages begin on page 0xFF00 and span `usage`.
// Asked for (0x10, 1) for short HID++ reports and (0x11, 2) for long ones.
bool descriptor_supports(const ReportDescriptor& descriptor, std::uint8_t report_id, std::uint16_t usage);

}  // namespace channel
}  // namespace hidpp
