#include "orveld/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "orvel_core/paths.h"

namespace orveld {

namespace paths = orvel_core::paths;

namespace {

class NoRuntimeDirCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "orveld.paths"; }
    std::string message(int) const override { return std::string(paths::NoHome::message()); }
};

// Placeholder text where there is no path to show.
constexpr std::string_view kNoRuntimeDir = "<runtime dir>";

std::error_code last_error() { return {errno, std::system_category()}; }

// Whether `path` still names the file open on `fd`; false once it names another or none.
std::expected<bool, std::error_code> names(const std::filesystem::path& path, int fd) {
    struct stat opened{}, named{};
    if (::fstat(fd, &opened) != 0) return std::unexpected(last_error());
    if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(last_error());
    }
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::error_code no_runtime_dir_error() {
    static const NoRuntimeDirCategory category;
    return {1, category};
}

LockError::~LockError() = default;
LockError::LockError(const LockError&) = default;
LockError::LockError(LockError&&) noexcept = default;
LockError& LockError::operator=(const LockError&) = default;
LockError& LockError::operator=(LockError&&) noexcept = default;

std::string LockError::message() const {
    if (kind_ == Kind::Io) return "could not use the lock at " + path_.string();
    if (pid_) return fmt::format("another orveld is already running (pid {})", *pid_);
    return "another orveld is already running";
}

std::optional<std::string> LockError::cause() const {
    if (kind_ == Kind::Io) return source_.message();
    return std::nullopt;
}

std::string LockError::debug() const {
    if (kind_ == Kind::Io) return fmt::format("Io {{ path: \"{}\", source: {} }}", path_.string(), source_.message());
    return pid_ ? fmt::format("Taken {{ pid: Some({}) }}", *pid_) : "Taken { pid: None }";
}

std::expected<Lock, LockError> Lock::claim() { return detail::claim({}); }

std::expected<Lock, LockError> detail::claim(const std::function<void()>& before_lock) {
    const auto dir = paths::runtime_dir();
    if (!dir) return std::unexpected(LockError::io(std::string(kNoRuntimeDir), no_runtime_dir_error()));
    std::filesystem::path path = *dir / paths::kLockFileName;

    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);  // mode 0777 before the umask
    if (ec) return std::unexpected(LockError::io(*dir, ec));

    for (;;) {
        // Close-on-exec, so launched programs do not inherit the lock; a link planted at the
        // path is refused rather than followed into whatever file it names.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) return std::unexpected(LockError::io(path, last_error()));
        if (before_lock) before_lock();

        // Any refusal counts as another holder, whatever the kernel's reason.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            std::optional<std::int32_t> pid;
            const paths::LockHolder holder = paths::lock_holder();
            if (const auto* recorded = std::get_if<paths::Pid>(&holder)) pid = recorded->value;
            ::close(fd);
            return std::unexpected(LockError::taken(pid));
        }
        // A holder removes the file while it still holds the lock, so a file opened just
        // before that gets locked only once it has left the path, where a third instance may
        // already hold a new one. Only the file the path names counts.
        const auto held = names(path, fd);
        if (!held || !*held) {
            ::close(fd);
            if (!held) return std::unexpected(LockError::io(path, held.error()));
            continue;
        }

        if (auto written = paths::write_pid(fd); !written) {
            ::close(fd);
            return std::unexpected(LockError::io(path, written.error()));
        }
        return Lock(std::move(path), fd);
    }
}

Lock::Lock(Lock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Lock& Lock::operator=(Lock&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Lock::~Lock() { release(); }

void Lock::release() noexcept {
    if (fd_ < 0) return;
    // Removed before the lock is let go, so a daemon starting meanwhile never loses its fresh file.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace orveld
