#pragma once
// Click watchers: while the Actions Ring is up, every pointing device under /dev/input is
// read directly, since the ring's overlay sees only the pointer over itself. Each button press
// becomes one ClickElsewhere on the ring handle's click channel.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "orveld/ring_handle.h"

namespace orveld::clicks {

// The daemon's own virtual device: clicks it injects must not count.
inline constexpr std::string_view kVirtualInputName = "orvel virtual input";

namespace detail {
struct Watch;
}  // namespace detail

// The running watchers: one thread polling every watched device together with a stop
// descriptor. Dropping it stops the thread and closes the devices.
class Watchers {
public:
    Watchers(Watchers&&) noexcept;
    Watchers& operator=(Watchers&&) noexcept;
    ~Watchers();

    // How many devices watching started with.
    std::size_t devices() const { return devices_; }

private:
    friend Watchers watch(ClickSender clicks, const std::filesystem::path& dir);
    Watchers(std::unique_ptr<detail::Watch> watch, std::size_t devices);

    std::unique_ptr<detail::Watch> watch_;
    std::size_t devices_ = 0;
};

// Opens every "event*" entry of `dir` read-only and watches those that report BTN_LEFT, the
// daemon's own virtual device excepted. Never fails as a whole: a node that cannot be opened
// is skipped, a device that cannot be read as one is warned about and skipped.
Watchers watch(ClickSender clicks, const std::filesystem::path& dir = "/dev/input");

// Whether an input event is a press of one of the mouse buttons BTN_LEFT to BTN_EXTRA.
bool is_click(std::uint16_t type, std::uint16_t code, std::int32_t value);

}  // namespace orveld::clicks
