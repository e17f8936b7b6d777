#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel_testing/child_process.h"
#include "orvel_testing/daemon_home.h"

namespace orveld::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Home = orvel_testing::DaemonHome;
using orvel_testing::Child;
using orvel_testing::ChildResult;

ChildResult run_orveld(const Home& home, std::vector<std::string> extra = {}) {
    Child child(ORVELD_BINARY, home.env(std::move(extra)));
    return child.finish();
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Orveld, ASecondInstanceReportsTheHolderInFourLinesAndLeavesItsLockAlone) {
    Home home;
    std::filesystem::create_directories(home.lock().parent_path());
    std::ofstream(home.lock()) << "4242";
    const int fd = ::open(home.lock().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const ChildResult result = run_orveld(home);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: claiming sole ownership\n\nCaused by:\n    another orveld is already running (pid 4242)\n");
    EXPECT_EQ(read_file(home.lock()), "4242");
    ::close(fd);
}

TEST(Orveld, ABadConfigurationEndsTheRunWithItsReportAndRemovesTheLock) {
    Home home;
    std::ofstream(home.config()) << "[device\n";
    const ChildResult result = run_orveld(home);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Error: reading " + home.config().string() + "\n\nCaused by:\n"));
    EXPECT_THAT(result.err, HasSubstr("is not a valid configuration"));
    EXPECT_FALSE(std::filesystem::exists(home.lock()));
}

TEST(Orveld, WithoutACompositorItEndsBeforeLookingForTheMouse) {
    Home home;
    const ChildResult result = run_orveld(home, {"NO_COLOR=1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Error: reading the compositor's keyboard layout\n"));
    EXPECT_THAT(result.out, HasSubstr(" INFO orveld: configuration loaded path=" + home.config().string() + "\n"));
    EXPECT_THAT(result.out, Not(HasSubstr("\x1b[")));
    EXPECT_THAT(result.out, Not(HasSubstr("mouse")));
    EXPECT_FALSE(std::filesystem::exists(home.lock()));
}

TEST(Orveld, LogLinesFollowTheFilterAndTheColourChoice) {
    Home home;
    const ChildResult coloured = run_orveld(home);
    EXPECT_THAT(coloured.out, HasSubstr("\x1b[32m INFO\x1b[0m"));
    const ChildResult warnings_only = run_orveld(home, {"ORVELD_LOG=warn", "NO_COLOR=1"});
    EXPECT_THAT(warnings_only.out, Not(HasSubstr("INFO")));
    const ChildResult silent = run_orveld(home, {"ORVELD_LOG="});
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.status, 1);
    const ChildResult invalid = run_orveld(home, {"ORVELD_LOG=orveld=loud,warn", "NO_COLOR=1"});
    EXPECT_THAT(invalid.out, HasSubstr(" INFO orveld: configuration loaded"));
}

}  // namespace
}  // namespace orveld::testing
