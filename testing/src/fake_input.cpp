#include "orvel_testing/fake_input.h"

#include <algorithm>
#include <string_view>

#include <wayland-client.h>

#include "fake-input-client.h"

namespace orvel_testing {

FakeInput::FakeInput(const std::string& socket) {
    display_ = wl_display_connect(socket.c_str());
    if (!display_) return;
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        .global =
            [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t version) {
                if (std::string_view(iface) == org_kde_kwin_fake_input_interface.name && version >= 3)
                    static_cast<FakeInput*>(data)->input_ = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(r, name, &org_kde_kwin_fake_input_interface, std::min(version, 4u)));
            },
        .global_remove = [](void*, wl_registry*, std::uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    if (input_) org_kde_kwin_fake_input_authenticate(input_, "orvel tests", "drives the pointer in tests");
    wl_display_roundtrip(display_);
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
    wl_display_roundtrip(display_);
}

}  // namespace orvel_testing
