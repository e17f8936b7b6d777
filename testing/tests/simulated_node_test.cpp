// The simulated node's device end against a host that goes away or stops reading.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "orvel_testing/simulated_node.h"

namespace {

using hidpp::Message;
using orvel_testing::SimulatedNode;
using orvel_testing::Simulator;

// Pushes from a thread of its own until told to stop, counting the pushes.
struct Pusher {
    explicit Pusher(std::shared_ptr<Simulator> sim)
        : thread([this, sim = std::move(sim)](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  sim->push(Message::make_long(0xFF, 0x04, 0x00));
                  ++pushed;
              }
          }) {}
    void wait_for(std::size_t count) const {
        while (pushed.load() < count) std::this_thread::yield();
    }
    std::atomic<std::size_t> pushed = 0;
    std::jthread thread;
};

TEST(SimulatedNode, PushesRacingItsDestructionAreDropped) {
    for (int round = 0; round < 20; ++round) {
        auto sim = std::make_shared<Simulator>(std::make_shared<orvel_testing::EchoModel>());
        auto node = std::make_unique<SimulatedNode>(sim);
        Pusher pusher(sim);
        pusher.wait_for(1);
        node.reset();  // while pushes go on
        const auto after = pusher.pushed.load();
        pusher.wait_for(after + 1);
    }
}

// How many long reports a socketpair like the node's holds before a send would wait.
std::size_t reports_a_socket_holds() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    const auto report = Message::make_long(0xFF, 0x04, 0x00);
    std::size_t held = 0;
    while (::send(fds[1], report.bytes().data(), report.bytes().size(), MSG_DONTWAIT) > 0) ++held;
    ::close(fds[0]);
    ::close(fds[1]);
    return held;
}

// Nothing reads the host end: pushes wait for room, and the node's teardown ends them.
TEST(SimulatedNode, TeardownEndsWritesThatWaitForAHostThatDoesNotRead) {
    const std::size_t held = reports_a_socket_holds();
    ASSERT_GT(held, 0u);
    auto sim = std::make_shared<Simulator>(std::make_shared<orvel_testing::EchoModel>());
    auto node = std::make_unique<SimulatedNode>(sim);
    Pusher pusher(sim);
    pusher.wait_for(held);  // the next push waits for room
    node.reset();
    const auto after = pusher.pushed.load();
    pusher.wait_for(after + 1);
}

}  // namespace
