#pragma once
// What the HID++ library's tests share: a simulated node with a channel over it, a hook that
// records channel events, and an observer that queues what the reader offers it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <ostream>
#include <thread>
#include <vector>

#include "hidpp/channel.h"
#include "hidpp/sync.h"
#include "hidpp/device.h"
#include "orvel_testing/bolt_receiver.h"
#include "orvel_testing/mouse.h"
#include "orvel_testing/simulated_node.h"
#include "orvel_testing/simulator.h"

namespace hidpp {
// Readable failure output for messages.
inline void PrintTo(const Message& message, std::ostream* out) { *out << message.debug(); }
}  // namespace hidpp

namespace hidpp_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Rig {
    explicit Rig(std::shared_ptr<orvel_testing::Model> model = std::make_shared<orvel_testing::EchoModel>(),
                 hidpp::ChannelOptions options = {}, orvel_testing::NodeIdentity identity = {},
                 std::shared_ptr<hidpp::ChannelObserver> hook = nullptr)
        : sim(std::make_shared<orvel_testing::Simulator>(std::move(model))),
          node(sim, std::move(identity)),
          channel(hidpp::Channel::create(node.transport(), std::move(hook), options).value()) {}

    std::shared_ptr<orvel_testing::Simulator> sim;
    orvel_testing::SimulatedNode node;
    std::shared_ptr<hidpp::Channel> channel;
};

// The MX Master 4 stand-in on a node of its own, with a channel over it.
struct MouseRig {
    explicit MouseRig(orvel_testing::MouseState state = orvel_testing::mx_master_4(), hidpp::ChannelOptions options = {})
        : mouse(std::make_shared<orvel_testing::MouseModel>(std::move(state))),
          sim(std::make_shared<orvel_testing::Simulator>(mouse)),
          node(sim, orvel_testing::mouse_node()),
          channel(hidpp::Channel::create(node.transport(), nullptr, options).value()) {}

    // The identified device; fails the test when it does not open.
    hidpp::HidppDevice open(const hidpp::DeviceOptions& options = {}) {
        auto device = hidpp::HidppDevice::open(channel, hidpp::kNodeDeviceIndex, options);
        if (!device || !*device) throw std::runtime_error("the simulated mouse did not open");
        return std::move(**device);
    }
    // The last request the mouse received.
    hidpp::Message last_request() const { return sim->requests().back(); }
    template <class F>
    auto state(F&& f) {
        return sim->locked([&] { return f(mouse->state()); });
    }

    std::shared_ptr<orvel_testing::MouseModel> mouse;
    std::shared_ptr<orvel_testing::Simulator> sim;
    orvel_testing::SimulatedNode node;
    std::shared_ptr<hidpp::Channel> channel;
};

class RecordingHook : public hidpp::ChannelObserver {
public:
    void observe(hidpp::ChannelEvent event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
    }

    std::vector<hidpp::ChannelEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The outcome codes told so far, in order.
    std::vector<hidpp::OutcomeCode> outcomes() const {
        std::vector<hidpp::OutcomeCode> out;
        for (const auto& e : events())
            if (auto* o = std::get_if<hidpp::ChannelEvent::Outcome>(&e.event)) out.push_back(o->code);
        return out;
    }

    bool wait_outcomes(std::size_t count, std::chrono::milliseconds timeout = 5s) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& e : events_) n += std::holds_alternative<hidpp::ChannelEvent::Outcome>(e.event);
            return n >= count;
        });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<hidpp::ChannelEvent> events_;
};

struct Seen {
    hidpp::Message message;
    bool matched;
};

// An observer that queues every report the reader offers it.
struct Watch {
    explicit Watch(hidpp::Channel& channel) {
        auto [sender, receiver] = hidpp::sync::make_queue<Seen>();
        seen = std::move(receiver);
        registration = channel.observe(
            [sender = std::move(sender)](const hidpp::Message& m, bool matched) { sender.send({m, matched}); });
    }
    std::optional<Seen> next(std::chrono::milliseconds timeout = 5s) { return seen->pop_until(Clock::now() + timeout); }

    std::optional<hidpp::sync::Receiver<Seen>> seen;
    hidpp::ObserverRegistration registration;
};

// For state that no event announces (a request parked in the pending table): polls `pred`
// until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The threads of this process.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace hidpp_test
