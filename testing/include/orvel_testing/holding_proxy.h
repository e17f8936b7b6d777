#pragma once
// A compositor slow to answer: a Unix socket that passes one Wayland client's connection on to
// a real compositor and holds back what the compositor sends for a while after the client
// connected. Both ways the bytes travel with the file descriptors that came along with them.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "hidpp/sync.h"
#include "orvel_testing/scratch_dir.h"

namespace orvel_testing {

class HoldingProxy {
public:
    // Listens on a socket of its own; its first client is passed on to the compositor whose
    // socket is `compositor`, whose messages reach the client only `hold` after it connected.
    // Empty on failure, with the reason in `error`.
    static std::unique_ptr<HoldingProxy> start(const std::string& compositor, std::chrono::milliseconds hold,
                                               std::string& error);
    // Both connections close with it.
    ~HoldingProxy();
    HoldingProxy(const HoldingProxy&) = delete;
    HoldingProxy& operator=(const HoldingProxy&) = delete;

    // The absolute path of its socket, usable as WAYLAND_DISPLAY.
    const std::string& socket() const { return socket_; }

private:
    HoldingProxy() = default;
    void serve();

    ScratchDir dir_;
    std::string socket_;
    std::string compositor_;
    std::chrono::milliseconds hold_{};
    int listening_ = -1;
    hidpp::sync::EventFd stop_;
    std::jthread thread_;
};

}  // namespace orvel_testing
