// Starting a compositor under test as a child process with a log file of its own.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace orvel_testing::detail {

// Starts `args` (the program looked up on PATH) with exactly `env`, reading /dev/null and
// writing stdout and stderr to `log`. Under root it runs as nobody, whom the test's runtime
// directory belongs to then. The child's pid in `pid` (-1 on failure); posix_spawn's error.
int spawn_logged(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& log,
                 pid_t& pid);

int pidfd_open(pid_t pid);

// Asks the child to end, kills it if it has not within a few seconds, reaps it and closes its
// pidfd (either may be -1).
void end_child(pid_t pid, int pidfd);

// A file's whole text; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

}  // namespace orvel_testing::detail
