#pragma once
// A real KWin (kwin_wayland --virtual) on a private session bus, for the tests of what orveld
// says to KDE: the ring on its layer shell, the pointer through its scripting, its own global
// shortcuts. Under root it runs as uid 65534 in a runtime directory of its own, as the sway
// fixture does; the tests themselves run as KWin's user (run_as_kwin_user), because KWin
// offers fake input only to clients whose executable it can inspect, and reads only script
// files that its user may read.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvel_testing/scratch_dir.h"

namespace orvel_testing {

class PrivateBus;

// The uid KWin and the tests run as when started by root.
inline constexpr uid_t kKwinUid = 65534;

// Makes the process kKwinUid, one KWin may inspect, when root started it; does nothing
// otherwise. KWin inspects a client by reading its executable, which that user cannot reach in
// a checkout under a directory only root may enter: the program then runs on as a copy in a
// directory of its own, as a child that root waits for, and the copy is removed when it ends.
// Call first thing in main, before any thread exists, with main's argv.
void run_as_kwin_user(char** argv);

struct KwinSetup {
    std::uint32_t width = 1280;  // of each output, in logical points
    std::uint32_t height = 720;
    int outputs = 1;             // side by side, named Virtual-0, Virtual-1, ...
    int scale = 1;               // of every output
    int desktops = 1;            // virtual desktops in one row
};

// What ScreenShot2 captured of an output: pixels at the output's scale, 0xAARRGGBB.
struct KwinShot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

class HeadlessKwin {
public:
    // Starts a bus and KWin on it and waits until KWin owns its names (org.kde.KWin,
    // org.kde.kglobalaccel), has registered its global shortcuts and announces to this process
    // every global the tests use: the layer shell, xdg-output, each output, the seat and fake
    // input. Empty on failure, with the reason in `error`. KWin and its bus end with the test
    // process, however it ends.
    static std::unique_ptr<HeadlessKwin> start(const KwinSetup& setup, std::string& error,
                                               std::chrono::milliseconds deadline = std::chrono::seconds(30));
    ~HeadlessKwin();
    HeadlessKwin(const HeadlessKwin&) = delete;
    HeadlessKwin& operator=(const HeadlessKwin&) = delete;

    const KwinSetup& setup() const { return setup_; }
    // The absolute path of its Wayland socket, usable as WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }
    // The private bus's address, for DBUS_SESSION_BUS_ADDRESS.
    const std::string& bus_address() const;
    // KWin's process and its bus's.
    pid_t pid() const { return pid_; }
    pid_t bus_pid() const;
    // A scratch directory that KWin's user may read.
    const std::string& scratch() const { return dir_.path(); }
    // What KWin printed, for a failing test's message.
    std::string log() const;

    // Runs `script` in KWin's scripting; the script hands its answer to report(text). The
    // text it reported, or none when nothing came within `limit`.
    std::optional<std::string> evaluate(const std::string& script,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The current virtual desktop (1-based), through KWin's own D-Bus interface.
    std::optional<int> current_desktop() const;

    // A screenshot of one output ("Virtual-0", ...) through org.kde.KWin.ScreenShot2, which
    // writes the pixels into a pipe it is handed. Empty on failure, with the reason in `error`.
    std::optional<KwinShot> screenshot(const std::string& output, std::string& error) const;

private:
    HeadlessKwin() = default;

    KwinSetup setup_;
    ScratchDir dir_;
    std::string socket_;
    std::unique_ptr<PrivateBus> bus_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

}  // namespace orvel_testing
