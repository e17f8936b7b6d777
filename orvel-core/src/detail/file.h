#pragma once
// The few file operations the configuration, the lock record and the status file share.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvel_core::detail {

// errno as an error code.
std::error_code last_error() noexcept;

// Why read_whole_file refused a file the operating system would have let it read.
enum class FileError { NotRegular = 1, TooLarge };
const std::error_category& file_category() noexcept;
std::error_code make_error_code(FileError error) noexcept;

// The files read through here are small; a larger one is refused unread, so that a link to an
// endless file cannot grow a string without end.
inline constexpr std::size_t kMaxFileSize = std::size_t{1} << 20;

// The whole file. A missing file is the error std::errc::no_such_file_or_directory, which
// callers tell from the others. Only a regular file is read: a FIFO or a device would block or
// never end (a directory still fails with EISDIR).
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path,
                                                            std::size_t limit = kMaxFileSize);

}  // namespace orvel_core::detail

template <>
struct std::is_error_code_enum<orvel_core::detail::FileError> : std::true_type {};
