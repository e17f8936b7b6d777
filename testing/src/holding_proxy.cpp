/*
 * Relays one Wayland client to a compositor socket while holding back the compositor's replies for
 * a set time after the client connects. start() makes a scratch directory, listens on a socket
 * inside it and runs serve() on its own thread; the destructor signals stop_, joins that thread
 * and closes the listener. serve() accepts a single client, connects to the compositor and calls
 * forward() in each direction, passing bytes together with any SCM_RIGHTS descriptors. During the
 * hold only client-to-compositor traffic moves, so replies pile up in the compositor's socket
 * until the hold ends.
 */
#include "orvel_testing/holding_proxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "orvel_testing/unix_socket.h"

namespace orvel_testing {

namespace {

using Clock = std::chrono::steady_clock;

// libwayland sends at most this many descriptors with one message.
constexpr std::size_t kMaxFds = 28;

// Passes what `from` has on to `to`, with its descriptors. False once either side is gone.
bool forward(int from, int to) {
    // One read takes at most 4096 bytes; anything more stays queued and is read after the next
    // poll wakeup.
    char data[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    iovec iov{data, sizeof data};
    msghdr in{};
    in.msg_iov = &iov;
    in.msg_iovlen = 1;
    in.msg_control = control;
    in.msg_controllen = sizeof control;
    // MSG_DONTWAIT keeps a wakeup with nothing to read from blocking the loop. MSG_CMSG_CLOEXEC
    // keeps received descriptors out of any child this process later starts.
    const ssize_t n = ::recvmsg(from, &in, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // An interrupted or empty read leaves the connection open, so the caller polls again.
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&in); c; c = CMSG_NXTHDR(&in, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // Descriptor count is the payload length over sizeof(int). For three descriptors,
        // CMSG_LEN(12) - CMSG_LEN(0) = 12, and 12 / 4 = 3.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* first = reinterpret_cast<const int*>(CMSG_DATA(c));
        fds.insert(fds.end(), first, first + count);
    }

    // The descriptors go with the first bytes sent; a short send's rest follows alone.
    bool ok = true;
    std::size_t sent = 0;
    while (ok && sent < static_cast<std::size_t>(n)) {
        iovec part{data + sent, static_cast<std::size_t>(n) - sent};
        msghdr out{};
        out.msg_iov = &part;
        out.msg_iovlen = 1;
        alignas(cmsghdr) char out_control[CMSG_SPACE(sizeof(int) * kMaxFds)];
        // Only the first sendmsg of the loop carries descriptors, so a resend of the remaining
        // bytes does not pass them twice.
        if (sent == 0 && !fds.empty()) {
            out.msg_control = out_control;
            // The length is sized to the descriptors actually held, not to the kMaxFds buffer.
            out.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            cmsghdr* c = CMSG_FIRSTHDR(&out);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE
        // that would end the test process.
        const ssize_t m = ::sendmsg(to, &out, MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR) continue;
        if (m <= 0) ok = false;
        else sent += static_cast<std::size_t>(m);
    }
    // The received copies are closed whether or not the send succeeded.
    for (const int fd : fds) ::close(fd);
    return ok;
}

}  // namespace

// Returns nullptr and fills `error` when the directory or the listener cannot be made.
std::unique_ptr<HoldingProxy> HoldingProxy::start(const std::string& compositor, std::chrono::milliseconds hold,
                                                  std::string& error) {
    std::unique_ptr<HoldingProxy> proxy(new HoldingProxy);
    proxy->dir_ = ScratchDir("orvel-proxy-", error);
    // An empty path means ScratchDir failed and has already written `error`.
    if (proxy->dir_.path().empty()) return nullptr;
    proxy->socket_ = proxy->dir_.path() + "/wayland";
    proxy->compositor_ = compositor;
    proxy->hold_ = hold;
    proxy->listening_ = listen_unix(proxy->socket_, 1);
    if (proxy->listening_ < 0) {
        error = fmt::format("listening on {}: {}", proxy->socket_, std::strerror(errno));
        return nullptr;
    }
    // The raw pointer stays valid because the destructor joins this thread before any member goes
    // away.
    proxy->thread_ = hidpp::sync::spawn([p = proxy.get()] { p->serve(); });
    return proxy;
}

// The order matters: the listener is closed only after the thread has stopped polling it.
HoldingProxy::~HoldingProxy() {
    stop_.signal();
    if (thread_.joinable()) thread_.join();
    if (listening_ >= 0) ::close(listening_);
}

void HoldingProxy::serve() {
    pollfd waiting[2] = {{listening_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    while (::poll(waiting, 2, -1) < 0)
        if (errno != EINTR) return;
    // Stop takes precedence even when a client is also waiting.
    if (waiting[1].revents) return;
    const int client = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    // The hold is measured from the accept, not from the connect to the compositor.
    const auto release = Clock::now() + hold_;
    const int compositor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address;
    if (compositor >= 0 && unix_address(compositor_, address) &&
        ::connect(compositor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        for (bool open = true; open;) {
            const bool holding = Clock::now() < release;
            // While holding, the compositor's side is not watched at all, not even for its end.
            pollfd fds[3] = {{client, POLLIN, 0}, {holding ? -1 : compositor, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            int timeout = -1;
            if (holding) {
                // Rounding up keeps poll from waking a fraction of a millisecond early and
                // spinning with a zero timeout; for example, 0.4 ms left becomes 1. The clamp
                // keeps the value within an int.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(release - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 24 * 3600 * 1000));
            }
            if (::poll(fds, 3, timeout) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[2].revents) break;
            if (fds[0].revents) open = forward(client, compositor);
            // Checking `open` stops the loop from forwarding toward a client already found closed.
            if (open && fds[1].revents) open = forward(compositor, client);
        }
    }
    if (compositor >= 0) ::close(compositor);
    ::close(client);
}

}  // namespace orvel_testing
