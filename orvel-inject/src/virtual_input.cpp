#include "orvel_inject/virtual_input.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "key_set.h"

namespace orvel_inject {

namespace {

constexpr std::string_view kDeviceName = "orvel virtual input";
static_assert(kDeviceName.size() < UINPUT_MAX_NAME_SIZE);

// The left modifiers, in the order a chord presses them.
constexpr std::uint16_t kCtrl = KEY_LEFTCTRL, kShift = KEY_LEFTSHIFT, kAlt = KEY_LEFTALT,
                        kMeta = KEY_LEFTMETA;

constexpr std::uint16_t kFixedKeys[] = {
    KEY_TAB,      KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT,  KEY_SYSRQ,         KEY_MUTE,
    KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_LEFTMETA, KEY_BACK,   KEY_FORWARD,       KEY_NEXTSONG,
    KEY_PLAYPAUSE, KEY_PREVIOUSSONG, KEY_REFRESH, KEY_PRINT, BTN_LEFT,         BTN_RIGHT,
    BTN_MIDDLE,   BTN_SIDE,     BTN_EXTRA,
};

constexpr std::uint16_t kWheelAxes[] = {REL_HWHEEL, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES};

// The product's writer: the uinput descriptor, whose closing removes the device.
class UinputWriter final : public Writer {
public:
    explicit UinputWriter(int fd) : fd_(fd) {}
    ~UinputWriter() override { ::close(fd_); }
    UinputWriter(const UinputWriter&) = delete;
    UinputWriter& operator=(const UinputWriter&) = delete;

    std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) override {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
        return static_cast<std::size_t>(n);
    }

private:
    int fd_;
};

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> set_up(int fd, const detail::KeySet& keys) {
    auto control = [fd](unsigned long request, unsigned long value) -> std::expected<void, std::error_code> {
        if (::ioctl(fd, request, value) < 0) return std::unexpected(last_error());
        return {};
    };
    if (auto r = control(UI_SET_EVBIT, EV_KEY); !r) return r;
    for (std::size_t code = 0; code < keys.size(); ++code)
        if (keys[code])
            if (auto r = control(UI_SET_KEYBIT, code); !r) return r;
    if (auto r = control(UI_SET_EVBIT, EV_REL); !r) return r;
    for (const auto axis : kWheelAxes)
        if (auto r = control(UI_SET_RELBIT, axis); !r) return r;

    uinput_setup setup{};
    setup.id = input_id{BUS_USB, 0x1234, 0x5678, 0x0111};
    std::copy(kDeviceName.begin(), kDeviceName.end(), setup.name);
    setup.ff_effects_max = 0;
    if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return std::unexpected(last_error());
    if (::ioctl(fd, UI_DEV_CREATE) < 0) return std::unexpected(last_error());
    return {};
}

// Writes the whole block: the rest after a partial write, again after an interruption.
std::expected<void, InjectError> write_block(Writer& writer, std::span<const input_event> events) {
    auto bytes = std::as_bytes(events);
    while (!bytes.empty()) {
        const auto n = writer.write(bytes);
        if (!n) {
            if (n.error() == std::errc::interrupted) continue;
            return std::unexpected(InjectError::write(n.error()));
        }
        // A write that takes nothing would never finish the block.
        if (*n == 0) return std::unexpected(InjectError::write(std::make_error_code(std::errc::io_error)));
        bytes = bytes.subspan(std::min(*n, bytes.size()));
    }
    return {};
}

input_event record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event ev{};  // a zero time: the kernel stamps the event
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

// Adds `amount` to `remainder` and gives the whole notches it completes; the remainder keeps
// its sign and stays within -119..119. Summed in 64 bits so that no amount overflows.
std::int32_t carry_notches(std::int32_t& remainder, std::int32_t amount) {
    const std::int64_t sum = std::int64_t{remainder} + amount;
    const std::int64_t notches = sum / 120;  // truncated toward zero
    remainder = static_cast<std::int32_t>(sum - notches * 120);
    return static_cast<std::int32_t>(notches);
}

}  // namespace

detail::KeySet detail::key_set(const Keymap& keymap) {
    KeySet keys;
    // Codes past the declared range cannot be typed; the rest of the device still works.
    for (const auto& [name, code] : keymap.entries())
        if (code < kKeyCount) keys.set(code);
    for (const auto code : kFixedKeys) keys.set(code);
    return keys;
}

InjectError::~InjectError() = default;
InjectError::InjectError(const InjectError&) = default;
InjectError::InjectError(InjectError&&) noexcept = default;
InjectError& InjectError::operator=(const InjectError&) = default;
InjectError& InjectError::operator=(InjectError&&) noexcept = default;

std::string InjectError::message() const {
    switch (kind_) {
        case Kind::Uinput: return "could not create the virtual input device \u2014 check access to /dev/uinput";
        case Kind::Write: return "could not write to the virtual input device";
        case Kind::NoSuchKey: return fmt::format("the keyboard layout has no key for `{}`", key_);
    }
    return {};
}

std::optional<std::string> InjectError::cause() const {
    if (kind_ == Kind::NoSuchKey) return std::nullopt;
    return error_.message();
}

std::string InjectError::debug() const {
    switch (kind_) {
        case Kind::Uinput: return fmt::format("Uinput({})", error_.message());
        case Kind::Write: return fmt::format("Write({})", error_.message());
        case Kind::NoSuchKey: return fmt::format("NoSuchKey({})", key_);
    }
    return {};
}

std::expected<VirtualInput, InjectError> VirtualInput::create(Keymap keymap, const std::filesystem::path& node) {
    const detail::KeySet keys = detail::key_set(keymap);
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::unexpected(InjectError::uinput(last_error()));
    if (auto r = set_up(fd, keys); !r) {
        ::close(fd);
        return std::unexpected(InjectError::uinput(r.error()));
    }
    return VirtualInput(std::move(keymap), std::make_unique<UinputWriter>(fd));
}

VirtualInput::VirtualInput(Keymap keymap, std::unique_ptr<Writer> writer)
    : keymap_(std::move(keymap)), writer_(std::move(writer)) {}

VirtualInput::VirtualInput(VirtualInput&&) noexcept = default;
VirtualInput& VirtualInput::operator=(VirtualInput&&) noexcept = default;
VirtualInput::~VirtualInput() = default;

std::expected<void, InjectError> VirtualInput::emit(std::span<const InputEvent> events) {
    if (events.empty()) return {};
    std::vector<input_event> records;
    records.reserve(events.size());
    for (const auto& e : events) records.push_back(record(e.type, e.code, e.value));
    if (auto r = write_block(*writer_, records); !r) return r;
    const input_event sync = record(EV_SYN, SYN_REPORT, 0);
    return write_block(*writer_, std::span(&sync, 1));
}

std::expected<std::vector<std::uint16_t>, InjectError> VirtualInput::chord_keys(const orvel_core::Shortcut& chord) const {
    std::vector<std::uint16_t> keys;
    if (chord.ctrl) keys.push_back(kCtrl);
    if (chord.shift) keys.push_back(kShift);
    if (chord.alt) keys.push_back(kAlt);
    if (chord.meta) keys.push_back(kMeta);
    const auto code = keymap_.code(chord.key);
    if (!code) return std::unexpected(InjectError::no_such_key(chord.key));
    keys.push_back(*code);
    return keys;
}

std::expected<void, InjectError> VirtualInput::tap(const orvel_core::Shortcut& chord) {
    const auto keys = chord_keys(chord);
    if (!keys) return std::unexpected(keys.error());
    std::vector<InputEvent> events;
    for (const auto k : *keys) events.push_back({EV_KEY, k, 1});
    for (auto k = keys->rbegin(); k != keys->rend(); ++k) events.push_back({EV_KEY, *k, 0});
    return emit(events);
}

std::expected<void, InjectError> VirtualInput::press(const orvel_core::Shortcut& chord, bool down) {
    const auto keys = chord_keys(chord);
    if (!keys) return std::unexpected(keys.error());
    std::vector<InputEvent> events;
    if (down)
        for (const auto k : *keys) events.push_back({EV_KEY, k, 1});
    else
        for (auto k = keys->rbegin(); k != keys->rend(); ++k) events.push_back({EV_KEY, *k, 0});
    return emit(events);
}

std::expected<void, InjectError> VirtualInput::scroll(std::int32_t vertical, std::int32_t horizontal) {
    std::vector<InputEvent> events;
    if (vertical != 0) {
        events.push_back({EV_REL, REL_WHEEL_HI_RES, vertical});
        if (const auto n = carry_notches(vertical_remainder_, vertical); n != 0)
            events.push_back({EV_REL, REL_WHEEL, n});
    }
    if (horizontal != 0) {
        events.push_back({EV_REL, REL_HWHEEL_HI_RES, horizontal});
        if (const auto n = carry_notches(horizontal_remainder_, horizontal); n != 0)
            events.push_back({EV_REL, REL_HWHEEL, n});
    }
    return emit(events);
}

}  // namespace orvel_inject
