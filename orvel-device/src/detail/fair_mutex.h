#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvel_device::detail {

// A ticket lock: waiters get the lock in the order they asked for it, so writes from several
// request threads go out in arrival order.
class FairMutex {
public:
    void lock() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_++;
        turn_.wait(lock, [&] { return serving_ == ticket; });
    }

    void unlock() {
        {
            std::lock_guard lock(mutex_);
            ++serving_;
        }
        turn_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

}  // namespace orvel_device::detail
