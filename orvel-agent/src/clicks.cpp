/*
 * Opens each input event node in a directory and keeps those that can report a left button and are
 * not the daemon's own virtual input. A background thread then polls the kept devices together
 * with a stop eventfd, and sends one ClickElsewhere for each button press. A device whose read
 * fails is dropped. The thread ends when no device is left, when the receiver is gone, or when
 * Watch's destructor signals stop and joins it.
 */
#include "orveld/clicks.h"

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <libevdev/libevdev.h>

#include "hidpp/sync.h"
#include "orvel_log/log.h"
#include "orveld/wait.h"

namespace orveld::clicks {
namespace {

constexpr std::string_view kTarget = "orveld::clicks";

std::string os_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// One opened event node read through libevdev.
class Device {
public:
    Device(int fd, libevdev* dev) : fd_(fd), dev_(dev) {}
    Device(Device&& other) noexcept : fd_(std::exchange(other.fd_, -1)), dev_(std::exchange(other.dev_, nullptr)) {}
    // Swapping hands this object's old descriptor and libevdev handle to the moved-from object,
    // whose destructor then releases them.
    Device& operator=(Device&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(dev_, other.dev_);
        return *this;
    }
    // The libevdev handle is freed before the descriptor it reads from is closed.
    ~Device() {
        if (dev_) libevdev_free(dev_);
        if (fd_ >= 0) ::close(fd_);
    }

    int fd() const { return fd_; }

    enum class Read { Drained, Failed, ReceiverGone };

    // Reads every event waiting and sends one message per button press. `error` holds the
    // system's error after `Failed`.
    Read read(const ClickSender& clicks, int& error) {
        input_event event{};
        unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
        for (;;) {
            const int rc = libevdev_next_event(dev_, flags, &event);
            if (rc == -EAGAIN) {
                // After a dropped buffer the catch-up is done; normal reading goes on.
                if (flags == LIBEVDEV_READ_FLAG_SYNC) {
                    flags = LIBEVDEV_READ_FLAG_NORMAL;
                    continue;
                }
                return Read::Drained;
            }
            if (rc < 0) {
                error = -rc;
                return Read::Failed;
            }
            // The kernel dropped events: the catch-up reports what changed, presses included.
            if (rc == LIBEVDEV_READ_STATUS_SYNC && flags == LIBEVDEV_READ_FLAG_NORMAL) {
                flags = LIBEVDEV_READ_FLAG_SYNC;
                continue;
            }
            // A false from send means nobody listens any more, so reading stops and the thread
            // ends.
            if (is_click(event.type, event.code, event.value) && !clicks.send(ClickElsewhere{}))
                return Read::ReceiverGone;
        }
    }

private:
    int fd_ = -1;
    libevdev* dev_ = nullptr;
};

}  // namespace

namespace detail {

struct Watch {
    std::vector<Device> devices;
    ClickSender clicks;
    hidpp::sync::EventFd stop;
    std::jthread thread;

    explicit Watch(ClickSender sender) : clicks(std::move(sender)) {}
    // The thread is only joinable when watch started it, which happens only for at least one
    // device. The stop signal wakes its poll.
    ~Watch() {
        if (thread.joinable()) {
            stop.signal();
            thread.join();
        }
    }

    void run() {
        std::vector<pollfd> fds;
        while (!devices.empty()) {
            fds.clear();
            // The poll set is rebuilt each pass because failed devices are erased. The stop
            // descriptor goes last, so fds[i] matches devices[i].
            for (const auto& device : devices) fds.push_back({device.fd(), POLLIN, 0});
            fds.push_back({stop.fd(), POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Stop is checked before any device is read, so a pending stop ends the thread even
            // with events waiting.
            if (fds.back().revents) return;
            // Back to front, so a failed device can go without disturbing the indexes left.
            for (std::size_t i = devices.size(); i-- > 0;) {
                if (!fds[i].revents) continue;
                int error = 0;
                switch (devices[i].read(clicks, error)) {
                    case Device::Read::Drained: break;
                    case Device::Read::ReceiverGone: return;
                    case Device::Read::Failed:
                        ORVEL_DEBUG(kTarget, "a pointing device stopped reporting",
                                    orvel_log::field("error", os_message(error)));
                        devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(i));
                        break;
                }
            }
        }
    }
};

}  // namespace detail

// Only a press counts, meaning value 1, not a release (0) or autorepeat (2), and only for the
// button codes from BTN_LEFT through BTN_EXTRA. For example, EV_KEY with BTN_RIGHT and value 1 is
// a click, while the same event with value 0 is not.
bool is_click(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    return type == EV_KEY && value == 1 && code >= BTN_LEFT && code <= BTN_EXTRA;
}

Watchers::Watchers(std::unique_ptr<detail::Watch> watch, std::size_t devices)
    : watch_(std::move(watch)), devices_(devices) {}
Watchers::Watchers(Watchers&&) noexcept = default;
Watchers& Watchers::operator=(Watchers&&) noexcept = default;
Watchers::~Watchers() = default;

Watchers watch(ClickSender clicks, const std::filesystem::path& dir) {
    auto watching = std::make_unique<detail::Watch>(std::move(clicks));
    std::error_code ec;
    // A directory that cannot be read, or an error partway through, ends the scan with whatever
    // was found so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path path = it->path();
        if (!path.filename().string().starts_with("event")) continue;
        // Read-only is enough to read events, and grants nothing more.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        libevdev* dev = nullptr;
        if (const int rc = libevdev_new_from_fd(fd, &dev); rc < 0) {
            ::close(fd);
            ORVEL_WARN(kTarget, "could not watch a pointing device", orvel_log::field("path", path.string()),
                       orvel_log::field("error", os_message(-rc)));
            continue;
        }
        // From here Device owns the descriptor and handle, so each continue below closes them.
        Device device(fd, dev);
        const char* name = libevdev_get_name(dev);
        // Skips the daemon's own virtual input, so clicks it injects are not reported as clicks
        // elsewhere.
        if (name && name == kVirtualInputName) continue;
        if (!libevdev_has_event_code(dev, EV_KEY, BTN_LEFT)) continue;
        watching->devices.push_back(std::move(device));
    }
    const std::size_t count = watching->devices.size();
    ORVEL_DEBUG(kTarget, "watching for a click elsewhere", orvel_log::field("devices", count));
    if (count > 0) {
        const hidpp::sync::SignalsBlocked blocked;  // the thread starts with every signal blocked
        // The thread reaches the Watch through a raw pointer. Watch's destructor joins the thread
        // before the devices and eventfd are destroyed.
        watching->thread = std::jthread([state = watching.get()] { state->run(); });
    }
    return Watchers(std::move(watching), count);
}

}  // namespace orveld::clicks
