#pragma once
// The compositor's keyboard layout as a table from key name to Linux input key code, read
// once at start-up so that chords are typed in the user's layout.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvel_inject {

class KeymapError {
public:
    enum class Kind { NoCompositor, NoKeyboard, Unreadable, Connection };

    // The Wayland library's connection or dispatch error is kept as the cause.
    static KeymapError no_compositor(std::string cause) { return {Kind::NoCompositor, std::move(cause)}; }
    static KeymapError no_keyboard() { return {Kind::NoKeyboard, {}}; }
    static KeymapError unreadable() { return {Kind::Unreadable, {}}; }
    static KeymapError connection(std::string cause) { return {Kind::Connection, std::move(cause)}; }

    // Out of line: g++ 12 misreads the inlined string destructor inside std::expected.
    ~KeymapError();
    KeymapError(const KeymapError&);
    KeymapError(KeymapError&&) noexcept;
    KeymapError& operator=(const KeymapError&);
    KeymapError& operator=(KeymapError&&) noexcept;

    Kind kind() const { return kind_; }
    std::string message() const;
    std::optional<std::string> cause() const;
    // "NoCompositor(No such file or directory)", "NoKeyboard".
    std::string debug() const;

    bool operator==(const KeymapError&) const = default;

private:
    KeymapError(Kind kind, std::string cause) : kind_(kind), cause_(std::move(cause)) {}

    Kind kind_;
    std::string cause_;
};

// The cause of the `Connection` error of a read that was given up.
inline constexpr std::string_view kAbandoned = "the read was given up";

class Keymap {
public:
    // An empty table.
    Keymap() = default;

    // Asks the compositor named by the environment for its keymap over a connection of its
    // own, and builds the table from it. Blocks until the compositor has answered, or until
    // `abandon` (a descriptor, -1 for none) is readable: then `Connection` with the cause
    // `kAbandoned`. The connection is closed before it returns.
    static std::expected<Keymap, KeymapError> read(int abandon = -1);

    // The table of a keymap in libxkbcommon's text form: for each key code, the name of the
    // symbol it gives without modifiers and the printable ASCII character it types, in lower
    // case; the lowest key code keeps a name. `Unreadable` when libxkbcommon rejects the text.
    static std::expected<Keymap, KeymapError> from_text(std::string_view text);

    // Looks the name up in ASCII lower case.
    std::optional<std::uint16_t> code(std::string_view name) const;

    std::size_t size() const { return codes_.size(); }
    const std::unordered_map<std::string, std::uint16_t>& entries() const { return codes_; }

private:
    std::unordered_map<std::string, std::uint16_t> codes_;
};

}  // namespace orvel_inject
