/*
 * Layers error texts and prints them. Each Error keeps a chain whose front is the outermost
 * context; context() pushes onto that front, and alternate() and report() render the chain on one
 * line or as a Caused-by list. exit_status writes a failed Result's report to a descriptor and
 * returns 1, or returns 0 on success.
 */
#include "orveld/error.h"

#include <cerrno>

namespace orveld {

// Consumes the error and puts the new text in front, so each later call wraps the earlier ones.
Error Error::context(std::string_view message) && {
    chain_.insert(chain_.begin(), std::string(message));
    return std::move(*this);
}

std::string Error::alternate() const {
    std::string out = chain_.front();
    for (const auto& cause : causes()) {
        out += ": ";
        out += cause;
    }
    return out;
}

std::string Error::report() const {
    std::string out = chain_.front();
    const auto below = causes();
    if (below.empty()) return out;
    out += "\n\nCaused by:";
    if (below.size() == 1) {
        out += "\n    ";
        out += below.front();
        return out;
    }
    // Two or more causes are numbered from 0 and right-aligned to five columns, so causes "a" and
    // "b" give "    0: a" and "    1: b".
    for (std::size_t i = 0; i < below.size(); ++i) fmt::format_to(std::back_inserter(out), "\n{:>5}: {}", i, below[i]);
    return out;
}

int exit_status(const Result<void>& result, int err_fd) {
    if (result) return 0;
    const std::string report = fmt::format("Error: {}\n", result.error().report());
    std::string_view text = report;
    while (!text.empty()) {
        const ssize_t n = ::write(err_fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // nowhere left to say it; the status still tells
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 1;
}

namespace context {
std::string reading(const std::filesystem::path& config_file) { return "reading " + config_file.string(); }
std::string could_not_create(const std::filesystem::path& dir) { return "could not create " + dir.string(); }
std::string could_not_write(const std::filesystem::path& file) { return "could not write " + file.string(); }
std::string diverting(std::string_view control) { return fmt::format("diverting {}", control); }
}  // namespace context

}  // namespace orveld
