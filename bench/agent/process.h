#pragma once
// What the daemon's measurements read of their own process: its threads' states and CPU time
// (/proc/self/task), its resident memory (/proc/self/status), and a virtual input writer that
// stamps the moment each batch reaches it.
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <linux/input.h>

#include "orvel_inject/keymap.h"
#include "orvel_inject/virtual_input.h"
#include "orvel_testing/xkb_text.h"

namespace orveld_bench {

using Clock = std::chrono::steady_clock;

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<int> thread_ids() {
    std::vector<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(std::stoi(entry.path().filename().string()));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The scheduler state letter of a thread ('R', 'S', ...), from the field after the name.
inline char thread_state(int tid) {
    const std::string stat = read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits until every other thread of the process sleeps: a report still on its way keeps at
// least one of them runnable (the sender stays so until the next one has been woken), so
// this is the moment the whole path is idle.
inline void wait_until_quiet() {
    const int self = static_cast<int>(::gettid());
    for (;;) {
        bool quiet = true;
        for (const int tid : thread_ids())
            if (tid != self && thread_state(tid) != 'S') {
                quiet = false;
                break;
            }
        if (quiet) return;
        ::sched_yield();
    }
}

// Time on the CPU (nanoseconds) and times scheduled in, from /proc/<tid>/schedstat.
struct ThreadCpu {
    std::uint64_t ns = 0;
    std::uint64_t runs = 0;
};
inline ThreadCpu thread_cpu(int tid) {
    std::istringstream in(read_file("/proc/self/task/" + std::to_string(tid) + "/schedstat"));
    ThreadCpu cpu;
    std::uint64_t waited = 0;
    in >> cpu.ns >> waited >> cpu.runs;
    return cpu;
}
inline std::map<int, ThreadCpu> all_thread_cpu() {
    std::map<int, ThreadCpu> out;
    for (const int tid : thread_ids()) out[tid] = thread_cpu(tid);
    return out;
}

// A field of /proc/self/status in kB (VmRSS, VmHWM, RssAnon, RssFile).
inline long status_kb(const std::string& name) {
    std::istringstream in(read_file("/proc/self/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Writes nothing; stamps the first batch after arm() and remembers whether it pressed `key`.
class Stamp {
public:
    void arm(std::uint16_t key) {
        key_ = key;
        matched_ = false;
        middle_.store(0, std::memory_order_release);
        at_.store(0, std::memory_order_release);
        armed_.store(true, std::memory_order_release);
    }
    void written(Clock::time_point now, std::span<const std::byte> bytes) {
        if (!armed_.exchange(false, std::memory_order_acq_rel)) return;
        for (std::size_t at = 0; at + sizeof(input_event) <= bytes.size(); at += sizeof(input_event)) {
            input_event e;
            std::memcpy(&e, bytes.data() + at, sizeof e);
            if (e.type == EV_KEY && e.code == key_ && e.value == 1) matched_ = true;
        }
        at_.store(now.time_since_epoch().count(), std::memory_order_release);
        at_.notify_one();
    }
    // Blocks until the armed batch came; its time.
    Clock::time_point wait() {
        at_.wait(0, std::memory_order_acquire);
        return Clock::time_point(Clock::duration(at_.load(std::memory_order_acquire)));
    }
    bool matched() const { return matched_; }

    // The moment the second thread of the path took the report (the first such after arm()).
    void took(Clock::time_point now) {
        Clock::rep none = 0;
        middle_.compare_exchange_strong(none, now.time_since_epoch().count(), std::memory_order_acq_rel);
    }
    Clock::time_point middle() const { return Clock::time_point(Clock::duration(middle_.load(std::memory_order_acquire))); }

private:
    std::atomic<bool> armed_{false};
    std::atomic<Clock::rep> at_{0};
    std::atomic<Clock::rep> middle_{0};
    std::uint16_t key_ = 0;
    bool matched_ = false;
};

class StampingWriter : public orvel_inject::Writer {
public:
    explicit StampingWriter(std::shared_ptr<Stamp> stamp) : stamp_(std::move(stamp)) {}
    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        stamp_->written(Clock::now(), bytes);
        return bytes.size();
    }

private:
    std::shared_ptr<Stamp> stamp_;
};

inline orvel_inject::VirtualInput stamping_input(std::shared_ptr<Stamp> stamp) {
    auto keymap = orvel_inject::Keymap::from_text(orvel_inject_test::layout_text("us"));
    return orvel_inject::VirtualInput(std::move(*keymap), std::make_unique<StampingWriter>(std::move(stamp)));
}

}  // namespace orveld_bench
