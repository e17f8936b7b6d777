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

// The CPU time a thread of this process has used so far; zero once it is gone.
std::chrono::nanoseconds cpu_time(pid_t thread);

// How many of the process's descriptors are open on `file`.
std::size_t descriptors_open_on(const std::filesystem::path& file);

}  // namespace orvel_vm
