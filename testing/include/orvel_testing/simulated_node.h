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
    void serve(std::stop_token stop);
    void write(std::span<const std::uint8_t> report);

    std::shared_ptr<Simulator> simulator_;
    std::shared_ptr<SocketpairTransport> transport_;
    std::mutex device_mutex_;
    int device_fd_ = -1;
    hidpp::sync::EventFd stop_;
    std::jthread thread_;
};

}  // namespace orvel_testing
