/*
 * Tests hidpp::sync's queue and lock-poisoning mutex. The queue is made as a sender/receiver pair
 * whose copies all count as open ends. A receiver sees the end only after every sender copy is
 * gone and the queued items are drained, and send fails once every receiver copy is gone. An
 * optional bound drops the oldest items and counts them. The receiver's descriptor is readable
 * while items wait or after closing, and pops can also end on a stop token or a deadline.
 */
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>
#include <vector>

#include "hidpp/sync.h"

namespace {

using namespace std::chrono_literals;
using hidpp::sync::make_queue;

// A zero timeout makes poll report the present state without blocking; a result of 1 means the one
// descriptor has an event.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Two sender copies: the queue closes only when both are destroyed. closed() is already true while
// items remain, and they still pop in send order. Only then does pop return nullopt instead of
// blocking.
TEST(Queue, DeliversQueuedItemsThenReportsTheEndOnceEverySenderIsGone) {
    auto [sender, receiver] = make_queue<int>();
    {
        auto second = sender;
        second.send(1);
        sender.send(2);
        auto gone = std::move(sender);
    }
    EXPECT_TRUE(receiver.closed());
    EXPECT_EQ(receiver.pop(), 1);
    EXPECT_EQ(receiver.try_pop(), 2);
    EXPECT_EQ(receiver.pop(), std::nullopt);
}

// Send keeps succeeding while any receiver copy lives. After the last one goes, closed() turns
// true and send returns false.
TEST(Queue, SendReportsThatNoReceiverRemains) {
    auto [sender, receiver] = make_queue<int>();
    auto copy = receiver;
    { auto gone = std::move(receiver); }
    EXPECT_FALSE(sender.closed());
    EXPECT_TRUE(sender.send(1));
    { auto gone = std::move(copy); }
    EXPECT_TRUE(sender.closed());
    EXPECT_FALSE(sender.send(2));
}

// keep_newest(3) trims the five queued items to 3, 4, 5, dropping two. dropped() returns the count
// since its last call and resets, hence 2 and then 0. Sending 6 and 7 into the full queue drops 3
// and 4, yet send still reports true. Removing the bound lets 8 join without a drop, leaving 5, 6,
// 7, 8.
TEST(Queue, ABoundKeepsTheNewestItemsAndCountsTheDroppedOnes) {
    auto [sender, receiver] = make_queue<int>();
    for (int i = 1; i <= 5; ++i) sender.send(i);
    receiver.keep_newest(3);  // trims what is queued already
    EXPECT_EQ(receiver.dropped(), 2u);
    EXPECT_EQ(receiver.dropped(), 0u);
    for (int i = 6; i <= 7; ++i) EXPECT_TRUE(sender.send(i));
    EXPECT_EQ(receiver.dropped(), 2u);
    receiver.keep_newest(std::nullopt);
    sender.send(8);
    EXPECT_EQ(receiver.dropped(), 0u);
    std::vector<int> out;
    while (auto item = receiver.try_pop()) out.push_back(*item);
    EXPECT_EQ(out, (std::vector<int>{5, 6, 7, 8}));
    EXPECT_FALSE(readable(receiver.fd()));
}

TEST(Queue, DescriptorIsReadableWhileItemsAreQueuedOrTheQueueIsClosed) {
    auto [sender, receiver] = make_queue<int>();
    const int fd = receiver.fd();
    EXPECT_FALSE(readable(fd));
    sender.send(1);
    sender.send(2);
    EXPECT_TRUE(readable(fd));
    receiver.try_pop();
    EXPECT_TRUE(readable(fd));
    receiver.try_pop();
    EXPECT_FALSE(readable(fd));
    { auto gone = std::move(sender); }
    EXPECT_TRUE(readable(fd));
}

TEST(Queue, DescriptorTakenAfterItemsArrivedIsAlreadyReadable) {
    auto [sender, receiver] = make_queue<int>();
    sender.send(1);
    EXPECT_TRUE(readable(receiver.fd()));
}

// Another thread requests the stop, and pop returns nullopt, although the queue is still open.
// jthread joins when the test ends.
TEST(Queue, PopReturnsNothingWhenStopped) {
    auto [sender, receiver] = make_queue<int>();
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    EXPECT_EQ(receiver.pop(stop.get_token()), std::nullopt);
    EXPECT_FALSE(receiver.closed());
}

TEST(Queue, PopUntilGivesUpAtItsDeadline) {
    auto [sender, receiver] = make_queue<int>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.pop_until(start + 20ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// Each producer holds its own sender copy, and the original is moved out and destroyed inside the
// block. The jthreads join at the block's end, so the queue closes once all 8000 items are sent.
// Items from different producers may interleave, but each producer's sequence must arrive in
// order.
TEST(Queue, KeepsEachProducersOrderUnderConcurrentSends) {
    constexpr int kProducers = 4;
    constexpr int kEach = 2000;
    auto [sender, receiver] = make_queue<std::pair<int, int>>();
    {
        std::vector<std::jthread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([p, s = sender] {
                for (int i = 0; i < kEach; ++i) s.send({p, i});
            });
        auto gone = std::move(sender);
    }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto item = receiver.pop()) {
        EXPECT_EQ(item->second, next[item->first]++);
        ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
}

// Throwing while the guard is held poisons the mutex. Catching the exception does not clear it, so
// the next lock ends the process with "mutex poisoned". The threadsafe death-test style runs the
// statement in a freshly started process.
TEST(MutexDeathTest, LockingAPoisonedMutexIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    hidpp::sync::Mutex<int> mutex(0);
    EXPECT_DEATH(
        {
            try {
                auto guard = mutex.lock();
                *guard = 1;
                throw 1;
            } catch (int) {
            }
            auto again = mutex.lock();
        },
        "mutex poisoned");
}

}  // namespace
