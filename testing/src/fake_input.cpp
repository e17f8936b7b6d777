/*
 * Drives a KWin session's pointer through the org_kde_kwin_fake_input protocol. The constructor
 * connects to the given socket and binds the fake-input global and the first seat in one registry
 * roundtrip. It then authenticates and reads events until the seat announces a pointer or ten
 * seconds pass. It keeps the fake-input object only if that pointer appeared. move() and click()
 * roundtrip after their requests, so each returns once the compositor has processed them.
 */
#include "orvel_testing/fake_input.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <wayland-client.h>

#include "fake-input-client.h"

namespace orvel_testing {

namespace {

using Clock = std::chrono::steady_clock;

// Filled by the registry and seat listeners. It lives on the constructor's stack, so the seat that
// carries it as listener data is destroyed before the constructor returns.
struct Found {
    org_kde_kwin_fake_input* input = nullptr;
    wl_seat* seat = nullptr;
    bool pointer = false;
};

// Reads events until `done` holds, the connection fails or the time is up.
template <class Done>
bool dispatch_until(wl_display* display, Done&& done, Clock::time_point until) {
    while (!done()) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        // The milliseconds left are rounded down, so with 0.8 ms left this is 0 and the wait ends
        // as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd pfd{wl_display_get_fd(display), POLLIN, 0};
        // A timeout, a poll error or readiness without POLLIN, such as a hang-up, cancels the
        // prepared read and yields false.
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0 || !(pfd.revents & POLLIN)) {
            wl_display_cancel_read(display);
            return false;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

}  // namespace

FakeInput::FakeInput(const std::string& socket) {
    display_ = wl_display_connect(socket.c_str());
    if (!display_) return;
    Found found;
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t version) {
                auto* found = static_cast<Found*>(data);
                // Fake-input below version 3 is skipped and is bound at version 4 at most; only
                // the first seat announced is bound.
                if (std::string_view(iface) == org_kde_kwin_fake_input_interface.name && version >= 3)
                    found->input = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
                else if (std::string_view(iface) == wl_seat_interface.name && !found->seat)
                    found->seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    static const wl_seat_listener seat_listener = {
        .capabilities =
            [](void* data, wl_seat*, std::uint32_t caps) {
                // Each capabilities event overwrites the flag, so a later event without the
                // pointer bit clears it.
                static_cast<Found*>(data)->pointer = caps & WL_SEAT_CAPABILITY_POINTER;
            },
        .name = [](void*, wl_seat*, const char*) {},
    };
    wl_registry_add_listener(registry, &listener, &found);
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    if (found.input && found.seat) {
        wl_seat_add_listener(found.seat, &seat_listener, &found);
        org_kde_kwin_fake_input_authenticate(found.input, "orvel tests", "drives the pointer in tests");
        // The seat has a pointer once KWin took the authentication: before that, KWin would
        // move no pointer, and a client that looks at the seat would find none.
        dispatch_until(display_, [&] { return found.pointer; }, Clock::now() + std::chrono::seconds(10));
    }
    // The wait's outcome is read from found.pointer, and the seat is destroyed either way.
    if (found.seat) wl_seat_destroy(found.seat);
    if (found.pointer) {
        input_ = found.input;
    } else if (found.input) {
        org_kde_kwin_fake_input_destroy(found.input);
    }
}

FakeInput::~FakeInput() {
    if (input_) org_kde_kwin_fake_input_destroy(input_);
    if (display_) wl_display_disconnect(display_);
}

void FakeInput::move(double x, double y) {
    org_kde_kwin_fake_input_pointer_motion_absolute(input_, wl_fixed_from_double(x), wl_fixed_from_double(y));
    wl_display_roundtrip(display_);
}

void FakeInput::click(std::uint32_t button) {
    org_kde_kwin_fake_input_button(input_, button, WL_POINTER_BUTTON_STATE_PRESSED);
    org_kde_kwin_fake_input_button(input_, button, WL_POINTER_BUTTON_STATE_RELEASED);
    // A single roundtrip after both button events returns once the compositor has handled the
    // press and the release.
    wl_display_roundtrip(display_);
}

}  // namespace orvel_testing
