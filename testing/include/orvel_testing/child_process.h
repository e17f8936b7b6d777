#pragma once
// Runs a program as a child with the environment given, and collects its exit status and both
// output streams.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace orvel_testing {

struct ChildResult {
    int status = -1;  // exit status, or -1 when it did not exit in time (it is killed then)
    std::string out;
    std::string err;
};

class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& env) {
        int out[2], err[2];
        (void)!::pipe2(out, O_CLOEXEC);
        (void)!::pipe2(err, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    pid_t pid() const { return pid_; }
    void signal(int signo) const { ::kill(pid_, signo); }

    // Reads standard output until it holds `text` `count` times or the time is up.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit, std::size_t count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (occurrences(text) < count) {
            if (!pump(deadline)) return false;
        }
        return true;
    }

    // How often standard output read so far holds `text`.
    std::size_t occurrences(const std::string& text) const {
        std::size_t n = 0;
        for (auto at = result_.out.find(text); at != std::string::npos; at = result_.out.find(text, at + text.size()))
            ++n;
        return n;
    }

    // Standard output read so far.
    const std::string& output() const { return result_.out; }

    // Reads both streams to their end and reaps the child.
    ChildResult finish(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pump(deadline)) {
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_ ||
            (std::chrono::steady_clock::now() < deadline && ::waitpid(pid_, &status, 0) == pid_)) {
            result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid_ = -1;
        }
        return result_;
    }

private:
    // One read from whichever stream is ready; false at the end of both or at the deadline.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        pollfd fds[2] = {{out_open_ ? out_ : -1, POLLIN, 0}, {err_open_ ? err_ : -1, POLLIN, 0}};
        if (!out_open_ && !err_open_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) (i == 0 ? out_open_ : err_open_) = false;
            else (i == 0 ? result_.out : result_.err).append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool out_open_ = true, err_open_ = true;
    ChildResult result_;
};

}  // namespace orvel_testing
