#pragma once
// A Unix socket that takes connections into its backlog and never answers: a compositor or a
// bus that hangs. The socket lives in a directory of its own under TMPDIR, removed at the end.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvel_testing/unix_socket.h"

namespace orvel_testing {

class SilentSocket {
public:
    SilentSocket() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string dir = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/orvel-silent-XXXXXX";
        if (::mkdtemp(dir.data())) dir_ = dir;
        path_ = (dir_ / "socket").string();
        fd_ = listen_unix(path_, 8);
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Its absolute path, usable as WAYLAND_DISPLAY.
    const std::string& path() const { return path_; }
    // The listening socket: readable once a connection waits in its backlog.
    int fd() const { return fd_; }

private:
    std::filesystem::path dir_;
    std::string path_;
    int fd_ = -1;
};

}  // namespace orvel_testing
