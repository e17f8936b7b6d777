/*
 * Answers HID++ requests for tests. handle records each raw report, parses it, asks the Model for
 * replies and, when an armed Fault matches, alters them: drops the request, swaps in an error,
 * silences, shortens, rewrites the software id, copies, delays or holds them. Replies go back to
 * the caller as Outgoing values, while pushed reports and released held reports go out through the
 * sink installed with set_sink. One mutex guards the received list, faults, held reports and the
 * sink pointer, and the sink is always called outside it.
 */
#include "orvel_testing/simulator.h"

#include <algorithm>

namespace orvel_testing {

using hidpp::Message;

// Each unset field matches anything; params is compared as a prefix, so only as many request
// params as are listed are checked.
bool Match::matches(const Message& request) const noexcept {
    if (device_index && *device_index != request.device_index()) return false;
    if (feature_index && *feature_index != request.feature_index()) return false;
    if (function && *function != request.function()) return false;
    if (software_id && *software_id != request.software_id()) return false;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (request.param(i) != params[i]) return false;
    return true;
}

Message error_report(const Message& request, ErrorReply error) {
    if (error.protocol == ErrorReply::Protocol::Hidpp10)
        return Message::make_short(request.device_index(), hidpp::kHidpp10Error, request.feature_index(),
                                   {request.function_byte(), error.code, 0});
    return Message::make_long(request.device_index(), hidpp::kHidpp20ErrorIndex, request.feature_index(),
                              {request.function_byte(), error.code});
}

// params is truncated or zero-padded to the long parameter size; a short reply keeps only the
// first three bytes.
Message reply_to(const Message& request, std::span<const std::uint8_t> params, hidpp::MessageType type) {
    std::array<std::uint8_t, Message::kLongParams> p{};
    std::copy_n(params.begin(), std::min(params.size(), p.size()), p.begin());
    if (type == hidpp::MessageType::Short)
        return Message::make_short(request.device_index(), request.feature_index(), request.function_byte(),
                                   {p[0], p[1], p[2]});
    return Message::make_long(request.device_index(), request.feature_index(), request.function_byte(), p);
}

// Mirrors the request's params back as the single reply.
std::vector<Message> EchoModel::answer(const Message& request) {
    return {reply_to(request, request.params())};
}

// The first matching entry wins; a request no entry matches gets no reply.
std::vector<Message> TableModel::answer(const Message& request) {
    for (const auto& entry : entries_)
        if (entry.match.matches(request)) return {reply_to(request, entry.params, entry.type)};
    return {};
}

Simulator::Simulator(std::shared_ptr<Model> model) : model_(std::move(model)) {}

std::vector<Outgoing> Simulator::handle(std::span<const std::uint8_t> report) {
    std::unique_lock lock(mutex_);
    // The report is recorded before parsing, so unparseable reports also count for received() and
    // wait_received.
    received_.emplace_back(report.begin(), report.end());
    received_cv_.notify_all();
    const auto request = Message::parse(report);
    if (!request) return {};

    const Fault* fault = nullptr;
    // Only the first fault that matches and is still armed applies. seen counts every match, so
    // with skip 2 and times 1 the first two matching requests pass untouched, the third is altered
    // and later ones pass again.
    for (auto& active : faults_) {
        if (!active.fault.match.matches(*request)) continue;
        if (++active.seen <= active.fault.skip || active.applied >= active.fault.times) continue;
        ++active.applied;
        fault = &active.fault;
        break;
    }
    // A lost request never reaches the model, so the model's answer is not even computed.
    if (fault && fault->lost) return {};
    auto replies = model_->answer(*request);
    if (!fault) {
        std::vector<Outgoing> out;
        for (const auto& reply : replies) out.push_back({Report(reply.bytes().begin(), reply.bytes().end())});
        return out;
    }

    // The alterations apply in this order: the error replaces the replies, silent then clears
    // them, and shortening and the software id rewrite act on what is left.
    if (fault->error) replies = {error_report(*request, *fault->error)};
    if (fault->silent) replies.clear();
    if (fault->short_reply) {
        for (auto& reply : replies)
            reply = Message::make_short(reply.device_index(), reply.feature_index(), reply.function_byte(),
                                        {reply.param(0), reply.param(1), reply.param(2)});
    }
    if (fault->software_id) {
        for (auto& reply : replies) {
            auto bytes = Report(reply.bytes().begin(), reply.bytes().end());
            // The high nibble of byte 3 is kept and its low four bits take the fault's software
            // id.
            bytes[3] = static_cast<std::uint8_t>((bytes[3] & 0xF0) | (*fault->software_id & 0x0F));
            reply = *Message::parse(bytes);
        }
    }
    std::vector<Outgoing> out;
    for (const auto& reply : replies) {
        // Each reply is emitted copies times, so copies of zero sends nothing; every copy is
        // either held for release_held or returned with the fault's delay.
        for (unsigned copy = 0; copy < fault->copies; ++copy) {
            Report bytes(reply.bytes().begin(), reply.bytes().end());
            if (fault->hold)
                held_.push_back(std::move(bytes));
            else
                out.push_back({std::move(bytes), fault->delay});
        }
    }
    return out;
}

void Simulator::set_sink(Sink sink) {
    std::lock_guard lock(mutex_);
    // An empty sink detaches: pushes are then dropped, not called through an empty function.
    sink_ = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void Simulator::send(std::span<const std::uint8_t> report) {
    // The sink is copied under the lock and called outside it, so set_sink may replace it during a
    // call without destroying the function in use.
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink) (*sink)(report);
}

void Simulator::push(const Message& message) { send(message.bytes()); }

void Simulator::push(std::span<const std::uint8_t> report) { send(report); }

void Simulator::add_fault(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back({std::move(fault)});
}

void Simulator::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// The held reports are swapped out under the lock and sent in order through the sink; the return
// value is how many were released.
std::size_t Simulator::release_held() {
    std::vector<Report> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
    }
    for (const auto& report : held) send(report);
    return held.size();
}

std::size_t Simulator::held_count() const {
    std::lock_guard lock(mutex_);
    return held_.size();
}

std::vector<Report> Simulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Reports that do not parse as messages are left out.
std::vector<Message> Simulator::requests() const {
    std::vector<Message> out;
    for (const auto& report : received())
        if (auto m = Message::parse(report)) out.push_back(*m);
    return out;
}

// Returns true once at least count reports have arrived, or false if the timeout passes first.
bool Simulator::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return received_cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

}  // namespace orvel_testing
