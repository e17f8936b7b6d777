#pragma once
// Scratch directories of the fixtures that start children (bus, compositors): a test process
// that is killed leaves its children's directory behind, and the next fixture start removes it.
#include <string>
#include <string_view>
#include <utility>

namespace orvel_testing {

// A fresh directory /tmp/<prefix>XXXXXX that this process holds a lock in while the object
// lives. Making one first removes those of the same prefix whose process is gone (killed
// before its destructor ran), which hold no lock any more. Removed with its contents at the end.
class ScratchDir {
public:
    ScratchDir() = default;
    // Empty path() on failure, with the reason in `error`.
    ScratchDir(std::string_view prefix, std::string& error);
    ~ScratchDir();
    ScratchDir(ScratchDir&& other) noexcept { *this = std::move(other); }
    ScratchDir& operator=(ScratchDir&& other) noexcept;

    const std::string& path() const { return path_; }

private:
    void remove();

    std::string path_;
    int lock_ = -1;
};

// Removes the scratch directories of `prefix` that this user owns and no process holds.
void sweep_scratch(std::string_view prefix);

}  // namespace orvel_testing
