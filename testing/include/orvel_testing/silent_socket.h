#pragma once
// A Unix socket that takes connections into its backlog and never answers: a compositor or a
// bus that hangs. The socket lives in a directory of its own under TMPDIR, removed at the end.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace orvel_testing {

class SilentSocket {
public:
    SilentSocket() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string dir = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/orvel-silent-XXXXXX";
        if (::mkdtemp(dir.data())) dir_ = dir;
        path_ = (dir_ / "socket").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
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
