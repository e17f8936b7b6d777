#include "orvel_inject/keymap.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "orvel_log/log.h"

namespace orvel_inject {

namespace {

constexpr std::string_view kTarget = "orvel_inject::keymap";
constexpr std::uint32_t kMaxSeatVersion = 7;

void lower_ascii(std::string& s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

template <class T, void (*Release)(T*)>
struct Unref {
    void operator()(T* p) const { Release(p); }
};
using Context = std::unique_ptr<xkb_context, Unref<xkb_context, xkb_context_unref>>;
using XkbKeymap = std::unique_ptr<xkb_keymap, Unref<xkb_keymap, xkb_keymap_unref>>;
using State = std::unique_ptr<xkb_state, Unref<xkb_state, xkb_state_unref>>;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The entries of one key code: the name of its symbol and the character it types.
void add_key(std::unordered_map<std::string, std::uint16_t>& codes, xkb_state* state, xkb_keycode_t k) {
    char buf[64];
    if (xkb_keysym_get_name(xkb_state_key_get_one_sym(state, k), buf, sizeof buf) < 1) return;
    std::string name(buf, ::strnlen(buf, sizeof buf));
    lower_ascii(name);
    const std::uint64_t linux_code = k < 8 ? 0 : k - 8;
    if (name == "nosymbol" || linux_code > 0xFFFF) return;
    const auto code = static_cast<std::uint16_t>(linux_code);
    codes.try_emplace(std::move(name), code);

    const int n = xkb_state_key_get_utf8(state, k, buf, sizeof buf);
    const std::string_view typed(buf, static_cast<std::size_t>(std::clamp(n, 0, 63)));
    if (typed.size() == 1 && typed[0] >= 33 && typed[0] <= 126) {
        std::string ch(typed);
        lower_ascii(ch);
        codes.try_emplace(std::move(ch), code);
    }
}

// The table of a compiled keymap, walked on the first level of the first group: no modifier
// is ever applied to the state.
std::unordered_map<std::string, std::uint16_t> build_table(xkb_keymap* keymap) {
    std::unordered_map<std::string, std::uint16_t> codes;
    State state(xkb_state_new(keymap));
    if (!state) return codes;
    const xkb_keycode_t min = xkb_keymap_min_keycode(keymap);
    const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
    if (min > max) return codes;
    for (xkb_keycode_t k = min;; ++k) {
        add_key(codes, state.get(), k);
        if (k == max) break;  // max may be the largest key code there is
    }
    return codes;
}

// The connection's error; `failure` (an errno value) when the library recorded none.
std::string wayland_error(wl_display* display, int failure = 0) {
    int err = wl_display_get_error(display);
    if (err == 0) err = failure;
    if (err == EPROTO) {
        const wl_interface* interface = nullptr;
        std::uint32_t id = 0;
        const std::uint32_t code = wl_display_get_protocol_error(display, &interface, &id);
        return fmt::format("protocol error {} on {}@{}", code, interface ? interface->name : "unknown", id);
    }
    return std::strerror(err != 0 ? err : EIO);
}

enum class Trip { Done, Failed, Abandoned };

// wl_display_roundtrip, but giving up once `abandon` is readable (never when it is -1). A
// failure the library does not record is left in `failure`.
Trip roundtrip(wl_display* display, int abandon, int& failure) {
    bool done = false;
    static constexpr wl_callback_listener kDone{[](void* data, wl_callback*, std::uint32_t) {
        *static_cast<bool*>(data) = true;
    }};
    std::unique_ptr<wl_callback, decltype(&wl_callback_destroy)> sync(wl_display_sync(display), &wl_callback_destroy);
    if (!sync) return Trip::Failed;
    wl_callback_add_listener(sync.get(), &kDone, &done);
    while (!done) {
        if (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return Trip::Failed;
            continue;
        }
        short events = POLLIN;
        if (wl_display_flush(display) < 0) {
            if (errno != EAGAIN) {
                failure = errno;
                wl_display_cancel_read(display);
                return Trip::Failed;
            }
            events |= POLLOUT;  // the rest goes once the socket takes it
        }
        pollfd fds[2] = {{wl_display_get_fd(display), events, 0}, {abandon, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(display);
            if (errno == EINTR) continue;
            failure = errno;
            return Trip::Failed;
        }
        if (fds[1].revents != 0) {
            wl_display_cancel_read(display);
            return Trip::Abandoned;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (wl_display_read_events(display) < 0) return Trip::Failed;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return Trip::Failed;
    }
    return Trip::Done;
}

}  // namespace

namespace detail {

// What the event handlers collect while the layout is read. Seats get their keyboard only
// once they announce one: asking a seat that never had a keyboard is a protocol error.
struct KeymapState {
    wl_registry* registry = nullptr;
    std::vector<wl_seat*> seats;
    std::vector<wl_keyboard*> keyboards;
    bool asked_for_keyboard = false;
    Fd keymap;  // the last xkb_v1 keymap received
    std::uint32_t size = 0;

    ~KeymapState() {
        for (auto* k : keyboards) wl_keyboard_destroy(k);
        for (auto* s : seats) wl_seat_destroy(s);
        if (registry) wl_registry_destroy(registry);
    }

    static void on_registry(void* data, wl_registry* registry, std::uint32_t name,
                            const char* interface, std::uint32_t version);
    static void on_registry_remove(void*, wl_registry*, std::uint32_t) {}
    static void on_seat(void* data, wl_seat* seat, std::uint32_t capabilities);
    static void on_seat_name(void*, wl_seat*, const char*) {}
    static void on_keyboard(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size);
};

namespace {
const wl_registry_listener kRegistryListener{&KeymapState::on_registry, &KeymapState::on_registry_remove};
const wl_seat_listener kSeatListener{&KeymapState::on_seat, &KeymapState::on_seat_name};
const wl_keyboard_listener kKeyboardListener{
    &KeymapState::on_keyboard,
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};
}  // namespace

void KeymapState::on_registry(void* data, wl_registry* registry, std::uint32_t name,
                              const char* interface, std::uint32_t version) {
    auto* self = static_cast<KeymapState*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) != 0) return;
    auto* seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, name, &wl_seat_interface, std::min(version, kMaxSeatVersion)));
    self->seats.push_back(seat);
    wl_seat_add_listener(seat, &kSeatListener, self);
}

void KeymapState::on_seat(void* data, wl_seat* seat, std::uint32_t capabilities) {
    auto* self = static_cast<KeymapState*>(data);
    if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD)) return;
    auto* keyboard = wl_seat_get_keyboard(seat);
    self->keyboards.push_back(keyboard);
    self->asked_for_keyboard = true;
    wl_keyboard_add_listener(keyboard, &kKeyboardListener, self);
}

void KeymapState::on_keyboard(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
    auto* self = static_cast<KeymapState*>(data);
    Fd received(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) return;  // closed on return
    self->keymap = std::move(received);
    self->size = size;
}

}  // namespace detail

KeymapError::~KeymapError() = default;
KeymapError::KeymapError(const KeymapError&) = default;
KeymapError::KeymapError(KeymapError&&) noexcept = default;
KeymapError& KeymapError::operator=(const KeymapError&) = default;
KeymapError& KeymapError::operator=(KeymapError&&) noexcept = default;

std::string KeymapError::message() const {
    switch (kind_) {
        case Kind::NoCompositor: return "no Wayland compositor to ask for the keyboard layout";
        case Kind::NoKeyboard: return "the compositor advertised no keyboard";
        case Kind::Unreadable: return "the compositor's keymap could not be read";
        case Kind::Connection: return "the Wayland connection failed";
    }
    return {};
}

std::optional<std::string> KeymapError::cause() const {
    if (kind_ == Kind::NoCompositor || kind_ == Kind::Connection) return cause_;
    return std::nullopt;
}

std::string KeymapError::debug() const {
    switch (kind_) {
        case Kind::NoCompositor: return fmt::format("NoCompositor({})", cause_);
        case Kind::NoKeyboard: return "NoKeyboard";
        case Kind::Unreadable: return "Unreadable";
        case Kind::Connection: return fmt::format("Connection({})", cause_);
    }
    return {};
}

std::expected<Keymap, KeymapError> Keymap::from_text(std::string_view text) {
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return std::unexpected(KeymapError::unreadable());
    // Standard error is not libxkbcommon's to write on; a rejected text is reported as such.
    xkb_context_set_log_fn(context.get(), [](xkb_context*, xkb_log_level, const char*, va_list) {});
    XkbKeymap keymap(xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(),
                                                XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) return std::unexpected(KeymapError::unreadable());
    Keymap out;
    out.codes_ = build_table(keymap.get());
    return out;
}

std::expected<Keymap, KeymapError> Keymap::read(int abandon) {
    std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> display(wl_display_connect(nullptr),
                                                                          &wl_display_disconnect);
    if (!display)
        return std::unexpected(KeymapError::no_compositor(errno != 0 ? std::strerror(errno) : "could not connect"));

    detail::KeymapState state;  // destroyed before the connection
    state.registry = wl_display_get_registry(display.get());
    wl_registry_add_listener(state.registry, &detail::kRegistryListener, &state);

    // 1: the globals, binding every seat; 2: the seats' capabilities, asking each seat that
    // has a keyboard for it; 3: those keyboards' keymaps.
    for (int round = 0; round < 3; ++round) {
        if (round == 2 && !state.asked_for_keyboard) break;
        int failure = 0;
        switch (roundtrip(display.get(), abandon, failure)) {
            case Trip::Done: break;
            case Trip::Failed: return std::unexpected(KeymapError::connection(wayland_error(display.get(), failure)));
            case Trip::Abandoned: return std::unexpected(KeymapError::connection(std::string(kAbandoned)));
        }
    }
    if (!state.keymap) return std::unexpected(KeymapError::no_keyboard());

    // The announced size is only mapped once the file is known to hold it: mapping past its
    // end would fault on the first read.
    const Fd fd = std::move(state.keymap);
    struct stat st {};
    if (state.size == 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) < state.size)
        return std::unexpected(KeymapError::unreadable());
    void* text = ::mmap(nullptr, state.size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (text == MAP_FAILED) return std::unexpected(KeymapError::unreadable());
    // The file ends with a NUL byte that is not part of the text.
    auto keymap = from_text(std::string_view(static_cast<const char*>(text), state.size - 1));
    ::munmap(text, state.size);
    if (keymap) ORVEL_DEBUG(kTarget, "read the compositor's keymap", orvel_log::field("keys", keymap->size()));
    return keymap;
}

std::optional<std::uint16_t> Keymap::code(std::string_view name) const {
    std::string key(name);
    lower_ascii(key);
    const auto it = codes_.find(key);
    if (it == codes_.end()) return std::nullopt;
    return it->second;
}

}  // namespace orvel_inject
