#pragma once
// The uinput device "orvel virtual input": it types chords in the compositor's layout, clicks
// and scrolls. Every operation writes one batch of events closed by one SYN_REPORT, so the
// compositor sees each chord, click or scroll step as one frame.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orvel_core/shortcut.h"
#include "orvel_inject/keymap.h"

namespace orvel_inject {

class InjectError {
public:
    enum class Kind { Uinput, Write, NoSuchKey };

    static InjectError uinput(std::error_code cause) { return {Kind::Uinput, cause, {}}; }
    static InjectError write(std::error_code cause) { return {Kind::Write, cause, {}}; }
    static InjectError no_such_key(std::string key) { return {Kind::NoSuchKey, {}, std::move(key)}; }

    // Out of line: g++ 12 misreads the inlined string destructor inside std::expected.
    ~InjectError();
    InjectError(const InjectError&);
    InjectError(InjectError&&) noexcept;
    InjectError& operator=(const InjectError&);
    InjectError& operator=(InjectError&&) noexcept;

    Kind kind() const { return kind_; }
    // The system error of a failed step or write.
    std::error_code system_error() const { return error_; }
    // The key a chord named that the layout lacks.
    const std::string& key() const { return key_; }

    std::string message() const;
    std::optional<std::string> cause() const;
    // "Uinput(No such file or directory)", "NoSuchKey(f13)".
    std::string debug() const;

    bool operator==(const InjectError&) const = default;

private:
    InjectError(Kind kind, std::error_code error, std::string key)
        : kind_(kind), error_(error), key_(std::move(key)) {}

    Kind kind_;
    std::error_code error_;
    std::string key_;
};

// One input event as written to uinput; the kernel stamps the time.
struct InputEvent {
    std::uint16_t type;
    std::uint16_t code;
    std::int32_t value;
    bool operator==(const InputEvent&) const = default;
};

// The one system call a batch goes through, so tests can record every write.
class Writer {
public:
    virtual ~Writer() = default;
    // Like write(2): how many bytes were taken, or the system's error (EINTR included).
    virtual std::expected<std::size_t, std::error_code> write(std::span<const std::byte> bytes) = 0;
};

class VirtualInput {
public:
    // Creates the device on the uinput node with every key of the keymap and the fixed keys
    // and buttons the actions use. `Uinput` with the failed step's error otherwise.
    static std::expected<VirtualInput, InjectError> create(Keymap keymap,
                                                           const std::filesystem::path& node = "/dev/uinput");

    // A device that writes through `writer`; the writer owns whatever it writes to.
    VirtualInput(Keymap keymap, std::unique_ptr<Writer> writer);

    VirtualInput(VirtualInput&&) noexcept;
    VirtualInput& operator=(VirtualInput&&) noexcept;
    ~VirtualInput();

    // Writes the events, then one SYN_REPORT: one write for each, retried after partial
    // writes and interruptions. Events written before a failure stay written.
    std::expected<void, InjectError> emit(std::span<const InputEvent> events);

    // The chord's key codes in press order: ctrl, shift, alt, meta (the left keys), then the
    // key from the keymap. `NoSuchKey` with the key name as the chord holds it.
    std::expected<std::vector<std::uint16_t>, InjectError> chord_keys(const orvel_core::Shortcut& chord) const;

    // Presses and releases the chord in one batch.
    std::expected<void, InjectError> tap(const orvel_core::Shortcut& chord);

    // Presses the chord (down) or releases it, key first (up); for chords held with a control.
    std::expected<void, InjectError> press(const orvel_core::Shortcut& chord, bool down);

    // Scrolls by amounts in 1/120 of a notch (vertical: positive is up; horizontal: positive
    // is right): the high-resolution axes carry the amounts, the notch axes the notches that
    // the carried remainders complete.
    std::expected<void, InjectError> scroll(std::int32_t vertical, std::int32_t horizontal);

private:
    Keymap keymap_;
    std::unique_ptr<Writer> writer_;
    std::int32_t vertical_remainder_ = 0;
    std::int32_t horizontal_remainder_ = 0;
};

}  // namespace orvel_inject
