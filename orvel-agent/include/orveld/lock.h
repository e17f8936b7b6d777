#pragma once
// The single-instance lock: `orveld.lock` in the runtime directory, held with an exclusive
// advisory lock for the daemon's whole run and holding its process id.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

namespace orveld {

class LockError {
public:
    enum class Kind { Io, Taken };

    static LockError io(std::filesystem::path path, std::error_code source) {
        return LockError(Kind::Io, std::move(path), source, std::nullopt);
    }
    static LockError taken(std::optional<std::int32_t> pid) { return LockError(Kind::Taken, {}, {}, pid); }

    ~LockError();
    LockError(const LockError&);
    LockError(LockError&&) noexcept;
    LockError& operator=(const LockError&);
    LockError& operator=(LockError&&) noexcept;

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    std::error_code source() const { return source_; }
    std::optional<std::int32_t> pid() const { return pid_; }

    // "could not use the lock at <path>"; "another orveld is already running (pid 42)".
    std::string message() const;
    // The operating-system error of `Io`; `Taken` has none.
    std::optional<std::string> cause() const;
    // "Io { path: ..., source: ... }", "Taken { pid: 42 }".
    std::string debug() const;

    bool operator==(const LockError&) const = default;

private:
    LockError(Kind kind, std::filesystem::path path, std::error_code source, std::optional<std::int32_t> pid)
        : kind_(kind), path_(std::move(path)), source_(source), pid_(pid) {}

    Kind kind_;
    std::filesystem::path path_;
    std::error_code source_;
    std::optional<std::int32_t> pid_;
};

// The source of `Io` when there is no runtime directory to put the lock in.
std::error_code no_runtime_dir_error();

class Lock;

namespace detail {
// Lock::claim with `before_lock` run between opening the file and locking it, the moment in
// which the holder may remove the file and another instance create a new one; for tests.
std::expected<Lock, LockError> claim(const std::function<void()>& before_lock);
}  // namespace detail

class Lock {
public:
    // Creates the runtime directory when missing, opens the lock file without truncating it,
    // takes the lock without waiting and writes this process's id into it. `Taken`, with the
    // holder's id when the file names one, when another process holds the lock. A file that
    // left its path before it was locked is let go, and the claim starts again.
    static std::expected<Lock, LockError> claim();

    Lock(Lock&& other) noexcept;
    Lock& operator=(Lock&& other) noexcept;
    // Removes the file while still holding the lock, then closes it.
    ~Lock();

    const std::filesystem::path& path() const { return path_; }

private:
    friend std::expected<Lock, LockError> detail::claim(const std::function<void()>& before_lock);

    Lock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void release() noexcept;

    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace orveld
