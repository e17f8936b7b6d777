#pragma once
// Where the pointer is, asked of KWin: a small script that KWin runs calls our own D-Bus
// method `Cursor` with `workspace.cursorPos`. The daemon's named connection serves that
// method on a thread of its own; a plain connection carries the calls to KWin's scripting.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <systemd/sd-bus.h>

#include "hidpp/sync.h"
#include "orveld/error.h"
#include "orveld/ring/ring.h"

namespace orveld::ring::cursor {

inline constexpr std::string_view kScriptName = "orvel-actions-ring-cursor";
inline constexpr std::string_view kScriptFileName = "kwin-cursor.js";

inline constexpr const char* kBusName = "Velmora.Orvel";
inline constexpr const char* kObjectPath = "/Velmora/Orvel";
inline constexpr const char* kInterface = "Velmora.Orvel";

inline constexpr const char* kKwinName = "org.kde.KWin";
inline constexpr const char* kScriptingPath = "/Scripting";
inline constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";

// How long a locate waits for KWin's report once `start` has answered.
inline constexpr std::chrono::milliseconds kWait{300};
// sd-bus's own default for a method call.
inline constexpr std::chrono::microseconds kCallTimeout = std::chrono::seconds(25);
// Reports kept between two locates; older ones make room, so a flood cannot grow memory.
inline constexpr std::size_t kKeptReports = 8;

// The text of kwin-cursor.js.
std::string script_text();

// "GlobalCursor { x: 640.0, y: -12.0 }".
std::string debug(const GlobalCursor& cursor);

// The positions that came in through `Cursor`, oldest first, at most `capacity` of them: a
// full queue drops its oldest. Closed once the serving connection has ended.
class Reports {
public:
    using Clock = std::chrono::steady_clock;

    explicit Reports(std::size_t capacity = kKeptReports) : capacity_(capacity == 0 ? 1 : capacity) {}

    void push(GlobalCursor cursor);
    void close();
    // Throws away everything queued.
    void drain();
    // The oldest report; none once `deadline` has passed, or at once when closed and empty.
    std::optional<GlobalCursor> pop_until(Clock::time_point deadline);
    std::size_t size();

private:
    struct State {
        std::deque<GlobalCursor> queued;
        bool closed = false;
    };
    std::size_t capacity_;
    hidpp::sync::Mutex<State> state_;
    std::condition_variable_any ready_;
};

namespace detail {
struct Served;
struct Source;
}  // namespace detail

// The daemon's named connection: owns `Velmora.Orvel` and serves `Cursor` at
// `/Velmora/Orvel`, on a thread of its own that polls the connection together with a stop
// descriptor. `Cursor` is taken only from the connection that owns `org.kde.KWin` at the
// moment of the call; anyone else gets AccessDenied and their values are dropped. Dropping
// the server stops the thread and closes the connection, which gives the name up.
class CursorServer {
public:
    // Connects with sd_bus_open_user, serves the object, asks for the name with
    // allow-replacement, replace-existing and do-not-queue. Errors carry the context "could
    // not claim the daemon's D-Bus name", except a session bus whose address is unknown.
    // `call_timeout` bounds the server's own calls to the bus; they end at once when
    // `interrupt` (-1: none) is readable.
    static Result<CursorServer> serve(std::shared_ptr<Reports> reports,
                                      std::chrono::microseconds call_timeout = kCallTimeout, int interrupt = -1);

    CursorServer(CursorServer&&) noexcept;
    CursorServer& operator=(CursorServer&&) noexcept;
    ~CursorServer();

private:
    explicit CursorServer(std::unique_ptr<detail::Served> served);
    std::unique_ptr<detail::Served> served_;
};

// KWin's scripting object (`org.kde.KWin`, `/Scripting`) on a connection the caller keeps.
// Every call waits for KWin's answer, at most the given time-out.
class Scripting {
public:
    // Only whether KWin answers matters, and for loadScript its number: KWin answers -1, not an
    // error, for a name it already holds, and that is a refusal. The booleans are not read.
    Result<void> is_script_loaded(std::string_view name) const;
    Result<void> load_script(std::string_view path, std::string_view name) const;
    Result<void> unload_script(std::string_view name) const;
    Result<void> start() const;

private:
    friend Result<Scripting> scripting(sd_bus* bus, std::chrono::microseconds call_timeout, int interrupt);
    Scripting(sd_bus* bus, std::chrono::microseconds call_timeout, int interrupt)
        : bus_(bus), call_timeout_(call_timeout), interrupt_(interrupt) {}
    sd_bus* bus_;
    std::chrono::microseconds call_timeout_;
    int interrupt_;
};

// A client for KWin's scripting on `bus`; fails with "KWin's scripting interface is not on
// the session bus" when the connection is gone. Its calls end at once when `interrupt` (-1:
// none) is readable.
Result<Scripting> scripting(sd_bus* bus, std::chrono::microseconds call_timeout = kCallTimeout, int interrupt = -1);

struct Options {
    std::chrono::milliseconds wait = kWait;
    std::chrono::microseconds call_timeout = kCallTimeout;
    std::size_t kept_reports = kKeptReports;
    // Readable once the daemon is to stop: every wait of `create` ends then (-1: none).
    int interrupt = -1;
};

// The pointer source.
class KwinCursor {
public:
    // Writes kwin-cursor.js into the state directory, claims the bus name, opens the plain
    // connection and checks that KWin's scripting answers. Any failure is logged at DEBUG and
    // gives no source.
    static std::optional<KwinCursor> create(const Options& options = {});

    KwinCursor(KwinCursor&&) noexcept;
    KwinCursor& operator=(KwinCursor&&) noexcept;
    ~KwinCursor();

    // Has KWin run the script and waits for its report; none when the script could not run or
    // no report came in time. A second caller waits for the first to finish.
    std::optional<GlobalCursor> locate() const;

    // Unloads any earlier copy, loads the script and starts it.
    Result<void> run_script() const;

    const std::filesystem::path& script() const;

private:
    explicit KwinCursor(std::unique_ptr<detail::Source> source);
    std::unique_ptr<detail::Source> source_;
};

}  // namespace orveld::ring::cursor
