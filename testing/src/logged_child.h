// Starting a compositor or bus under test as a child process that ends with the test process,
// in a scratch directory that a later start removes when its test process was killed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "orvel_testing/scratch_dir.h"

namespace orvel_testing::detail {

struct SpawnSpec {
    std::vector<std::string> args;  // args[0] is looked up on PATH unless it holds a slash
    std::vector<std::string> env;   // exactly the child's environment
    std::filesystem::path log;      // stdout and stderr, truncated; empty keeps the test's own
    std::vector<std::pair<int, int>> fds;  // (ours, theirs): the child's `theirs` is a copy of `ours`
    bool as_nobody = false;         // under root, the child runs as uid 65534
};

// Starts a child that reads /dev/null and gets SIGKILL when the test process ends, however it
// ends. The child's pid in `pid` (-1 on failure); 0 or the errno of what failed.
int spawn(const SpawnSpec& spec, pid_t& pid);

// spawn() with `log` and, under root, as uid 65534, whom the test's runtime directory belongs
// to then.
int spawn_logged(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& log,
                 pid_t& pid);

int pidfd_open(pid_t pid);

// Asks the child to end, kills it if it has not within a few seconds, reaps it and closes its
// pidfd (either may be -1).
void end_child(pid_t pid, int pidfd);

// A file's whole text; empty when it cannot be read.
std::string slurp(const std::filesystem::path& p);

}  // namespace orvel_testing::detail
