#pragma once
// The daemon's error: an outermost message that says what was being done, and the chain of
// its causes down to the library error that started it. Rendered three ways: plain (the
// outermost message; log fields), alternate (the whole chain joined by ": ") and report (the
// final words of a failed run).
#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace orveld {

class Error {
public:
    // A message alone, with no cause.
    explicit Error(std::string_view message) { chain_.emplace_back(message); }

    // A library error: its own message, then its cause when it has one (as text, or as an
    // object whose `message` member is the text).
    template <class E>
        requires requires(const E& e) {
            std::string_view(e.message());
            e.cause();
        }
    static Error from(const E& e) {
        Error error{std::string_view(e.message())};
        auto cause = e.cause();
        if constexpr (std::is_pointer_v<decltype(cause)>) {
            if (cause) error.chain_.emplace_back(cause->message);
        } else {
            if (cause) error.chain_.push_back(std::string(*cause));
        }
        return error;
    }

    // Wraps the error under a new outermost message.
    Error context(std::string_view message) &&;

    // The outermost message: the plain rendering.
    const std::string& message() const { return chain_.front(); }
    // The causes below it, outermost first.
    std::span<const std::string> causes() const { return std::span(chain_).subspan(1); }

    // Every message, outermost first, joined by ": ".
    std::string alternate() const;
    // The message; then, with causes, an empty line, "Caused by:" and one indented line per
    // cause, numbered from 0 when there are two or more.
    std::string report() const;

private:
    std::vector<std::string> chain_;  // outermost first; never empty
};

template <class T>
using Result = std::expected<T, Error>;

// A failed step's error under the context that says what was being done; values pass.
template <class T, class E>
Result<T> with_context(std::expected<T, E>&& result, std::string_view message) {
    if (result) {
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*result);
    }
    if constexpr (std::same_as<E, Error>) return std::unexpected(std::move(result.error()).context(message));
    else return std::unexpected(Error::from(result.error()).context(message));
}

// Ends a run: success prints nothing and gives 0; an error prints "Error: " and its report
// on `err_fd` and gives 1.
int exit_status(const Result<void>& result, int err_fd = STDERR_FILENO);

// What the daemon was doing when a step failed: the context messages of its errors.
namespace context {
inline constexpr std::string_view kStartingRuntime = "starting the async runtime";
inline constexpr std::string_view kListeningForReload = "listening for reload signals";
inline constexpr std::string_view kClaimingOwnership = "claiming sole ownership";
inline constexpr std::string_view kStartingRingThread = "starting the ring's thread";
inline constexpr std::string_view kLocatingConfiguration = "locating the configuration";
inline constexpr std::string_view kReadingKeyboardLayout = "reading the compositor's keyboard layout";
inline constexpr std::string_view kCreatingVirtualInput = "creating the virtual input device";
inline constexpr std::string_view kConnectingSessionBus = "connecting to the session bus";
inline constexpr std::string_view kClaimingBusName = "could not claim the daemon's D-Bus name";
inline constexpr std::string_view kKwinScriptingUnavailable = "KWin scripting is unavailable";
inline constexpr std::string_view kKwinNotOnBus = "KWin's scripting interface is not on the session bus";
inline constexpr std::string_view kKwinRefusedLoad = "KWin refused to load the cursor script";
inline constexpr std::string_view kKwinRefusedStart = "KWin refused to start the cursor script";
inline constexpr std::string_view kReachingMonitoring = "reaching the bus's monitoring interface";
inline constexpr std::string_view kAskingRelay = "asking the bus to relay notifications";
inline constexpr std::string_view kStartingCapture = "starting the capture";
inline constexpr std::string_view kWaitingForInterrupt = "waiting for an interrupt";

// "reading " and the configuration file's path.
std::string reading(const std::filesystem::path& config_file);
// "could not create " and the directory.
std::string could_not_create(const std::filesystem::path& dir);
// "could not write " and the file's path.
std::string could_not_write(const std::filesystem::path& file);
// "diverting " and the control's display name.
std::string diverting(std::string_view control);
}  // namespace context

}  // namespace orveld

// "{}" is the plain rendering, "{:#}" the alternate one.
template <>
struct fmt::formatter<orveld::Error> {
    bool alternate = false;
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') alternate = true, ++it;
        if (it != ctx.end() && *it != '}') throw format_error("invalid format for an error");
        return it;
    }
    template <class Ctx>
    auto format(const orveld::Error& e, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", alternate ? e.alternate() : e.message());
    }
};
