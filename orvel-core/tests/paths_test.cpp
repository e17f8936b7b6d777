/*
 * Tests how orvel_core::paths resolves its directories from XDG_CONFIG_HOME, XDG_STATE_HOME,
 * XDG_RUNTIME_DIR and HOME, and how the lock-file record is read and written. ScopedEnv sets the
 * four variables for one scope and puts the previous values back afterwards. The LockRecord
 * fixture points the runtime directory at a scratch directory, so lock_holder and write_pid work
 * on a real file at a known place. PrintTo lets failing comparisons show which LockHolder
 * alternative was produced.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "orvel_core/paths.h"
#include "scratch_dir.h"

namespace orvel_core::paths {

// Placed in the holder types' namespace so GoogleTest's printer finds it. Any holder that is
// neither Pid nor NoFile is printed as NoPid.
void PrintTo(const LockHolder& holder, std::ostream* os) {
    if (const auto* pid = std::get_if<Pid>(&holder))
        *os << "Pid(" << pid->value << ")";
    else if (std::holds_alternative<NoFile>(holder))
        *os << "NoFile";
    else
        *os << "NoPid";
}

namespace {

using orvel_core::testing::read_file;
using orvel_core::testing::ScratchDir;
using orvel_core::testing::write_file;
using Path = std::optional<std::filesystem::path>;
using Value = std::optional<std::string>;  // none: unset

// The order matches ScopedEnv's parameters and the indices of saved_ and apply.
constexpr std::array kVariables = {"XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                                   "HOME"};

// Sets the directory variables for one test and puts the process's own values back after.
class ScopedEnv {
public:
    // The process's values are captured before anything is changed, so the destructor can restore
    // them.
    ScopedEnv(Value config_home, Value state_home, Value runtime_dir, Value home) {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            const char* value = std::getenv(kVariables[i]);
            saved_[i] = value ? Value(value) : std::nullopt;
        }
        apply({config_home, state_home, runtime_dir, home});
    }
    ~ScopedEnv() { apply(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // An absent value unsets the variable, while an empty string sets it to empty. The table
    // treats these two cases differently.
    static void apply(const std::array<Value, 4>& values) {
        for (std::size_t i = 0; i < kVariables.size(); ++i) {
            if (values[i])
                ::setenv(kVariables[i], values[i]->c_str(), 1);
            else
                ::unsetenv(kVariables[i]);
        }
    }
    // One optional per entry of kVariables, in the same order. nullopt means the variable was
    // unset.
    std::array<Value, 4> saved_;
};

struct DirCase {
    const char* name;
    Value config_home, state_home, runtime_dir, home;
    Path config, state, runtime;
};

// Names the unset case in tables where an empty string means "set but empty".
const std::nullopt_t unset = std::nullopt;

// The rows show that empty or relative XDG values are ignored. The runtime directory falls back to
// the state directory. HOME is used even when it is empty, which gives relative paths. Without
// HOME, only absolute XDG values produce a path.
TEST(Paths, FollowTheDirectoryRules) {
    const DirCase cases[] = {
        {"only HOME", unset, unset, unset, "/home/u",
         "/home/u/.config/orvel", "/home/u/.local/state/orvel", "/home/u/.local/state/orvel"},
        {"absolute XDG values", "/cfg", "/st", "/run/user/1000", "/home/u",
         "/cfg/orvel", "/st/orvel", "/run/user/1000/orvel"},
        {"trailing separators", "/cfg/", "/st/", "/run/user/1000/", "/home/u/",
         "/cfg/orvel", "/st/orvel", "/run/user/1000/orvel"},
        {"empty XDG values fall back", "", "", "", "/home/u",
         "/home/u/.config/orvel", "/home/u/.local/state/orvel", "/home/u/.local/state/orvel"},
        {"relative XDG values fall back", "cfg", "./st", "run", "/home/u",
         "/home/u/.config/orvel", "/home/u/.local/state/orvel", "/home/u/.local/state/orvel"},
        {"runtime falls back to an XDG state", unset, "/st", "relative", "/home/u",
         "/home/u/.config/orvel", "/st/orvel", "/st/orvel"},
        {"no HOME, nothing else", unset, unset, unset, unset, unset, unset, unset},
        {"no HOME, empty and relative", "", "st", "", unset, unset, unset, unset},
        {"no HOME, absolute runtime only", "cfg", unset, "/run/user/1000", unset,
         unset, unset, "/run/user/1000/orvel"},
        {"no HOME, absolute state", unset, "/st", unset, unset, unset, "/st/orvel", "/st/orvel"},
        {"empty HOME is used as it is", unset, unset, unset, "",
         ".config/orvel", ".local/state/orvel", ".local/state/orvel"},
        {"root HOME", unset, unset, unset, "/", "/.config/orvel", "/.local/state/orvel",
         "/.local/state/orvel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created inside the loop, so each case starts from the same four variables and the old
        // values return after the last case.
        ScopedEnv env(c.config_home, c.state_home, c.runtime_dir, c.home);
        EXPECT_EQ(base_dir("XDG_CONFIG_HOME", ".config"), c.config);
        EXPECT_EQ(base_dir("XDG_STATE_HOME", ".local/state"), c.state);
        EXPECT_EQ(runtime_dir(), c.runtime);
        // The files hang off their directories: config.toml under the config directory, and
        // orveld.lock and status.toml under the runtime directory. When a directory is missing, so
        // is its file.
        EXPECT_EQ(config_file(), c.config ? Path(*c.config / "config.toml") : unset);
        EXPECT_EQ(lock_file(), c.runtime ? Path(*c.runtime / "orveld.lock") : unset);
        EXPECT_EQ(status_file(), c.runtime ? Path(*c.runtime / "status.toml") : unset);
    }
}

// Confirms the destructor restores HOME to exactly what it was, including when it was unset.
TEST(Paths, RestoreTheEnvironmentAfterATest) {
    const char* before = std::getenv("HOME");
    const Value saved = before ? Value(before) : unset;
    {
        ScopedEnv env(unset, unset, unset, "/elsewhere");
        EXPECT_STREQ(std::getenv("HOME"), "/elsewhere");
    }
    const char* after = std::getenv("HOME");
    EXPECT_EQ(after ? Value(after) : unset, saved);
}

TEST(Paths, NoHomeSaysWhatIsMissing) {
    EXPECT_EQ(NoHome::message(), "neither $HOME nor the XDG base directories are set");
    EXPECT_EQ(NoHome::debug(), "NoHome");
}

class LockRecord : public ::testing::Test {
protected:
    ScratchDir dir_;
    // Members initialise in declaration order, so dir_ exists before its path is used here. They
    // are destroyed in reverse order, so the environment is restored before the directory is
    // removed.
    ScopedEnv env_{unset, unset, dir_.path().string(), "/nonexistent"};
    // The runtime directory resolves to the scratch directory plus "orvel", so this is where
    // lock_file() points.
    std::filesystem::path lock_ = dir_ / "orvel/orveld.lock";
};

struct HolderCase {
    std::string text;
    LockHolder expected;
};

// Accepted text is a decimal number with an optional single sign, surrounded by Unicode white
// space and within the int32 range. Anything else, including empty text, embedded spaces, hex, a
// NUL byte or invalid UTF-8, gives NoPid.
TEST_F(LockRecord, ReadsTheHolderFromTheText) {
    const HolderCase cases[] = {
        {"4242", Pid{4242}},
        {"4242\n", Pid{4242}},
        {"  +17  ", Pid{17}},
        {"-5", Pid{-5}},
        {"007", Pid{7}},
        {"2147483647", Pid{2147483647}},
        {"-2147483648", Pid{-2147483647 - 1}},
        {"\t\r\n\v\f 42 \u0085\u00A0\u2003\u3000", Pid{42}},
        {"", NoPid{}},
        {" \n", NoPid{}},
        {"+", NoPid{}},
        {"-", NoPid{}},
        {"+-1", NoPid{}},
        {"12a", NoPid{}},
        {"4 2", NoPid{}},
        {"0x10", NoPid{}},
        {"2147483648", NoPid{}},
        {"-2147483649", NoPid{}},
        {"99999999999999999999", NoPid{}},
        {"\u200B42", NoPid{}},  // zero-width space is not white space
        {"\u0661\u0662", NoPid{}},  // digits, but not ASCII ones
        {std::string("42\0", 3), NoPid{}},
        {"42\xff", NoPid{}},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        write_file(lock_, c.text);
        EXPECT_EQ(lock_holder(), c.expected);
    }
}

// NoFile is reported only when the file is absent. A directory in its place, or no resolvable
// runtime directory at all, gives NoPid.
TEST_F(LockRecord, TellsAMissingFileFromOtherFaults) {
    EXPECT_EQ(lock_holder(), LockHolder{NoFile{}});  // not even the directory exists

    std::filesystem::create_directories(lock_);
    EXPECT_EQ(lock_holder(), LockHolder{NoPid{}});  // a directory where the file should be

    // This nested scope unsets all four variables. Its destructor brings back the fixture's values
    // before the fixture's own ScopedEnv runs.
    ScopedEnv no_dirs(unset, unset, unset, unset);
    EXPECT_EQ(lock_holder(), LockHolder{NoPid{}});
}

TEST_F(LockRecord, WritesOnlyTheOwnPid) {
    // Thirteen digits, longer than any pid, so leftover bytes would show if write_pid did not
    // truncate.
    write_file(lock_, "1234567890123");
    const int fd = ::open(lock_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 0, SEEK_END), 13);  // the record still starts at the beginning
    const auto written = write_pid(fd);
    ::close(fd);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // The file holds exactly the decimal pid, with no trailing newline or leftovers.
    EXPECT_EQ(read_file(lock_), std::to_string(::getpid()));
    EXPECT_EQ(lock_holder(), LockHolder{Pid{::getpid()}});
}

TEST_F(LockRecord, ReportsTheFailureToWrite) {
    write_file(lock_, "99");
    // A read-only descriptor makes the write fail, and the test expects the old content to survive
    // untouched.
    const int fd = ::open(lock_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto written = write_pid(fd);
    ::close(fd);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(read_file(lock_), "99");
}

}  // namespace
}  // namespace orvel_core::paths
