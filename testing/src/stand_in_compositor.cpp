/*
 * Runs a minimal Wayland compositor in a forked child for tests, serving one wl_seat global per
 * SeatScript on a socket in a new temporary directory. Each seat advertises keyboard capability as
 * scripted, answers get_keyboard with the scripted keymap events or a protocol error, and refuses
 * pointer and touch. The parent listens before forking, keeps only the child's pid and the
 * directory, and its destructor kills the child and removes the directory.
 */
#include "orvel_testing/stand_in_compositor.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-server.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "orvel_testing/unix_socket.h"

namespace orvel_testing {

namespace {

void keyboard_release(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_keyboard_interface kKeyboardImpl = {keyboard_release};

// The seat's user data is the SeatScript pointer set in bind_seat, which points into the child's
// copy of the seats vector; that copy lives on because serve never returns.
void seat_get_keyboard(wl_client* client, wl_resource* seat, std::uint32_t id) {
    const auto* script = static_cast<const SeatScript*>(wl_resource_get_user_data(seat));
    if (script->error_on_keyboard) {
        wl_resource_post_error(seat, WL_SEAT_ERROR_MISSING_CAPABILITY, "no keyboard here");
        return;
    }
    wl_resource* keyboard = wl_resource_create(client, &wl_keyboard_interface, wl_resource_get_version(seat), id);
    wl_resource_set_implementation(keyboard, &kKeyboardImpl, nullptr, nullptr);
    for (const auto& k : script->keymaps) {
        // Each keymap is written into its own memfd; a short write ends the child with status 3.
        const int fd = ::memfd_create("stand-in-keymap", MFD_CLOEXEC);
        if (::write(fd, k.file.data(), k.file.size()) != static_cast<ssize_t>(k.file.size())) ::_exit(3);
        wl_keyboard_send_keymap(keyboard, k.format, fd, k.size);
        ::close(fd);  // the connection sends a copy
    }
}

void seat_get_pointer(wl_client*, wl_resource* seat, std::uint32_t) {
    wl_resource_post_error(seat, WL_SEAT_ERROR_MISSING_CAPABILITY, "no pointer here");
}
void seat_get_touch(wl_client*, wl_resource* seat, std::uint32_t) {
    wl_resource_post_error(seat, WL_SEAT_ERROR_MISSING_CAPABILITY, "no touch here");
}
void seat_release(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }
const struct wl_seat_interface kSeatImpl = {seat_get_pointer, seat_get_keyboard, seat_get_touch, seat_release};

void bind_seat(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    const auto* script = static_cast<const SeatScript*>(data);
    wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(seat, &kSeatImpl, data, nullptr);
    // Keyboard capability is also advertised when error_on_keyboard is set, so a client asks for
    // the keyboard and meets the error.
    wl_seat_send_capabilities(seat, script->keyboard || script->error_on_keyboard ? WL_SEAT_CAPABILITY_KEYBOARD : 0);
    // The seat name is sent only to clients that bound a version new enough to receive it.
    if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(seat, "stand-in");
}

// Runs in the child only and never returns: a failure to set up the display ends it with status 2,
// and leaving the event loop ends it with status 0.
[[noreturn]] void serve(int listener, const std::vector<SeatScript>& seats) {
    wl_display* display = wl_display_create();
    if (!display || wl_display_add_socket_fd(display, listener) != 0) ::_exit(2);
    for (const auto& s : seats)
        wl_global_create(display, &wl_seat_interface, 7, const_cast<SeatScript*>(&s), bind_seat);
    wl_display_run(display);
    ::_exit(0);
}

}  // namespace

// The keymap text gets a terminating NUL, and size counts it, so "abc" becomes 4 bytes.
KeymapEvent keymap_event(const std::string& text) {
    KeymapEvent k;
    k.file = text;
    k.file.push_back('\0');
    k.size = static_cast<std::uint32_t>(k.file.size());
    return k;
}

std::unique_ptr<StandInCompositor> StandInCompositor::start(std::vector<SeatScript> seats, std::string& error) {
    std::unique_ptr<StandInCompositor> c(new StandInCompositor);
    // TMPDIR, since /tmp is read-only in the test VM.
    const char* tmpdir = std::getenv("TMPDIR");
    // TMPDIR is used when it is set and not empty.
    std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/orvel-wl-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        error = std::strerror(errno);
        return nullptr;
    }
    c->dir_ = tmpl;
    c->socket_ = c->dir_ + "/wayland-test";

    // Listening before the child exists, so a client may connect at once.
    const int listener = listen_unix(c->socket_, 8);
    if (listener < 0) {
        error = std::string("cannot listen: ") + std::strerror(errno);
        return nullptr;
    }
    c->pid_ = ::fork();
    // The child never comes back from serve; the parent closes its copy of the listener because
    // only the child accepts connections.
    if (c->pid_ == 0) serve(listener, seats);
    ::close(listener);
    // dir_ is already set, so when c is dropped on this path its destructor still removes the
    // directory.
    if (c->pid_ < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    return c;
}

// SIGKILL followed by waitpid reaps the child; remove_all takes an error_code so a failed removal
// does not throw.
StandInCompositor::~StandInCompositor() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace orvel_testing
