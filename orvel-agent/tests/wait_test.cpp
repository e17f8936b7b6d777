#include "orveld/wait.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orveld {
namespace {

using namespace std::chrono_literals;

TEST(IntervalTimer, TicksAtOnceThenHandsOutEveryMissedTickOneByOne) {
    auto timer = IntervalTimer::start(10ms);
    ASSERT_TRUE(timer.has_value());
    pollfd pfd{timer->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    EXPECT_TRUE(timer->take());
    EXPECT_FALSE(timer->take());
    std::this_thread::sleep_for(55ms);  // five periods go by untaken
    int ticks = 0;
    while (timer->take()) ++ticks;
    EXPECT_GE(ticks, 4);
    EXPECT_LE(ticks, 6);
}

TEST(SignalInput, SignalsThatArriveUntakenAreTakenAsOne) {
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        auto input = SignalInput::listen({SIGUSR1});
        ASSERT_TRUE(input.has_value());
        EXPECT_FALSE(input->take());
        ::pthread_kill(::pthread_self(), SIGUSR1);
        ::pthread_kill(::pthread_self(), SIGUSR1);
        pollfd pfd{input->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
        EXPECT_TRUE(input->take());
        EXPECT_FALSE(input->take());
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(SignalInput, EitherSignalIsTakenAndALookLeavesItWaiting) {
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        auto input = SignalInput::listen({SIGUSR1, SIGUSR2});
        ASSERT_TRUE(input.has_value());
        for (const int signo : {SIGUSR2, SIGUSR1}) {
            EXPECT_FALSE(input->pending());
            ::pthread_kill(::pthread_self(), signo);
            EXPECT_TRUE(input->pending()) << signo;
            EXPECT_TRUE(input->pending()) << signo;
            EXPECT_TRUE(input->take()) << signo;
            EXPECT_FALSE(input->pending()) << signo;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace
}  // namespace orveld
