#include "logged_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace orvel_testing::detail {

namespace {

constexpr uid_t kNobody = 65534;

// PR_SET_PDEATHSIG fires when the *thread* that forked ends, not the process: children are
// forked on one thread that lives as long as the process, so a fixture started on a
// short-lived thread keeps its children.
class Spawner {
public:
    static Spawner& instance() {
        static std::mutex guard;
        static Spawner* current = nullptr;
        std::lock_guard lock(guard);
        // A test process that forked has no copy of its parent's thread.
        if (!current || current->owner_ != ::getpid()) current = new Spawner;  // never ended: see above
        return *current;
    }

    int run(const std::function<int()>& job) {
        std::lock_guard one(callers_);
        std::unique_lock lock(mutex_);
        job_ = &job;
        wake_.notify_all();
        wake_.wait(lock, [&] { return job_ == nullptr; });
        return result_;
    }

private:
    Spawner() : owner_(::getpid()) {
        sigset_t all, old;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { loop(); }).detach();
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    [[noreturn]] void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return job_ != nullptr; });
            result_ = (*job_)();
            job_ = nullptr;
            wake_.notify_all();
        }
    }

    const pid_t owner_;
    std::mutex callers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    const std::function<int()>* job_ = nullptr;
    int result_ = 0;
};

std::string on_path(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path && *path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Between fork and exec: async-signal-safe calls only. The uid changes through raw system
// calls, which change this one thread, the only one the child has.
[[noreturn]] void exec_child(const SpawnSpec& spec, const char* program, char* const* argv, char* const* envp,
                             pid_t parent, int report) {
    const auto fail = [report] {
        const int e = errno;
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);  // the spawner thread blocks every signal
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0) fail();
    if (!spec.log.empty()) {
        // Opened before the uid changes: the log's directory may be root's.
        const int log = ::open(spec.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) fail();
    }
    for (const auto& [ours, theirs] : spec.fds) {
        if (ours == theirs ? ::fcntl(ours, F_SETFD, 0) < 0 : ::dup2(ours, theirs) < 0) fail();
    }
    if (spec.as_nobody && ::geteuid() == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
            ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0)
            fail();
    }
    // After the uid change, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);  // the test process ended before the line above
    ::execve(program, argv, envp);
    fail();
    ::_exit(127);
}

int fork_exec(const SpawnSpec& spec, pid_t& pid) {
    pid = -1;
    const std::string program = on_path(spec.args.at(0));
    if (program.empty()) return ENOENT;
    std::vector<char*> argv, envp;
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // Above every descriptor the child is to get, so that none of them overwrites it.
    int lowest = 3;
    for (const auto& [ours, theirs] : spec.fds) lowest = std::max(lowest, theirs + 1);
    const int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, lowest);
    ::close(report[1]);
    if (report_fd < 0) {
        ::close(report[0]);
        return errno;
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) exec_child(spec, program.c_str(), argv.data(), envp.data(), parent, report_fd);
    const int fork_error = errno;
    ::close(report_fd);
    if (child < 0) {
        ::close(report[0]);
        return fork_error;
    }
    int error = 0;
    ssize_t n;
    while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
        ::waitpid(child, nullptr, 0);
        return error ? error : EIO;
    }
    pid = child;
    return 0;
}

}  // namespace

int spawn(const SpawnSpec& spec, pid_t& pid) {
    return Spawner::instance().run([&] { return fork_exec(spec, pid); });
}

int spawn_logged(std::vector<std::string> args, std::vector<std::string> env, const std::filesystem::path& log,
                 pid_t& pid) {
    return spawn({.args = std::move(args), .env = std::move(env), .log = log, .fds = {}, .as_nobody = true}, pid);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void end_child(pid_t pid, int pidfd) {
    if (pid > 0) {
        ::kill(pid, SIGTERM);
        pollfd pfd{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&pfd, 1, 5000) <= 0) ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (pidfd >= 0) ::close(pidfd);
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace orvel_testing::detail

namespace orvel_testing {

namespace {

constexpr const char* kLockName = ".owner";

}  // namespace

void sweep_scratch(std::string_view prefix) {
    DIR* tmp = ::opendir("/tmp");
    if (!tmp) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(tmp))
        // mkdtemp's six characters after the prefix, so that "a-" passes over "a-b-XXXXXX"
        if (const std::string_view name = entry->d_name; name.starts_with(prefix) && name.size() == prefix.size() + 6)
            names.emplace_back(name);
    ::closedir(tmp);
    for (const auto& name : names) {
        const std::string dir = "/tmp/" + name;
        struct stat st;
        // Only real directories of this user's: a link or another user's entry is left alone.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const int lock = ::open((dir + "/" + kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (lock < 0) continue;  // one being made, or not one of ours
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
        ::close(lock);
    }
}

ScratchDir::ScratchDir(std::string_view prefix, std::string& error) {
    sweep_scratch(prefix);
    std::string tmpl = fmt::format("/tmp/{}XXXXXX", prefix);
    if (!::mkdtemp(tmpl.data())) {
        error = fmt::format("mkdtemp: {}", std::strerror(errno));
        return;
    }
    // Locked before it takes the name a sweep looks for, so no sweep finds it unlocked.
    const std::string part = tmpl + "/.owner.part";
    lock_ = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0 || ::rename(part.c_str(), (tmpl + "/" + kLockName).c_str()) != 0) {
        error = fmt::format("locking {}: {}", tmpl, std::strerror(errno));
        path_ = tmpl;
        remove();
        return;
    }
    path_ = tmpl;
}

ScratchDir::~ScratchDir() { remove(); }

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::exchange(other.lock_, -1);
    }
    return *this;
}

void ScratchDir::remove() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        path_.clear();
    }
    if (lock_ >= 0) ::close(lock_);
    lock_ = -1;
}

}  // namespace orvel_testing
