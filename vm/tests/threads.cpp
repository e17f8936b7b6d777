/*
 * Reads the process's own entries under /proc: thread ids from the task directory, a thread's CPU
 * time from its schedstat file, and the targets of the fd symlinks. thread_gone polls thread_ids
 * about once a millisecond until the id is gone or the limit runs out.
 */
#include "threads.h"

#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace orvel_vm {

std::set<pid_t> thread_ids() {
    std::set<pid_t> ids;
    std::error_code error;
    // An unreadable directory gives an empty set, because the error is caught in the error_code
    // and not thrown.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error))
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return ids;
}

bool thread_gone(pid_t thread, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // With a 5 s limit the loop makes at most about 5000 rounds, each one listing the task
    // directory again.
    while (thread_ids().contains(thread)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::chrono::nanoseconds cpu_time(pid_t thread) {
    // The first field of schedstat is the time spent on the CPU, in nanoseconds.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/schedstat");
    // If the file cannot be opened because the thread has exited, the extraction fails and on_cpu
    // stays 0.
    long long on_cpu = 0;
    in >> on_cpu;
    return std::chrono::nanoseconds(on_cpu);
}

std::size_t descriptors_open_on(const std::filesystem::path& file) {
    // A file removed since it was opened reads as "<path> (deleted)".
    const auto deleted = file.string() + " (deleted)";
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // A descriptor closed between the listing and this call gives an empty target with error
        // set, and an empty path matches neither form. The iterator's own descriptor on
        // /proc/self/fd is listed too, but it never points at `file`.
        auto target = std::filesystem::read_symlink(entry.path(), error);
        if (target == file || target == deleted) ++count;
    }
    return count;
}

}  // namespace orvel_vm
