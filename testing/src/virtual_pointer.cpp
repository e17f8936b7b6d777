/*
 * Connects to the Wayland display named by `socket`, binds the virtual pointer manager from the
 * registry and creates one virtual pointer, through which absolute moves and button clicks are
 * sent. The constructor needs two roundtrips: the first runs the registry listener so `manager_`
 * is set before the pointer is created, and the second makes sure the compositor has handled that
 * creation. `move` and `click` each end with a roundtrip, so their events have reached the
 * compositor by the time they return. The destructor frees only what was created, pointer first
 * and connection last.
 */
#include "orvel_testing/virtual_pointer.h"

#include <string_view>

#include <wayland-client.h>

#include "wlr-virtual-pointer-client.h"

namespace orvel_testing {

VirtualPointer::VirtualPointer(const std::string& socket, std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height) {
    display_ = wl_display_connect(socket.c_str());
    // With no connection there is nothing else to set up, and every member stays null.
    if (!display_) return;
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
                // Only a global whose interface name matches is bound, at version 1. Every other
                // global is ignored.
                if (std::string_view(iface) == zwlr_virtual_pointer_manager_v1_interface.name)
                    static_cast<VirtualPointer*>(data)->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
                        wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, this);
    // Dispatches the advertised globals through the listener, which is what fills `manager_`.
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    // If the compositor offers no manager, `pointer_` stays null.
    if (manager_) pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, nullptr);
    wl_display_roundtrip(display_);
}

VirtualPointer::~VirtualPointer() {
    if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
    if (manager_) zwlr_virtual_pointer_manager_v1_destroy(manager_);
    if (display_) wl_display_disconnect(display_);
}

void VirtualPointer::move(double x, double y) {
    // The coordinates are truncated to whole numbers against a `width_` by `height_` extent, so an
    // x of 100.7 is sent as 100. `time_` goes up by one for each event.
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, time_++, static_cast<std::uint32_t>(x),
                                            static_cast<std::uint32_t>(y), width_, height_);
    zwlr_virtual_pointer_v1_frame(pointer_);
    wl_display_roundtrip(display_);
}

void VirtualPointer::click(std::uint32_t button) {
    // The press and the release are each closed by their own frame, so they arrive as two separate
    // events, and both are flushed by the single roundtrip after the loop.
    for (auto state : {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
        zwlr_virtual_pointer_v1_button(pointer_, time_++, button, state);
        zwlr_virtual_pointer_v1_frame(pointer_);
    }
    wl_display_roundtrip(display_);
}

}  // namespace orvel_testing
