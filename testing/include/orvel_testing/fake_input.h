#pragma once
// A pointer of our own on KWin's seat (org_kde_kwin_fake_input), moved in KWin's global
// logical coordinates. KWin offers the interface only to clients it can inspect, so the
// process runs as KWin's user (run_as_kwin_user).
#include <cstdint>
#include <string>

struct wl_display;
struct org_kde_kwin_fake_input;

namespace orvel_testing {

class FakeInput {
public:
    // Connects to KWin at `socket`, authenticates and waits until KWin's seat has a pointer;
    // ok() tells whether KWin offered the interface and the pointer came.
    explicit FakeInput(const std::string& socket);
    ~FakeInput();
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;

    bool ok() const { return input_ != nullptr; }
    // Each call returns once KWin has taken the requests.
    void move(double x, double y);
    // Press and release (Linux input code, BTN_LEFT by default).
    void click(std::uint32_t button = 0x110);

private:
    wl_display* display_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

}  // namespace orvel_testing
