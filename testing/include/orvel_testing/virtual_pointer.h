#pragma once
// A pointer of our own on a wlroots compositor's seat (wlr-virtual-pointer), moved in the
// layout's logical coordinates. Its creation gives the seat the pointer capability.
#include <cstdint>
#include <string>

struct wl_display;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;

namespace orvel_testing {

class VirtualPointer {
public:
    // Connects to the compositor at `socket`; ok() tells whether the pointer exists.
    // `width` x `height` is the layout's extent, so positions are logical coordinates.
    VirtualPointer(const std::string& socket, std::uint32_t width, std::uint32_t height);
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;

    bool ok() const { return pointer_ != nullptr; }
    // Each call returns once the compositor has taken the events.
    void move(double x, double y);
    // Press and release (Linux input code, BTN_LEFT by default).
    void click(std::uint32_t button = 0x110);

private:
    wl_display* display_ = nullptr;
    zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
    zwlr_virtual_pointer_v1* pointer_ = nullptr;
    std::uint32_t width_;
    std::uint32_t height_;
    std::uint32_t time_ = 1;
};

}  // namespace orvel_testing
