#pragma once
// The few file operations the configuration, the lock record and the status file share.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace orvel_core::detail {

// errno as an error code.
std::error_code last_error() noexcept;

// The whole file. A missing file is the error std::errc::no_such_file_or_directory, which
// callers tell from the others.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

}  // namespace orvel_core::detail
