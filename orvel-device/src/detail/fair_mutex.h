#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace orvel_device::detail {

// A ticket lock: waiters get the lock in the order they asked for it, so writes from several
// request threads go out in arrival order.
class FairMutex {
public:
    void lock() { lock_until(std::chrono::steady_clock::time_point::max()); }

    // As lock(), giving up at `deadline` (false); a waiter that gave up loses its turn.
    bool lock_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        const auto mine = [&] { return serving_ == ticket; };
        if (deadline == std::chrono::steady_clock::time_point::max()) {
            turn_.wait(lock, mine);
            return true;
        }
        if (turn_.wait_until(lock, deadline, mine)) return true;
        abandoned_.insert(ticket);
        return false;
    }

    void unlock() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
            while (abandoned_.erase(serving_) > 0) ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
    std::set<std::uint64_t> abandoned_;  // tickets whose waiters gave up
};

}  // namespace orvel_device::detail
