/*
 * Runs the built daemon as a child process inside a throwaway home and checks four things: its
 * exit status, its report on standard error, its log lines on standard output, and what it leaves
 * at the lock path. Each test first arranges the home: a lock another process holds, a broken
 * configuration, a symlink at the lock path, a compositor socket that never answers, or a closed
 * standard output. It then starts the binary through run_orveld or a raw posix_spawn and inspects
 * the result once the child has ended. Most runs stop early with status 1 because no compositor
 * answers, so start-up can be tested without a display or a mouse.
 */
#include <signal.h>
#include <sys/file.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel_testing/child_process.h"
#include "orvel_testing/daemon_home.h"
#include "orvel_testing/silent_socket.h"

namespace orveld::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Home = orvel_testing::DaemonHome;
using orvel_testing::Child;
using orvel_testing::ChildResult;

// Starts the binary with the home's environment plus `extra` entries in NAME=value form, and
// blocks until it ends; the result carries the status and both captured outputs.
ChildResult run_orveld(const Home& home, std::vector<std::string> extra = {}) {
    Child child(ORVELD_BINARY, home.env(std::move(extra)));
    return child.finish();
}

// Reads the whole file back, so a test can prove the daemon left its contents untouched.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Orveld, ASecondInstanceReportsTheHolderInFourLinesAndLeavesItsLockAlone) {
    Home home;
    std::filesystem::create_directories(home.lock().parent_path());
    // The lock is held by this test process through flock, not by pid 4242, so the report below
    // proves the daemon reads the pid from the file's contents.
    std::ofstream(home.lock()) << "4242";
    const int fd = ::open(home.lock().c_str(), O_RDWR | O_CLOEXEC);
    // A non-blocking exclusive flock held here makes the daemon's own attempt fail, just as a
    // running instance would.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    const ChildResult result = run_orveld(home);
    EXPECT_EQ(result.status, 1);
    // Matched whole: the context line, a blank line, "Caused by:", and the single cause indented
    // four spaces.
    EXPECT_EQ(result.err, "Error: claiming sole ownership\n\nCaused by:\n    another orveld is already running (pid 4242)\n");
    // The losing instance must neither truncate nor rewrite the holder's pid.
    EXPECT_EQ(read_file(home.lock()), "4242");
    ::close(fd);
}

TEST(Orveld, ABadConfigurationEndsTheRunWithItsReportAndRemovesTheLock) {
    Home home;
    // An unclosed table header, so parsing fails after start-up has begun and the error path must
    // still clean up the lock.
    std::ofstream(home.config()) << "[device\n";
    const ChildResult result = run_orveld(home);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Error: reading " + home.config().string() + "\n\nCaused by:\n"));
    EXPECT_THAT(result.err, HasSubstr("is not a valid configuration"));
    EXPECT_FALSE(std::filesystem::exists(home.lock()));
}

TEST(Orveld, WithoutACompositorItEndsBeforeLookingForTheMouse) {
    Home home;
    // NO_COLOR=1 lets the log line below be matched as plain text.
    const ChildResult result = run_orveld(home, {"NO_COLOR=1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, StartsWith("Error: reading the compositor's keyboard layout\n"));
    EXPECT_THAT(result.out, HasSubstr(" INFO orveld: configuration loaded path=" + home.config().string() + "\n"));
    // "\x1b[" begins an ANSI escape sequence; with NO_COLOR set, none may appear anywhere.
    EXPECT_THAT(result.out, Not(HasSubstr("\x1b[")));
    // No mention of the mouse shows that the run stopped before any device was looked for.
    EXPECT_THAT(result.out, Not(HasSubstr("mouse")));
    EXPECT_FALSE(std::filesystem::exists(home.lock()));
}

TEST(Orveld, LogLinesFollowTheFilterAndTheColourChoice) {
    Home home;
    const ChildResult coloured = run_orveld(home);
    // Without NO_COLOR, the level is wrapped in the ANSI green and reset sequences.
    EXPECT_THAT(coloured.out, HasSubstr("\x1b[32m INFO\x1b[0m"));
    const ChildResult warnings_only = run_orveld(home, {"ORVELD_LOG=warn", "NO_COLOR=1"});
    EXPECT_THAT(warnings_only.out, Not(HasSubstr("INFO")));
    // An empty filter silences every line, yet the run still fails in the same way.
    const ChildResult silent = run_orveld(home, {"ORVELD_LOG="});
    EXPECT_EQ(silent.out, "");
    EXPECT_EQ(silent.status, 1);
    // A directive with a level the filter cannot parse does not silence the default info lines.
    const ChildResult invalid = run_orveld(home, {"ORVELD_LOG=orveld=loud,warn", "NO_COLOR=1"});
    EXPECT_THAT(invalid.out, HasSubstr(" INFO orveld: configuration loaded"));
}

TEST(Orveld, StartedWithStandardOutputClosedItLogsIntoNoFileOfItsOwn) {
    // Otherwise the first descriptor it opens (the hang-up signal's) becomes descriptor 1, and
    // every log line fails to write there.
    Home home;
    // A broken configuration ends the run quickly, with its report on standard error.
    std::ofstream(home.config()) << "[device\n";
    // posix_spawn needs a null-terminated array of char*; these point into `env`, so `env` must
    // outlive the spawn.
    std::vector<std::string> env = home.env();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int err[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the copy that dup2 places at
    // descriptor 2 survives the exec.
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclose(&actions, 1);
    ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // posix_spawn takes a non-const argv, hence the cast; argv[0] is the binary's path.
    char* argv[] = {const_cast<char*>(ORVELD_BINARY), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, ORVELD_BINARY, &actions, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    // The parent's write end was closed above, so read returns end-of-file once the child exits.
    std::string text;
    char buffer[4096];
    // Reads until end-of-file or an error; the child's report is small, but it may arrive in
    // pieces.
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 1 shows the configuration error path ran to its end, rather than the process dying
    // some other way.
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_THAT(text, StartsWith("Error: reading "));
    // The absence of this complaint shows that log lines did not land on a descriptor the daemon
    // had opened itself.
    EXPECT_THAT(text, Not(HasSubstr("could not write a log line")));
}

TEST(Orveld, AnInterruptOrATerminationWhileTheCompositorDoesNotAnswerEndsItAtOnce) {
    using namespace std::chrono_literals;
    // Each signal runs in a fresh home with its own socket; the trace names the signal on failure.
    for (const int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(::strsignal(signo));
        Home home;
        // The compositor's socket, which the daemon reaches through WAYLAND_DISPLAY and then waits
        // on for the keyboard layout.
        orvel_testing::SilentSocket compositor;
        ASSERT_TRUE(compositor.ok());
        // With a compositor to reach, the ring thread lays out text; fontconfig frees its cache
        // only in FcFini, which pango never calls, and a leak-checking build would report it.
        const auto suppressions = home.config().parent_path() / "lsan.supp";
        // A LeakSanitizer suppression file; print_suppressions=0 keeps the suppression summary out
        // of the captured output.
        std::ofstream(suppressions) << "leak:libfontconfig.so\n";
        Child child(ORVELD_BINARY, home.env({"WAYLAND_DISPLAY=" + compositor.path(), "NO_COLOR=1",
                                             "LSAN_OPTIONS=print_suppressions=0:suppressions=" + suppressions.string()}));
        // Waiting for this line means configuration has loaded and the lock has been taken before
        // the signal is sent; on failure, the output so far is shown.
        ASSERT_TRUE(child.wait_for_output(" INFO orveld: configuration loaded", 30s)) << child.output();
        ASSERT_TRUE(std::filesystem::exists(home.lock()));

        // Timing starts just before the signal, so `took` measures shutdown alone.
        const auto sent = std::chrono::steady_clock::now();
        child.signal(signo);
        const ChildResult result = child.finish(30s);
        const auto took = std::chrono::steady_clock::now() - sent;
        // An interrupt or a termination is a clean exit: status 0 and nothing on standard error.
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        // The read gives up when the signal comes; a generous limit, for a loaded machine.
        EXPECT_LT(took, 10s);
        // That line would appear only if the layout read had finished, so the read was cut short.
        EXPECT_THAT(result.out, Not(HasSubstr("keyboard layout read")));
        EXPECT_FALSE(std::filesystem::exists(home.lock()));
        // The signal path removes both the lock and the status file.
        EXPECT_FALSE(std::filesystem::exists(home.status()));
    }
}

TEST(Orveld, ALinkAtTheLockPathIsReportedAndNotFollowed) {
    Home home;
    // The link target lies outside the lock's directory, so any write through the link would show
    // up in `target`.
    const std::filesystem::path target = home.config().parent_path() / "target";
    std::ofstream(target) << "keep";
    std::filesystem::create_directories(home.lock().parent_path());
    std::filesystem::create_symlink(target, home.lock());

    const ChildResult result = run_orveld(home);
    EXPECT_EQ(result.status, 1);
    // With two causes, the chain numbers them 0 and 1; the second is the system's text for ELOOP,
    // which is what an open of the final link yields when it is not followed.
    EXPECT_EQ(result.err, "Error: claiming sole ownership\n\nCaused by:\n"
                          "    0: could not use the lock at " + home.lock().string() + "\n"
                          "    1: Too many levels of symbolic links\n");
    // The link was neither followed nor written through, and it stays in place.
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(home.lock()));
}

}  // namespace
}  // namespace orveld::testing
