/*
 * Exercises IntervalTimer and SignalInput. Each offers a descriptor that polls readable when
 * something is waiting and a take() that consumes it. The timer ticks at once and then returns
 * each missed period from a separate take. Signals of one kind that arrive untaken are taken as
 * one, and pending() looks without consuming. The signal tests save the thread's signal mask and
 * restore it afterwards, so whatever mask listen leaves does not outlive them.
 */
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
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto timer = IntervalTimer::start(10ms);
    ASSERT_TRUE(timer.has_value());
    pollfd pfd{timer->fd(), POLLIN, 0};
    // The first tick comes at once; one second is only a bound for a slow machine.
    ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    EXPECT_TRUE(timer->take());
    // A loaded machine may hold this thread past a period anywhere here, so the counts are
    // checked against the time that really went by.
    int ticks = timer->take() ? 1 : 0;
    // Only while under one period has gone by can no second tick be expected.
    if (Clock::now() - started < 10ms) {
        EXPECT_EQ(ticks, 0);
    }
    // 55ms spans at least five whole periods.
    std::this_thread::sleep_for(55ms);  // five periods go by untaken
    while (timer->take()) ++ticks;
    EXPECT_GE(ticks, 5);
    // The first take is not in ticks, so ticks is bounded by the whole periods elapsed: after
    // 62ms, at most 6.
    EXPECT_LE(ticks, (Clock::now() - started) / 10ms);
}

TEST(SignalInput, SignalsThatArriveUntakenAreTakenAsOne) {
    sigset_t before;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        auto input = SignalInput::listen({SIGUSR1});
        ASSERT_TRUE(input.has_value());
        // Nothing has been raised yet.
        EXPECT_FALSE(input->take());
        ::pthread_kill(::pthread_self(), SIGUSR1);
        ::pthread_kill(::pthread_self(), SIGUSR1);
        pollfd pfd{input->fd(), POLLIN, 0};
        // Both signals are raised before any take, so one take consumes both and the next finds
        // nothing.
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
        // Each signal on its own: pending() stays true when asked twice, and only take() clears
        // it.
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
