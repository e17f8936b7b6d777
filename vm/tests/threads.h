#pragma once
// What the kernel knows about this process's threads and open files, for checks that a
// thread stays idle and that a descriptor was closed.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <set>

namespace orvel_vm {

// The ids of the process's threads.
std::set<pid_t> thread_ids();

// Waits, at most `limit`, until `thread` is no longer listed. A joined thread may still be for a
// moment: the join returns when the thread lets go of its memory, a step before the kernel drops
// it from the list.
bool thread_gone(pid_t thread, std::chrono::milliseconds limit);

// The CPU time a thread of this process has used so far; zero once it is gone.
std::chrono::nanoseconds cpu_time(pid_t thread);

// How many of the process's descriptors are open on `file`.
std::size_t descriptors_open_on(const std::filesystem::path& file);

}  // namespace orvel_vm
