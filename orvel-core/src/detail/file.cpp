/*
 * Reads small regular files whole into a string and reports each failure as a std::error_code:
 * errno through the system category, or a FileError refusal through the category made here.
 * read_whole_file opens the path without blocking and uses fstat to refuse directories,
 * non-regular files and files whose stated size passes the limit. It then reads in 16 KiB chunks
 * and checks the limit again as bytes arrive. After open succeeds, every failure goes through
 * fail, so the descriptor is closed before the error returns.
 */
#include "detail/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace orvel_core::detail {
namespace {

class FileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "orvel_core::file"; }
    std::string message(int value) const override {
        switch (static_cast<FileError>(value)) {
        case FileError::NotRegular: return "not a regular file";
        case FileError::TooLarge: return "larger than the 1 MiB a file read here may hold";
        }
        return "unknown file error";
    }
};

}  // namespace

std::error_code last_error() noexcept { return {errno, std::system_category()}; }

const std::error_category& file_category() noexcept {
    // A function-local static gives one category object, and error codes compare their categories
    // by that object's address.
    static const FileCategory category;
    return category;
}

std::error_code make_error_code(FileError error) noexcept { return {static_cast<int>(error), file_category()}; }

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path, std::size_t limit) {
    // Non-blocking, so that opening a FIFO without a writer returns at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    const auto fail = [fd](std::error_code error) {
        ::close(fd);
        return std::unexpected(error);
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return fail(last_error());
    if (S_ISDIR(info.st_mode)) return fail(std::make_error_code(std::errc::is_a_directory));
    if (!S_ISREG(info.st_mode)) return fail(FileError::NotRegular);
    // st_size is signed, so it is widened to an unsigned type before it is compared with the
    // unsigned limit.
    if (static_cast<std::uintmax_t>(info.st_size) > limit) return fail(FileError::TooLarge);
    std::string text;
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read cut short by a signal before any data arrives is retried, not reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_error());
        if (n == 0) break;
        // The size said first can be wrong (a file still growing, /proc): count what comes.
        if (text.size() + static_cast<std::size_t>(n) > limit) return fail(FileError::TooLarge);
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace orvel_core::detail
