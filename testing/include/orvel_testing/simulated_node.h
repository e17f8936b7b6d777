#pragma once
// A simulated hidraw node: a socketpair whose device end a thread of its own serves with a
// Simulator. Hand transport() to a hidpp::Channel.
//
//   auto sim = std::make_shared<orvel_testing::Simulator>(std::make_shared<orvel_testing::EchoModel>());
//   orvel_testing::SimulatedNode node(sim);
//   auto channel = hidpp::Channel::create(node.transport()).value();
#include <memory>
#include <mutex>
#include <thread>

#include "hidpp/sync.h"
#include "orvel_testing/simulator.h"
#include "orvel_testing/socketpair_transport.h"

namespace orvel_testing {

class SimulatedNode {
public:
    explicit SimulatedNode(std::shared_ptr<Simulator> simulator, NodeIdentity identity = {});
    ~SimulatedNode();
    SimulatedNode(const SimulatedNode&) = delete;
    SimulatedNode& operator=(const SimulatedNode&) = delete;

    // The host end.
    const std::shared_ptr<SocketpairTransport>& transport() const noexcept { return transport_; }
    Simulator& simulator() const noexcept { return *simulator_; }

    // The device goes away: its end closes, and the host end reads end of file.
    void close_device_end();

private:
    // The device end, shared with the simulator's sink: a push that took the sink just before
    // the node went finds the end closed instead of a destroyed node.
    struct DeviceEnd {
        std::mutex mutex;
        int fd = -1;
        hidpp::sync::EventFd closing;  // ends a write waiting for room, and the serving thread
        // Waits for room while nothing reads the host end, until the end closes.
        void write(std::span<const std::uint8_t> report);
    };

    void serve();

    std::shared_ptr<Simulator> simulator_;
    std::shared_ptr<SocketpairTransport> transport_;
    std::shared_ptr<DeviceEnd> device_;
    std::jthread thread_;
};

}  // namespace orvel_testing
