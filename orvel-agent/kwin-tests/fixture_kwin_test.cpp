// The compositor fixtures' children end with a test process that is killed, and the next start
// of a fixture removes the directory it left.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvel_testing/child_process.h"
#include "orvel_testing/headless_kwin.h"
#include "orvel_testing/headless_sway.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a held fixture started: its processes (as pidfds) and directories.
struct Held {
    std::vector<int> pidfds;
    std::vector<fs::path> dirs;
};

Held parse(const std::string& output) {
    Held held;
    std::istringstream in(output);
    for (std::string word, value; in >> word;) {
        if (word == "pid" && in >> value) {
            held.pidfds.push_back(static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(value), 0)));
        } else if (word == "dir" && in >> value) {
            held.dirs.emplace_back(value);
        }
    }
    return held;
}

bool ended(int pidfd, std::chrono::milliseconds limit) {
    pollfd pfd{pidfd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) == 1;
}

TEST(FixturesOfAKilledTestProcess, EndAndTheNextStartRemovesTheirDirectories) {
    for (const std::string which : {"kwin", "sway"}) {
        SCOPED_TRACE(which);
        if (which == "sway" && !orvel_testing::sway_installed()) continue;
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ORVEL_HOLD_FIXTURE=" + which);
        orvel_testing::Child child(fs::read_symlink("/proc/self/exe"), env);
        ASSERT_TRUE(child.wait_for_output("held\n", 60s)) << child.output();
        const Held held = parse(child.output());
        ASSERT_EQ(held.pidfds.size(), which == "kwin" ? 2u : 1u) << child.output();
        for (const int pidfd : held.pidfds) ASSERT_GE(pidfd, 0);
        for (const auto& dir : held.dirs) ASSERT_TRUE(fs::exists(dir)) << dir;

        child.signal(SIGKILL);
        // Generous: the kernel's signal is immediate, but the machine may be loaded.
        for (const int pidfd : held.pidfds) {
            EXPECT_TRUE(ended(pidfd, 30s)) << "a child of the killed test process still runs";
            ::close(pidfd);
        }

        // Its children may end before it has let go of its directory's lock: its spawning
        // thread can exit before the rest of it.
        EXPECT_EQ(child.finish(30s).status, 128 + SIGKILL);
        std::string error;
        if (which == "kwin") {
            ASSERT_TRUE(orvel_testing::HeadlessKwin::start({}, error)) << error;
        } else {
            ASSERT_TRUE(orvel_testing::HeadlessSway::start("", error)) << error;
        }
        for (const auto& dir : held.dirs) EXPECT_FALSE(fs::exists(dir)) << dir;
    }
}

}  // namespace
