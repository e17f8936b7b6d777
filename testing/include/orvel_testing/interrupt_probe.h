#pragma once
// Whether a SIGINT that the program blocks late and reads through a signalfd can land on a
// library thread, whose default action would end the process.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace orvel_testing {

// Runs `body` in a child process. The body starts the library's threads, calls `raise` (which
// blocks SIGINT in the calling thread only, listens through a signalfd and sends SIGINT to the
// process), then passes work through the threads so that one that could take the signal has
// done so; it returns false when that work failed. Empty when the signalfd got the signal;
// otherwise what went wrong.
inline std::string interrupt_reaches_only_the_signalfd(const std::function<bool(const std::function<void()>& raise)>& body) {
    const pid_t child = ::fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        int fd = -1;
        const bool worked = body([&fd] {
            sigset_t interrupt;
            ::sigemptyset(&interrupt);
            ::sigaddset(&interrupt, SIGINT);
            ::pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
            fd = ::signalfd(-1, &interrupt, SFD_CLOEXEC);
            ::kill(::getpid(), SIGINT);
        });
        if (!worked || fd < 0) ::_exit(2);
        pollfd ready{fd, POLLIN, 0};
        signalfd_siginfo info{};
        const bool read = ::poll(&ready, 1, 5000) == 1 && ::read(fd, &info, sizeof info) == sizeof info;
        ::_exit(read && info.ssi_signo == SIGINT ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child) return "waitpid failed";
    if (!WIFEXITED(status)) return "ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) != 0) return "exited with " + std::to_string(WEXITSTATUS(status));
    return "";
}

}  // namespace orvel_testing
