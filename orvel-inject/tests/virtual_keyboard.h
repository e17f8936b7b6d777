#pragma once
// A Wayland client that gives seats of a compositor keyboards of its own, with keymaps that
// the test chooses; the keyboards last as long as this object.
#include <memory>
#include <string>
#include <vector>

namespace orvel_inject_test {

class VirtualKeyboards {
public:
    struct Keyboard {
        std::string seat;    // the seat's name, such as "seat0"
        std::string keymap;  // keymap text, sent with its final NUL byte
    };

    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<VirtualKeyboards> create(const std::string& socket,
                                                    const std::vector<Keyboard>& keyboards,
                                                    std::string& error);
    ~VirtualKeyboards();
    VirtualKeyboards(const VirtualKeyboards&) = delete;
    VirtualKeyboards& operator=(const VirtualKeyboards&) = delete;

    struct Impl;

private:
    explicit VirtualKeyboards(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvel_inject_test
