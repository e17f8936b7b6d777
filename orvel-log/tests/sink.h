/*
 * Each Sink swaps the log's descriptors, clock, colour and filter for test values: memfd files, a
 * fixed clock, no colour and trace. Tests therefore get deterministic output that they read back
 * through out() and err(). Destruction resets these to fixed process defaults rather than to
 * earlier values.
 */
#pragma once
// Points the log at in-memory files for one test and puts everything back afterwards.
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "orvel_log/log.h"

namespace orvel_log_test {

inline std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // pread at an advancing offset leaves the descriptor's own offset, which the log's writes
        // use, untouched. Reading can therefore be repeated.
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

// 2025-03-01T08:05:09.041230Z
inline std::optional<std::chrono::system_clock::time_point> fixed_clock() {
    using namespace std::chrono;
    return system_clock::time_point(seconds(1740816309) + microseconds(41230));
}

class Sink {
public:
    Sink() : out_(memfd_create("log-out", MFD_CLOEXEC)), err_(memfd_create("log-err", MFD_CLOEXEC)) {
        orvel_log::set_output(out_, err_);
        orvel_log::set_clock(&fixed_clock);
        orvel_log::set_colour(false);
        orvel_log::set_filter(*orvel_log::Filter::parse("trace"));
    }
    // Restores stdout, stderr, the system clock, colour on and the info filter, not whatever was
    // set before.
    ~Sink() {
        orvel_log::set_output(STDOUT_FILENO, STDERR_FILENO);
        orvel_log::set_clock(nullptr);
        orvel_log::set_colour(true);
        orvel_log::set_filter(orvel_log::Filter::from_env(nullptr));
        ::close(out_);
        ::close(err_);
    }
    // Copying would close the same descriptors twice.
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    int out_fd() const { return out_; }
    int err_fd() const { return err_; }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(err_); }

private:
    int out_;
    int err_;
};

}  // namespace orvel_log_test
