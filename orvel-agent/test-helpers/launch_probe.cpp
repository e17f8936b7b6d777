// Started by the launch tests: writes what it was started with to the file (a FIFO) named by
// ORVEL_PROBE_REPORT, one fact per line, then writes to its standard output and error, which
// must go nowhere. Exits 0, or 3 when it cannot report.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Compares the descriptor's device number with that of /dev/null. A closed descriptor or a failed
// stat reports false.
bool is_dev_null(int fd) {
    struct stat null_stat {}, fd_stat {};
    return ::stat("/dev/null", &null_stat) == 0 && ::fstat(fd, &fd_stat) == 0 &&
           S_ISCHR(fd_stat.st_mode) && fd_stat.st_rdev == null_stat.st_rdev;
}

}  // namespace

int main(int argc, char** argv) {
    const char* path = std::getenv("ORVEL_PROBE_REPORT");
    if (!path) return 3;
    // Opening a FIFO for writing blocks until the test opens the read end.
    const int out = ::open(path, O_WRONLY | O_CLOEXEC);
    if (out < 0) return 3;

    std::string report = "argc " + std::to_string(argc) + "\n";
    for (int i = 1; i < argc; ++i) report += std::string("arg [") + argv[i] + "]\n";
    report += "pid " + std::to_string(::getpid()) + "\n";
    report += "pgid " + std::to_string(::getpgid(0)) + "\n";
    for (int fd = 0; fd <= 2; ++fd)
        report += "std" + std::to_string(fd) + (is_dev_null(fd) ? " null\n" : " other\n");

    sigset_t blocked;
    // Reports the mask this process inherited from whoever started it.
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    report += "blocked";
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&blocked, sig) == 1) report += " " + std::to_string(sig);
    report += "\nignored";
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        // Lists the signals whose disposition is to be ignored.
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) report += " " + std::to_string(sig);
    }

    report += "\nfds";
    // Lists open descriptors above 2, leaving out the report descriptor and the one opendir itself
    // holds for the listing; the check on d_name[0] skips "." and "..".
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != out && fd != ::dirfd(dir)) report += " " + std::to_string(fd);
        }
        ::closedir(dir);
    }
    report += "\n";

    // Loops over partial writes; any failed or zero-length write exits 3.
    for (std::size_t at = 0; at < report.size();) {
        const ssize_t n = ::write(out, report.data() + at, report.size() - at);
        if (n <= 0) return 3;
        at += static_cast<std::size_t>(n);
    }
    ::close(out);
    // Written only after the report, so the test can check that this output went nowhere.
    std::puts("the probe's standard output");
    std::fputs("the probe's standard error\n", stderr);
    return 0;
}
