/*
 * Connects to a Wayland compositor on the given socket, binds its seats and its virtual keyboard
 * manager, and creates one virtual keyboard for each requested seat. Each keyboard is sent its own
 * XKB keymap through a memfd. Seats are matched by name, and their names arrive as events after
 * the binds, so two roundtrips are needed before matching. Impl owns every Wayland object and
 * releases them when it is destroyed, so an early return from create cleans up whatever was made.
 */
#include "virtual_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

#include <fmt/format.h>

#include "virtual-keyboard-client.h"

namespace orvel_inject_test {

struct VirtualKeyboards::Impl {
    struct Seat {
        wl_seat* seat;
        std::string name;
    };
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    zwp_virtual_keyboard_manager_v1* manager = nullptr;
    std::vector<Seat> seats;
    std::vector<zwp_virtual_keyboard_v1*> keyboards;

    // Objects are destroyed before the objects they came from, and the display is disconnected
    // last.
    ~Impl() {
        for (auto* k : keyboards) zwp_virtual_keyboard_v1_destroy(k);
        for (auto& s : seats) wl_seat_destroy(s.seat);
        if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }
};

namespace {

// The capabilities event is ignored; the name event fills in the name of the seat it came from.
const wl_seat_listener kSeatListener{
    [](void*, wl_seat*, std::uint32_t) {},
    [](void* data, wl_seat* seat, const char* name) {
        for (auto& s : static_cast<VirtualKeyboards::Impl*>(data)->seats)
            if (s.seat == seat) s.name = name;
    },
};

// Seats are bound at version 2, the first version with the name event, and the manager at version
// 1. Removed globals are ignored.
const wl_registry_listener kRegistryListener{
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* impl = static_cast<VirtualKeyboards::Impl*>(data);
        if (std::strcmp(interface, wl_seat_interface.name) == 0) {
            auto* seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 2));
            impl->seats.push_back({seat, {}});
            wl_seat_add_listener(seat, &kSeatListener, impl);
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
            impl->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

}  // namespace

VirtualKeyboards::VirtualKeyboards(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VirtualKeyboards::~VirtualKeyboards() = default;

std::unique_ptr<VirtualKeyboards> VirtualKeyboards::create(const std::string& socket,
                                                           const std::vector<Keyboard>& keyboards,
                                                           std::string& error) {
    auto impl = std::make_unique<Impl>();
    impl->display = wl_display_connect(socket.c_str());
    if (!impl->display) {
        error = "cannot connect to " + socket;
        return nullptr;
    }
    impl->registry = wl_display_get_registry(impl->display);
    wl_registry_add_listener(impl->registry, &kRegistryListener, impl.get());
    // The first roundtrip delivers the globals and makes the binds; the second delivers the seats'
    // name events. The || stops after a failed first roundtrip.
    if (wl_display_roundtrip(impl->display) < 0 || wl_display_roundtrip(impl->display) < 0) {
        error = "the compositor closed the connection";
        return nullptr;
    }
    if (!impl->manager) {
        error = "the compositor offers no virtual keyboards";
        return nullptr;
    }
    for (const auto& k : keyboards) {
        wl_seat* seat = nullptr;
        for (auto& s : impl->seats)
            if (s.name == k.seat) seat = s.seat;
        if (!seat) {
            error = "no seat named " + k.seat;
            return nullptr;
        }
        auto* keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(impl->manager, seat);
        impl->keyboards.push_back(keyboard);
        const int fd = ::memfd_create("test-keymap", MFD_CLOEXEC);
        // The size counts the terminating NUL, so the keymap is sent as a C string.
        const std::size_t size = k.keymap.size() + 1;
        // A short write counts as failure. A keyboard already created stays in impl and is
        // destroyed with it.
        if (fd < 0 || ::write(fd, k.keymap.c_str(), size) != static_cast<ssize_t>(size)) {
            error = "cannot write the keymap file";
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        // libwayland duplicates the descriptor when it queues the request, so this copy can be
        // closed straight after.
        zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        ::close(fd);
    }
    // A last roundtrip makes the compositor process the keymaps, so a protocol error shows up here
    // rather than later.
    if (wl_display_roundtrip(impl->display) < 0) {
        error = "the compositor refused the virtual keyboards";
        return nullptr;
    }
    // The constructor is private, so new is used here instead of make_unique.
    return std::unique_ptr<VirtualKeyboards>(new VirtualKeyboards(std::move(impl)));
}

}  // namespace orvel_inject_test
