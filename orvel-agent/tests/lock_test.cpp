/*
 * Tests orveld::Lock, the single-instance lock at $XDG_RUNTIME_DIR/orvel/orveld.lock, which stores
 * the holder's pid and removes its file when dropped. Each fixture test gets a fresh temporary
 * directory, with XDG_RUNTIME_DIR set to its not-yet-created "run" subdirectory. ChildHolder forks
 * a process that holds the lock, either through Lock::claim or a bare flock, so the parent can
 * test contention against a real second process. The race test drives orveld::detail::claim with a
 * callback that runs between opening the file and asking for the lock.
 */
#include "orveld/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "orveld/error.h"
#include "orvel_testing/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using orveld::Lock;
using orveld::LockError;
using orvel_testing::ScopedEnv;

// If the file cannot be opened, nothing is streamed, so the result is an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A holder of the lock in a child process, there until the test lets it go.
class ChildHolder {
public:
    // `claim`: the child takes the lock through Lock::claim; otherwise it only locks the
    // file, leaving its content alone.
    explicit ChildHolder(bool claim, const fs::path& file = {}) {
        // The ready pipe carries one status byte from child to parent. The release pipe is never
        // written: the parent closes its end, and the child's blocking read then returns at end of
        // file.
        int ready[2], release[2];
        EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // 0 means the lock is held, 2 means Lock::claim failed, and 3 means open or flock
            // failed. The same value is sent as the ready byte and used as the exit code.
            int status = 0;
            {
                std::optional<Lock> lock;
                // In the flock-only case, the descriptor is never closed by hand, so the lock
                // lasts until _exit closes it.
                int fd = -1;
                if (claim) {
                    auto claimed = Lock::claim();
                    if (claimed) lock.emplace(std::move(*claimed));
                    else status = 2;
                } else {
                    fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
                    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) status = 3;
                }
                const char byte = static_cast<char>(status);
                (void)!::write(ready[1], &byte, 1);
                char ignored;
                (void)!::read(release[0], &ignored, 1);  // until the parent closes its end
            }  // the lock goes here, removing its file
            ::_exit(status);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        // Waits up to ten seconds for the byte. If it times out, or the child dies before writing
        // so read sees end of file, status stays -1 and ok_ is false.
        pollfd pfd{ready[0], POLLIN, 0};
        char status = -1;
        if (::poll(&pfd, 1, 10'000) == 1) (void)!::read(ready[0], &status, 1);
        ::close(ready[0]);
        ok_ = status == 0;
    }
    ~ChildHolder() { finish(); }

    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }
    // Lets the child drop its lock and end; its exit status.
    int finish() {
        // Only the first call closes the pipe and reaps the child. Later calls, including the
        // destructor's, return the cached raw waitpid status, where 0 means a normal exit with
        // code 0.
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
            ::waitpid(pid_, &status_, 0);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    int status_ = 0;
    bool ok_ = false;
};

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX suffix in place, so tmpl then holds the created directory's
        // name.
        char tmpl[] = "/tmp/orvel-lock-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        runtime_.emplace("XDG_RUNTIME_DIR", (root_ / "run").c_str());
    }
    void TearDown() override {
        // The environment override is dropped before the directory tree it pointed into is
        // deleted.
        runtime_.reset();
        fs::remove_all(root_);
    }

    fs::path lock_file() const { return root_ / "run" / "orvel" / "orveld.lock"; }

    fs::path root_;
    std::optional<ScopedEnv> runtime_;
};

TEST_F(LockTest, HoldsThePidWithoutLineFeedAndDroppingRemovesIt) {
    {
        auto lock = Lock::claim();
        ASSERT_TRUE(lock.has_value()) << lock.error().debug();
        EXPECT_EQ(lock->path(), lock_file());
        // The content is compared exactly, so the pid must be written with no trailing newline.
        EXPECT_EQ(read_file(lock_file()), std::to_string(::getpid()));
        // Claiming creates run/orvel itself, with at least full owner permissions.
        EXPECT_EQ(fs::status(root_ / "run" / "orvel").permissions() & fs::perms::owner_all, fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(LockTest, ASecondClaimerLearnsTheHoldersPid) {
    ChildHolder holder(/*claim=*/true);
    ASSERT_TRUE(holder.ok());
    const auto second = Lock::claim();
    ASSERT_FALSE(second.has_value());
    // The refusal carries the pid that the child wrote into the file.
    EXPECT_EQ(second.error(), LockError::taken(holder.pid()));
    EXPECT_EQ(read_file(lock_file()), std::to_string(holder.pid())) << "the first instance's file is untouched";

    // What a second daemon prints.
    const auto result = orveld::with_context(std::expected<Lock, LockError>(std::unexpected(second.error())),
                                             orveld::context::kClaimingOwnership);
    EXPECT_EQ("Error: " + result.error().report() + "\n",
              fmt::format("Error: claiming sole ownership\n\nCaused by:\n"
                          "    another orveld is already running (pid {})\n",
                          holder.pid()));

    // An exit status of 0 shows the child really held the lock until released. Its removal of the
    // file then lets a fresh claim succeed.
    EXPECT_EQ(holder.finish(), 0);
    EXPECT_FALSE(fs::exists(lock_file())) << "the holder removes its file when it drops the lock";
    EXPECT_TRUE(Lock::claim().has_value());
}

TEST_F(LockTest, AHolderWhoseFileNamesNoPid) {
    fs::create_directories(lock_file().parent_path());
    // Empty text, non-numeric text, and a number too large for a pid all yield taken with no pid.
    // The child only flocks, so this content stays in the file.
    for (const char* content : {"", "not a number", "99999999999"}) {
        std::ofstream(lock_file()) << content;
        ChildHolder holder(/*claim=*/false, lock_file());
        ASSERT_TRUE(holder.ok());
        const auto second = Lock::claim();
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), LockError::taken(std::nullopt)) << content;
        EXPECT_EQ(second.error().message(), "another orveld is already running");
    }
}

TEST_F(LockTest, AStaleFileIsTakenOverAndItsOldIdTruncated) {
    fs::create_directories(lock_file().parent_path());
    // No process holds the flock, so the claim succeeds. The old twenty-digit content is longer
    // than any pid, so a write without truncation would leave its tail behind.
    std::ofstream(lock_file()) << "12345678901234567890\n";
    auto lock = Lock::claim();
    ASSERT_TRUE(lock.has_value()) << lock.error().debug();
    EXPECT_EQ(read_file(lock_file()), std::to_string(::getpid()));
}

// The holder ends in the moment between another instance's opening of the file and its lock
// request: that instance must not keep the file that left the path, whether or not a third
// instance has meanwhile claimed a new one.
TEST_F(LockTest, AFileThatLeftItsPathBeforeItWasLockedIsLetGo) {
    for (const bool third_claims : {true, false}) {
        SCOPED_TRACE(third_claims ? "a third instance claims meanwhile" : "nobody else comes");
        std::optional<Lock> holder;
        holder.emplace(Lock::claim().value());
        std::optional<ChildHolder> third;
        int opened = 0;
        // The callback acts only on its first call. It drops the holder, which unlinks the path,
        // and may start a third claimer. An opened count of 2 shows the claim reopened the path
        // exactly once.
        const auto second = orveld::detail::claim([&] {
            if (++opened > 1) return;
            holder.reset();  // removes the file, then lets its lock go
            if (third_claims) third.emplace(/*claim=*/true);
        });
        EXPECT_EQ(opened, 2) << "the claim starts again on the file the path now names";
        if (third_claims) {
            ASSERT_TRUE(third->ok());
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error(), LockError::taken(third->pid()));
            EXPECT_EQ(read_file(lock_file()), std::to_string(third->pid()));
        } else {
            ASSERT_TRUE(second.has_value()) << second.error().debug();
            EXPECT_EQ(read_file(lock_file()), std::to_string(::getpid()));
            // flock locks conflict between separate open file descriptions even in one process, so
            // a fresh claim here sees the held file.
            EXPECT_EQ(Lock::claim().error(), LockError::taken(::getpid())) << "the path's file is the one held";
        }
    }
}

TEST_F(LockTest, TheLockIsNotInheritedByLaunchedPrograms) {
    auto lock = Lock::claim();
    ASSERT_TRUE(lock.has_value());
    int found = 0;
    // Finds every descriptor whose /proc link resolves to the lock file. Exactly one must exist,
    // and it must carry FD_CLOEXEC.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) != lock_file()) continue;
        ++found;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_EQ(found, 1);
}

TEST_F(LockTest, AMovedLockRemovesItsFileOnce) {
    auto lock = Lock::claim();
    ASSERT_TRUE(lock.has_value());
    {
        // The file must survive the move and go when the moved-to lock is destroyed. The
        // moved-from object's destructor at the end of the test finds nothing to remove.
        Lock moved = std::move(*lock);
        EXPECT_TRUE(fs::exists(lock_file()));
    }
    EXPECT_FALSE(fs::exists(lock_file()));
}

TEST_F(LockTest, FailuresToUseTheLockFile) {
    // The runtime directory's place is taken by a file.
    {
        // A regular file at "run" makes creating run/orvel fail with ENOTDIR. The error then names
        // the directory, not the lock file.
        std::ofstream(root_ / "run") << "";
        const auto r = Lock::claim();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), LockError::Kind::Io);
        EXPECT_EQ(r.error().path(), root_ / "run" / "orvel");
        EXPECT_EQ(r.error().message(), "could not use the lock at " + (root_ / "run" / "orvel").string());
        EXPECT_EQ(r.error().cause(), "Not a directory");
        fs::remove(root_ / "run");
    }
    // The lock file's place is taken by a directory.
    {
        // create_directories on the lock path itself leaves a directory where the file should be,
        // so opening it fails with EISDIR.
        fs::create_directories(lock_file());
        const auto r = Lock::claim();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().path(), lock_file());
        EXPECT_EQ(r.error().cause(), "Is a directory");
        EXPECT_TRUE(fs::is_directory(lock_file())) << "a failed claim removes nothing";
        fs::remove(lock_file());
    }
    // A link planted at the lock's path, to a file and to none: neither is followed.
    const fs::path target = root_ / "target", missing = root_ / "missing";
    std::ofstream(target) << "keep";
    for (const fs::path& to : {target, missing}) {
        SCOPED_TRACE(to.string());
        // Whether the link points to an existing file or to nothing, the claim fails with ELOOP's
        // message. It leaves the link, the target's content and the missing path as they were.
        fs::create_symlink(to, lock_file());
        const auto r = Lock::claim();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "could not use the lock at " + lock_file().string());
        EXPECT_EQ(r.error().cause(), "Too many levels of symbolic links");
        EXPECT_TRUE(fs::is_symlink(lock_file()));
        fs::remove(lock_file());
    }
    EXPECT_EQ(read_file(target), "keep");
    EXPECT_FALSE(fs::exists(missing));
}

TEST(LockWithoutDirectories, NoRuntimeDirectoryNamesTheMissingVariables) {
    // This is not a fixture test: all three variables are unset, so no base directory can be
    // derived. The error uses the placeholder path, and the report numbers its two causes.
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr), state("XDG_STATE_HOME", nullptr), home("HOME", nullptr);
    const auto r = Lock::claim();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().path(), "<runtime dir>");
    const auto result = orveld::with_context(std::expected<Lock, LockError>(std::unexpected(r.error())),
                                             orveld::context::kClaimingOwnership);
    EXPECT_EQ(result.error().report(),
              "claiming sole ownership\n\nCaused by:\n"
              "    0: could not use the lock at <runtime dir>\n"
              "    1: neither $HOME nor the XDG base directories are set");
}

}  // namespace
