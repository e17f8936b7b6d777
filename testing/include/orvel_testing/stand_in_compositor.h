#pragma once
// A minimal Wayland compositor in a child process: it speaks the real wire protocol through
// libwayland-server and offers only seats and their keyboards. It serves the keymap cases a
// real compositor will not produce (keymaps of other formats, sizes that lie, protocol
// errors), and a layout to read where no real compositor runs (the test VM).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvel_testing {

struct KeymapEvent {
    std::uint32_t format = 1;  // xkb_v1
    std::string file{};        // the file's whole content
    std::uint32_t size = 0;    // the size announced with it
};

// The keymap event of a text, as compositors send it: the text and a NUL byte.
KeymapEvent keymap_event(const std::string& text);

struct SeatScript {
    bool keyboard = true;               // announce the keyboard capability
    std::vector<KeymapEvent> keymaps{}; // sent, in order, when the keyboard is asked for
    bool error_on_keyboard = false;     // answer the keyboard request with a protocol error
};

class StandInCompositor {
public:
    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<StandInCompositor> start(std::vector<SeatScript> seats, std::string& error);
    ~StandInCompositor();
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;

    // The absolute path of its socket, usable as WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }

private:
    StandInCompositor() = default;

    std::string dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace orvel_testing
