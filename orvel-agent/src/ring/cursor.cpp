/*
 * Finds the pointer's global position by having KWin run a small script that calls back over the
 * user's session bus. A named connection, with its own serving thread, exports an object whose
 * Cursor method accepts a report only from the current owner of KWin's name and pushes it into a
 * bounded Reports queue that it shares with the locating side. A second, plain connection drives
 * KWin's scripting interface. KwinCursor::create writes the script, starts the server and checks
 * that scripting answers. Each locate then drains old reports, loads and starts the script, waits
 * for the first report and unloads it again.
 */
#include "orveld/ring/cursor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "orvel_core/paths.h"
#include "orvel_core/text.h"
#include "orvel_log/log.h"
#include "orveld/bus.h"
#include "orveld/wait.h"

namespace orveld::ring::cursor {
namespace {

constexpr std::string_view kTarget = "orveld::ring::cursor";

// The bus's error when it sent one, else the system's.
Error bus_error(int r, const sd_bus_error* error = nullptr) {
    // A name set by the peer wins; otherwise r is sd-bus's negative errno, so r = -ENOENT gives
    // the text for ENOENT.
    if (error && sd_bus_error_is_set(error))
        return Error(fmt::format("{}: {}", error->name, error->message ? error->message : ""));
    return Error(std::error_code(-r, std::generic_category()).message());
}

// This connection carries the scripting calls; the timeout, counted in microseconds as sd-bus
// takes it, covers each method call on it.
Result<Bus> open_user_bus(std::chrono::microseconds call_timeout) {
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_open_user(&raw); r < 0) return std::unexpected(bus_error(r));
    Bus bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), static_cast<std::uint64_t>(call_timeout.count()));
    return bus;
}

// --- the named connection ---------------------------------------------------------------

constexpr const char* kIntrospectHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
    "<node>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg type=\"s\" name=\"xml_data\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
    "      <arg type=\"v\" name=\"value\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"a{sv}\" name=\"props\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg type=\"s\" name=\"interface_name\" direction=\"in\"/>\n"
    "      <arg type=\"s\" name=\"property_name\" direction=\"in\"/>\n"
    "      <arg type=\"v\" name=\"value\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <signal name=\"PropertiesChanged\">\n"
    "      <arg type=\"s\" name=\"interface_name\"/>\n"
    "      <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
    "      <arg type=\"as\" name=\"invalidated_properties\"/>\n"
    "    </signal>\n"
    "  </interface>\n";

// The interface's own fragment at indentation `level`.
std::string interface_xml(std::size_t level) {
    // Each nesting step adds two spaces: the interface at `level`, its comment and method at level
    // + 2, the args at level + 4, so introspect's level 2 puts the args six spaces in.
    const std::string l(level, ' ');
    const std::string l2(level + 2, ' ');
    const std::string l4(level + 4, ' ');
    std::string out;
    out += l + "<interface name=\"Velmora.Orvel\">\n";
    out += l2 + "<!--\n";
    out += l2 + " Called from inside KWin with `workspace.cursorPos`.\n";
    out += "\n";
    out += l2 + " The method reaches the bus as `Cursor` because the D-Bus library renames methods to the PascalCase of the\n";
    out += l2 + " D-Bus convention, and the script has to call the name that is actually\n";
    out += l2 + " exported. Calling `cursor` gets an error reply and no report — which\n";
    out += l2 + " looks exactly like a compositor that never ran the script.\n";
    out += l2 + " -->\n";
    out += l2 + "<method name=\"Cursor\">\n";
    out += l4 + "<arg name=\"x\" type=\"i\" direction=\"in\"/>\n";
    out += l4 + "<arg name=\"y\" type=\"i\" direction=\"in\"/>\n";
    out += l2 + "</method>\n";
    out += l + "</interface>\n";
    return out;
}

}  // namespace

namespace detail {

// Everything the serving thread and the Cursor handler touch. It is kept on the heap, so the
// pointer handed to sd-bus as userdata and to the thread stays valid when the owning CursorServer
// moves.
struct Served {
    Bus bus;
    BusSlot object;
    BusSlot introspection;
    std::shared_ptr<Reports> reports;
    hidpp::sync::EventFd stop;
    std::jthread thread;

    ~Served() {
        // Joinable only once serve started the thread; a Served dropped on an earlier error path
        // has no thread to stop.
        if (thread.joinable()) {
            // Wakes the poll in serve_loop, which then returns without closing the reports.
            stop.signal();
            thread.join();
        }
        // Slots go before the connection closes; the name goes with the connection.
        introspection.reset();
        object.reset();
        bus.reset();
    }
};

}  // namespace detail

namespace {

// Whether `call` comes from the connection that owns KWin's name right now.
bool from_kwin(sd_bus* bus, sd_bus_message* call) {
    // The sender is the caller's unique name; any failure to learn or compare KWin's owner counts
    // as not KWin, so the call is refused.
    const char* sender = sd_bus_message_get_sender(call);
    if (!sender) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", &error, &reply, "s", kKwinName);
    // Its content is not needed, because a failed lookup only means the report is refused.
    sd_bus_error_free(&error);
    // Owns the reply so it is released on each return below; `owner` points into it, so it must
    // stay alive until the strcmp.
    BusMessage owned(reply);
    if (r < 0) return false;
    const char* owner = nullptr;
    if (sd_bus_message_read(reply, "s", &owner) < 0 || !owner) return false;
    return std::strcmp(owner, sender) == 0;
}

int method_cursor(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    auto* served = static_cast<detail::Served*>(userdata);
    std::int32_t x = 0;
    std::int32_t y = 0;
    // A malformed body returns the negative code, which sd-bus turns into an error reply before
    // any sender check.
    if (const int r = sd_bus_message_read(call, "ii", &x, &y); r < 0) return r;
    if (!from_kwin(sd_bus_message_get_bus(call), call))
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "only KWin may report the pointer");
    // Converted to double for GlobalCursor; push drops the report when the queue is closed and
    // drops the oldest one when the queue is full.
    served->reports->push({static_cast<double>(x), static_cast<double>(y)});
    // Answers nothing when the caller asked for no reply.
    return sd_bus_reply_method_return(call, nullptr);
}

// sd-bus describes vtables itself but has no place for a comment; this answers the
// object's Introspect first.
int introspect(sd_bus_message* call, void*, sd_bus_error*) {
    // An object callback sees every call to the path: returning 0 passes the call on to the
    // vtable, and 1 marks it handled.
    if (!sd_bus_message_is_method_call(call, "org.freedesktop.DBus.Introspectable", "Introspect")) return 0;
    // The head leaves <node> open; the interface at indent 2 and the closing tag complete the
    // document.
    const std::string xml = std::string(kIntrospectHead) + interface_xml(2) + "</node>\n";
    const int r = sd_bus_reply_method_return(call, "s", xml.c_str());
    return r < 0 ? r : 1;
}

// One method, Cursor, taking two int32 values named x and y and returning nothing, handled by
// method_cursor.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD_WITH_NAMES("Cursor", "ii", SD_BUS_PARAM(x) SD_BUS_PARAM(y), "", "", method_cursor, 0),
    SD_BUS_VTABLE_END,
};

// Milliseconds until sd-bus's absolute monotonic `usec`, for poll; -1 for none.
int poll_timeout(std::uint64_t usec) {
    // UINT64_MAX is sd-bus's "no time-out", which poll spells -1.
    if (usec == UINT64_MAX) return -1;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t now_usec =
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
    if (usec <= now_usec) return 0;
    // Rounded up so poll never wakes just before the deadline and spins: 1500 µs left gives (1500
    // + 999) / 1000 = 2 ms. The 60 s cap keeps the value in an int; each pass of the loop
    // recomputes it.
    const std::uint64_t ms = (usec - now_usec + 999) / 1000;
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// Alternates between draining sd-bus and sleeping in poll on the connection's fd and the stop
// event, until either the connection fails or the destructor signals stop.
void serve_loop(detail::Served& served) {
    sd_bus* bus = served.bus.get();
    for (;;) {
        int r = 0;
        // A positive result means a message was handled and more may wait, so everything queued is
        // processed before sleeping.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) break;  // the connection is gone
        const int events = sd_bus_get_events(bus);
        std::uint64_t usec = UINT64_MAX;
        if (events < 0 || sd_bus_get_timeout(bus, &usec) < 0) break;
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {served.stop.fd(), POLLIN, 0}};
        // EINTR only restarts the loop; any other poll failure ends serving as if the connection
        // were gone.
        if (::poll(fds, 2, poll_timeout(usec)) < 0 && errno != EINTR) break;
        // Only the destructor signals stop, so this return skips the close below.
        if (fds[1].revents) return;
    }
    // Nobody can report any more: a waiting locate ends at once.
    served.reports->close();
}

}  // namespace

// --- reports ------------------------------------------------------------------------------

void Reports::push(GlobalCursor cursor) {
    // A closed queue drops new reports, so nothing pushed after the connection died can answer a
    // locate.
    auto state = state_.lock();
    if (state->closed) return;
    // Bounded at capacity_: with capacity 3 and three reports queued, a fourth push drops the
    // oldest.
    if (state->queued.size() >= capacity_) state->queued.pop_front();
    state->queued.push_back(cursor);
    // Unlocked before notifying, so a woken waiter need not block on the lock again.
    state.unlock();
    ready_.notify_all();
}

// Queued reports stay poppable after closing; only the waiting stops.
void Reports::close() {
    state_.lock()->closed = true;
    ready_.notify_all();
}

// Discards reports but leaves a closed queue closed.
void Reports::drain() { state_.lock()->queued.clear(); }

std::optional<GlobalCursor> Reports::pop_until(Clock::time_point deadline) {
    auto state = state_.lock();
    // The predicate is re-checked on each wake, so spurious wake-ups return to waiting until a
    // report, a close or the deadline arrives.
    ready_.wait_until(state.native(), deadline, [&] { return !state->queued.empty() || state->closed; });
    // Empty here means the deadline passed or the queue closed with nothing left.
    if (state->queued.empty()) return std::nullopt;
    const GlobalCursor first = state->queued.front();
    state->queued.pop_front();
    return first;
}

std::size_t Reports::size() { return state_.lock()->queued.size(); }

// --- the server -----------------------------------------------------------------------------

namespace {

// Claims the daemon's bus name. Its messages hold references to the connection, and sd-bus
// counts them without atomics: they must be gone before the serving thread takes the connection.
Result<void> claim_name(sd_bus* bus, std::chrono::microseconds call_timeout, int interrupt) {
    // Allow replacement (1), replace the owner (2), do not queue (4).
    sd_bus_message* request = nullptr;
    // Built by hand rather than with sd_bus_call_method so that orveld::call can apply
    // call_timeout and the interrupt descriptor.
    int r = sd_bus_message_new_method_call(bus, &request, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "RequestName");
    if (r < 0) return std::unexpected(bus_error(r).context(context::kClaimingBusName));
    const BusMessage owned_request(request);
    // 7 is the three flags above combined: 1 | 2 | 4.
    if (r = sd_bus_message_append(request, "su", kBusName, 7u); r < 0)
        return std::unexpected(bus_error(r).context(context::kClaimingBusName));
    auto reply = orveld::call(bus, request, call_timeout, interrupt);
    if (!reply) return std::unexpected(std::move(reply.error()).context(context::kClaimingBusName));
    std::uint32_t answer = 0;
    if (r = sd_bus_message_read(reply->get(), "u", &answer); r < 0)
        return std::unexpected(bus_error(r).context(context::kClaimingBusName));
    // 1: now the owner; 4: already the owner. 3: taken by an owner that allows no replacement.
    if (answer != 1 && answer != 4)
        return std::unexpected(
            Error(fmt::format("the bus name {} is taken", kBusName)).context(context::kClaimingBusName));
    return {};
}

}  // namespace

// The order matters: the object and its introspection are registered before the name is claimed,
// so a caller never finds the name without the object, and the thread starts only after
// claim_name's messages are released.
Result<CursorServer> CursorServer::serve(std::shared_ptr<Reports> reports, std::chrono::microseconds call_timeout,
                                         int interrupt) {
    sd_bus* raw = nullptr;
    const int opened = sd_bus_open_user(&raw);
    // Without an address there is no session bus to claim a name on at all.
    if (opened == -ENOMEDIUM) return std::unexpected(bus_error(opened));
    if (opened < 0) return std::unexpected(bus_error(opened).context(context::kClaimingBusName));
    auto served = std::make_unique<detail::Served>();
    served->bus.reset(raw);
    served->reports = std::move(reports);
    sd_bus* bus = served->bus.get();
    sd_bus_set_method_call_timeout(bus, static_cast<std::uint64_t>(call_timeout.count()));

    sd_bus_slot* slot = nullptr;
    // served.get() becomes method_cursor's userdata.
    if (const int r = sd_bus_add_object_vtable(bus, &slot, kObjectPath, kInterface, kVtable, served.get()); r < 0)
        return std::unexpected(bus_error(r).context(context::kClaimingBusName));
    served->object.reset(slot);
    if (const int r = sd_bus_add_object(bus, &slot, kObjectPath, introspect, nullptr); r < 0)
        return std::unexpected(bus_error(r).context(context::kClaimingBusName));
    served->introspection.reset(slot);

    // On failure `served` is destroyed here: its thread was never started, so only the slots and
    // the connection are released.
    if (auto claimed = claim_name(bus, call_timeout, interrupt); !claimed)
        return std::unexpected(std::move(claimed.error()));

    {
        // A new thread inherits the creating thread's signal mask, so the serving thread leaves
        // the process's signals to other threads.
        const hidpp::sync::SignalsBlocked blocked;  // the thread starts with every signal blocked
        // A raw pointer is enough: Served's destructor joins the thread before any member goes
        // away.
        served->thread = std::jthread([state = served.get()] { serve_loop(*state); });
    }
    return CursorServer(std::move(served));
}

CursorServer::CursorServer(std::unique_ptr<detail::Served> served) : served_(std::move(served)) {}
CursorServer::CursorServer(CursorServer&&) noexcept = default;
CursorServer& CursorServer::operator=(CursorServer&&) noexcept = default;
CursorServer::~CursorServer() = default;

// --- KWin's scripting ---------------------------------------------------------------------------

namespace {

// A call to KWin's scripting object; with `types` null it carries no arguments, as start needs.
Result<BusMessage> call_kwin(sd_bus* bus, std::chrono::microseconds timeout, int interrupt, const char* member,
                             const char* types, auto... args) {
    sd_bus_message* call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, kKwinName, kScriptingPath, kScriptingInterface, member);
    if (r < 0) return std::unexpected(bus_error(r));
    BusMessage owned_call(call);
    if (types) {
        if (r = sd_bus_message_append(call, types, args...); r < 0) return std::unexpected(bus_error(r));
    }
    return orveld::call(bus, call, timeout, interrupt);
}

}  // namespace

Result<Scripting> scripting(sd_bus* bus, std::chrono::microseconds call_timeout, int interrupt) {
    if (!bus || sd_bus_is_open(bus) <= 0) return std::unexpected(Error(context::kKwinNotOnBus));
    return Scripting(bus, call_timeout, interrupt);
}

Result<void> Scripting::is_script_loaded(std::string_view name) const {
    // Copied so c_str yields NUL-terminated text, which a string_view need not be.
    const std::string n(name);
    auto reply = call_kwin(bus_, call_timeout_, interrupt_, "isScriptLoaded", "s", n.c_str());
    // Only that KWin answered matters: the boolean in the reply is not read, so this works as a
    // probe that scripting responds.
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

Result<void> Scripting::load_script(std::string_view path, std::string_view name) const {
    const std::string p(path);
    const std::string n(name);
    auto reply = call_kwin(bus_, call_timeout_, interrupt_, "loadScript", "ss", p.c_str(), n.c_str());
    if (!reply) return std::unexpected(std::move(reply.error()));
    // KWin never answers loadScript with an error: it refuses a name it already holds with -1,
    // and a `start` then would run that other script, not ours.
    std::int32_t id = 0;
    if (const int r = sd_bus_message_read(reply->get(), "i", &id); r < 0) return std::unexpected(bus_error(r));
    if (id < 0) return std::unexpected(Error(fmt::format("KWin already holds a script named {}", n)));
    return {};
}

Result<void> Scripting::unload_script(std::string_view name) const {
    const std::string n(name);
    auto reply = call_kwin(bus_, call_timeout_, interrupt_, "unloadScript", "s", n.c_str());
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

Result<void> Scripting::start() const {
    auto reply = call_kwin(bus_, call_timeout_, interrupt_, "start", nullptr);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return {};
}

// --- the source ---------------------------------------------------------------------------------

std::string script_text() {
    // {0} serves as both the service and the interface name and {1} as the object path, so the
    // script calls back the Cursor method declared in kVtable with KWin's cursor coordinates.
    return fmt::format("callDBus('{0}', '{1}', '{0}', 'Cursor',\n         workspace.cursorPos.x, workspace.cursorPos.y);\n",
                       kBusName, kObjectPath);
}

std::string debug(const GlobalCursor& cursor) {
    // fmt's shortest round-trip form, with ".0" on whole numbers.
    const auto number = [](double value) {
        std::string text = fmt::format("{}", value);
        // The characters . e E n catch decimals, exponent forms, nan and inf: 3 becomes "3.0",
        // while 2.5 and 1e+20 stay as they are.
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        return text;
    };
    return fmt::format("GlobalCursor {{ x: {}, y: {} }}", number(cursor.x), number(cursor.y));
}

namespace detail {

// Everything a KwinCursor holds. The server keeps the bus name claimed for the object's life, and
// `bus` is the plain connection used for scripting.
struct Source {
    std::filesystem::path script;
    std::string script_for_kwin;  // the path as KWin takes it: text, invalid UTF-8 replaced
    std::optional<CursorServer> server;
    Bus bus;
    std::shared_ptr<Reports> reports;
    // Serialises locates, so one locate's drain cannot discard another's report and one locate's
    // unload cannot remove a script that another is waiting on.
    std::mutex locating;  // held across a whole locate
    Options options;
};

}  // namespace detail

namespace {

// Writes the script with mode 0600 through a new file that replaces the path, so a symlink
// planted there is replaced, never followed.
Result<void> write_script(const std::filesystem::path& path) {
    const auto fail = [&](int err) {
        return std::unexpected(
            Error(std::error_code(err, std::generic_category()).message()).context(context::could_not_write(path)));
    };
    // Same directory as the target, so the rename stays on one filesystem and replaces the path in
    // one step.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file exclusively with mode 0600 and fills in the XXXXXX in `temp`.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(errno);
    const std::string text = script_text();
    std::string_view left = text;
    int err = 0;
    // Retries short writes and EINTR until all the text is out or a real error stops it.
    while (!left.empty()) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // A close error is reported only when no write error came first.
    if (::close(fd) != 0 && err == 0) err = errno;
    // rename replaces a symlink at `path` itself, never its target.
    if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.c_str());
        return fail(err);
    }
    return {};
}

// `make` turns the finished Source into its result, so only KwinCursor::create names the
// constructor. Any step that fails returns its error at once, and what was built so far is
// released on that return.
Result<KwinCursor> build(const Options& options, auto make) {
    // 1-3: the script in the state directory.
    const auto dir = orvel_core::paths::base_dir("XDG_STATE_HOME", ".local/state");
    if (!dir) return std::unexpected(Error(orvel_core::paths::NoHome::message()));
    std::error_code ec;
    // Succeeds when the directory already exists.
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(Error(ec.message()).context(context::could_not_create(*dir)));
    const std::filesystem::path script = *dir / kScriptFileName;
    if (auto written = write_script(script); !written) return std::unexpected(std::move(written.error()));

    // 4-5: the report queue and the named connection serving it.
    auto reports = std::make_shared<Reports>(options.kept_reports);
    auto server = CursorServer::serve(reports, options.call_timeout, options.interrupt);
    if (!server) return std::unexpected(std::move(server.error()));

    // 6-8: the plain connection, and whether KWin's scripting answers at all.
    auto bus = open_user_bus(options.call_timeout);
    if (!bus) return std::unexpected(std::move(bus.error()));
    auto client = scripting(bus->get(), options.call_timeout, options.interrupt);
    if (!client) return std::unexpected(std::move(client.error()));
    // A scripting interface that does not answer this probe fails setup with
    // kKwinScriptingUnavailable, before any locate is tried.
    if (auto loaded = client->is_script_loaded(kScriptName); !loaded)
        return std::unexpected(std::move(loaded.error()).context(context::kKwinScriptingUnavailable));

    auto source = std::make_unique<detail::Source>();
    source->script = script;
    // Converted once here, since every run_script passes the same path to KWin.
    source->script_for_kwin = orvel_core::to_valid_utf8(script.native());
    source->server.emplace(std::move(*server));
    source->bus = std::move(*bus);
    source->reports = std::move(reports);
    source->options = options;
    return make(std::move(source));
}

}  // namespace

// Setup failure is logged only at debug level and yields no source.
std::optional<KwinCursor> KwinCursor::create(const Options& options) {
    auto built = build(options, [](std::unique_ptr<detail::Source> source) { return KwinCursor(std::move(source)); });
    if (!built) {
        ORVEL_DEBUG(kTarget, "could not set up the pointer source", orvel_log::field("error", built.error()));
        return std::nullopt;
    }
    return std::move(*built);
}

KwinCursor::KwinCursor(std::unique_ptr<detail::Source> source) : source_(std::move(source)) {}
KwinCursor::KwinCursor(KwinCursor&&) noexcept = default;
KwinCursor& KwinCursor::operator=(KwinCursor&&) noexcept = default;
KwinCursor::~KwinCursor() = default;

const std::filesystem::path& KwinCursor::script() const { return source_->script; }

// Unload, load, then start: loading under a name KWin still holds returns -1, which load_script
// treats as an error, so the unload clears that name first.
Result<void> KwinCursor::run_script() const {
    auto client = scripting(source_->bus.get(), source_->options.call_timeout);
    if (!client) return std::unexpected(std::move(client.error()));
    // Clears a copy an earlier run left loaded; whatever KWin says is of no matter.
    (void)client->unload_script(kScriptName);
    if (auto loaded = client->load_script(source_->script_for_kwin, kScriptName); !loaded)
        return std::unexpected(std::move(loaded.error()).context(context::kKwinRefusedLoad));
    if (auto started = client->start(); !started)
        return std::unexpected(std::move(started.error()).context(context::kKwinRefusedStart));
    return {};
}

// Holds the lock for the whole exchange: drain, run, wait, unload.
std::optional<GlobalCursor> KwinCursor::locate() const {
    std::lock_guard locating(source_->locating);
    // Reports queued now answered earlier runs.
    source_->reports->drain();
    if (auto ran = run_script(); !ran) {
        ORVEL_DEBUG(kTarget, "could not run the KWin cursor script", orvel_log::field("error", ran.error()));
        return std::nullopt;
    }
    // The deadline is fixed before waiting, so the wait is bounded by options.wait even when
    // reports keep arriving.
    const auto deadline = Reports::Clock::now() + source_->options.wait;
    const std::optional<GlobalCursor> result = source_->reports->pop_until(deadline);
    // Unloaded whatever the wait returned, and even when the wait timed out; its errors are
    // ignored, because the next run_script unloads again anyway.
    if (auto client = scripting(source_->bus.get(), source_->options.call_timeout))
        (void)client->unload_script(kScriptName);
    return result;
}

}  // namespace orveld::ring::cursor
