#pragma once
// The simulated HID++ node, independent of how reports reach it.
//
// A Simulator is a function from a report written to the node to the reports it sends back,
// plus a sink through which it sends reports on its own (notifications, released late replies).
// A Model answers requests (a scripted table, the simulated mouse, the Bolt receiver); Faults
// alter what the model answers (delay, hold back, stay silent, lose the request on its way,
// answer with an error report, use a wrong software id, send duplicates). Drivers move the
// reports: SimulatedNode over a socketpair, or a uhid device in the VM tier. Every Simulator
// call is thread-safe.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "hidpp/protocol.h"

namespace orvel_testing {

using Report = std::vector<std::uint8_t>;

// Answers the requests of one simulated node; the Simulator serialises every call.
class Model {
public:
    virtual ~Model() = default;
    // The replies to `request`, in order; none leaves it unanswered.
    virtual std::vector<hidpp::Message> answer(const hidpp::Message& request) = 0;
};

// Which requests something applies to; unset fields match anything.
struct Match {
    std::optional<std::uint8_t> device_index{};
    std::optional<std::uint8_t> feature_index{};
    std::optional<std::uint8_t> function{};     // high nibble of the function byte
    std::optional<std::uint8_t> software_id{};  // low nibble
    std::vector<std::uint8_t> params{};         // leading parameter bytes

    bool matches(const hidpp::Message& request) const noexcept;
};

// The error report a fault answers with: HID++ 2.0 (feature index 0xFF) or HID++ 1.0 (sub-id 0x8F).
struct ErrorReply {
    enum class Protocol { Hidpp20, Hidpp10 };
    Protocol protocol = Protocol::Hidpp20;
    std::uint8_t code = 0;
};

struct Fault {
    static constexpr unsigned kAlways = std::numeric_limits<unsigned>::max();

    Match match{};
    unsigned skip = 0;       // matching requests let through untouched first
    unsigned times = kAlways;  // then applied to this many

    bool silent = false;                      // answer nothing
    bool lost = false;                        // the request never reaches the model: nothing done, nothing answered
    std::optional<ErrorReply> error{};          // answer this error report instead
    std::optional<std::uint8_t> software_id{};  // replies carry this software id instead
    bool short_reply = false;                 // replies come back short (p3 on lost)
    unsigned copies = 1;                      // send each reply this many times
    std::chrono::milliseconds delay{0};       // send the replies this much later
    bool hold = false;                        // keep the replies until release_held()
};

// A report to send back, at once or after `delay`.
struct Outgoing {
    Report report;
    std::chrono::milliseconds delay{0};
};

// The error report for `request`.
hidpp::Message error_report(const hidpp::Message& request, ErrorReply error);

class Simulator {
public:
    using Sink = std::function<void(std::span<const std::uint8_t> report)>;

    explicit Simulator(std::shared_ptr<Model> model);

    // The core: takes one report written to the node and yields the reports to send back.
    // Reports that are not HID++ are recorded and answered with nothing.
    std::vector<Outgoing> handle(std::span<const std::uint8_t> report);

    // Where unsolicited reports go; set by the driver.
    void set_sink(Sink sink);
    // Sends a report on the node's own initiative (a notification, or anything at all).
    void push(const hidpp::Message& message);
    void push(std::span<const std::uint8_t> report);

    void add_fault(Fault fault);
    void clear_faults();
    // Sends every held reply, in order. Returns how many.
    std::size_t release_held();
    std::size_t held_count() const;

    // Every report written to the node, in order.
    std::vector<Report> received() const;
    // The HID++ messages among them.
    std::vector<hidpp::Message> requests() const;
    // Waits until at least `count` reports were written to the node.
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;

    // Runs `f` under the simulator's lock, so a test may read or change its model's state
    // while the driver thread handles requests.
    template <class F>
    auto locked(F&& f) {
        std::lock_guard lock(mutex_);
        return f();
    }

private:
    struct ActiveFault {
        Fault fault;
        unsigned seen = 0;
        unsigned applied = 0;
    };

    void send(std::span<const std::uint8_t> report);

    mutable std::mutex mutex_;
    mutable std::condition_variable received_cv_;
    std::shared_ptr<Model> model_;
    std::vector<ActiveFault> faults_;
    std::vector<Report> received_;
    std::vector<Report> held_;
    std::shared_ptr<Sink> sink_;
};

// Answers every request with a long message of the request's header and parameters.
class EchoModel : public Model {
public:
    std::vector<hidpp::Message> answer(const hidpp::Message& request) override;
};

// Answers from a table: the first entry whose match accepts a request replies with the
// request's header and the entry's parameters. Unmatched requests go unanswered.
class TableModel : public Model {
public:
    struct Entry {
        Match match{};
        std::vector<std::uint8_t> params{};
        hidpp::MessageType type = hidpp::MessageType::Long;
    };

    explicit TableModel(std::vector<Entry> entries = {}) : entries_(std::move(entries)) {}
    void add(Entry entry) { entries_.push_back(std::move(entry)); }
    std::vector<hidpp::Message> answer(const hidpp::Message& request) override;

private:
    std::vector<Entry> entries_;
};

// A reply to `request`: its header with `params` (zero-filled), short or long.
hidpp::Message reply_to(const hidpp::Message& request, std::span<const std::uint8_t> params,
                        hidpp::MessageType type = hidpp::MessageType::Long);

}  // namespace orvel_testing
