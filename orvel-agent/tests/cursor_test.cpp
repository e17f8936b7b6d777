// The pointer source against a real private dbus-daemon and a stand-in KWin that serves
// /Scripting and, when started, runs the loaded script's callDBus by calling `Cursor`.
#include "orveld/ring/cursor.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hidpp/sync.h"
#include "orvel_log/log.h"
#include "orvel_testing/private_bus.h"
#include "orvel_testing/scoped_env.h"
#include "orveld/bus.h"

namespace orveld::ring::cursor {
namespace {

using namespace std::chrono_literals;
using orvel_testing::ScopedEnv;
using testing::ElementsAre;
using testing::HasSubstr;

// Upper bound for every wait that is expected to succeed: bus answers, async replies and reports.
constexpr auto kPatience = 5s;

// Connects to the session bus, which SetUp points at the private daemon through
// DBUS_SESSION_BUS_ADDRESS. A failure is recorded in the test, and the Bus still wraps whatever
// pointer came back.
Bus connect() {
    sd_bus* raw = nullptr;
    EXPECT_GE(sd_bus_open_user(&raw), 0);
    return Bus(raw);
}

// Asks the bus for `name` with the RequestName `flags`; the bus's answer.
std::uint32_t request_name(sd_bus* bus, const char* name, std::uint32_t flags) {
    // The reply is wrapped in BusMessage so it is released on every path. The answer stays 0 when
    // the call fails, and 0 is no valid RequestName reply.
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "RequestName", nullptr, &reply, "su", name, flags);
    BusMessage owned(reply);
    std::uint32_t answer = 0;
    if (r >= 0) sd_bus_message_read(reply, "u", &answer);
    return answer;
}

// The owner's unique name, or empty when the call fails, as it does for a name nobody owns.
std::string name_owner(sd_bus* bus, const char* name) {
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", nullptr, &reply, "s", name);
    BusMessage owned(reply);
    const char* owner = nullptr;
    if (r < 0 || sd_bus_message_read(reply, "s", &owner) < 0) return {};
    return owner;
}

// KWin as far as the pointer source sees it: owns org.kde.KWin, serves the four scripting
// calls on a thread of its own and records them; `start` makes the calls the loaded script
// would make. It answers as KWin 5.27 does: loadScript never with an error but with -1 for a
// name it already holds, unloadScript and isScriptLoaded with a boolean, and a script file
// that KWin's user may not read is dropped at `start` without a word.
class StandInKwin {
public:
    struct Behaviour {
        bool refuse_load = false;  // an error reply, as the bus gives once KWin is gone
        std::string held;          // a script of the name that KWin keeps, whatever unloads it
        std::vector<std::pair<int, int>> reports;  // made at each start
        bool hold = false;                          // ... or only on release_held()
        bool foreign = false;                       // a connection other than KWin's calls

        // A behaviour that makes the given Cursor calls at each start: at once, or kept back until
        // release_held when `hold` is set.
        static Behaviour reporting(std::vector<std::pair<int, int>> reports, bool hold = false) {
            Behaviour b;
            b.reports = std::move(reports);
            b.hold = hold;
            return b;
        }
    };

    // bus_ owns KWin's name and serves the scripting object; foreign_ is a second connection, used
    // only to call from somewhere other than KWin. The object is registered before the name is
    // requested, so no call can reach the name before the object exists. The thread starts last,
    // after everything it touches.
    StandInKwin() : commands_(hidpp::sync::make_queue<std::function<void()>>()) {
        bus_ = connect();
        foreign_ = connect();
        sd_bus_slot* slot = nullptr;
        EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), &slot, kScriptingPath, kScriptingInterface, kVtable, this), 0);
        slot_.reset(slot);
        // Flag 4 is DO_NOT_QUEUE in the D-Bus RequestName flags, and reply 1 means primary owner,
        // so the name is owned at once or the test fails.
        EXPECT_EQ(request_name(bus_.get(), kKwinName, 4), 1u);
        thread_ = std::jthread([this] { loop(); });
    }
    // Stops and joins the loop before any member is destroyed, so the loop never touches a dead
    // connection.
    ~StandInKwin() {
        stop_.signal();
        thread_.join();
    }

    // A non-empty `held` path is installed as already loaded, so loadScript answers -1 and
    // unloadScript answers false from then on.
    void set(Behaviour behaviour) {
        auto state = state_.lock();
        if (!behaviour.held.empty()) state->loaded = behaviour.held;
        state->behaviour = std::move(behaviour);
    }
    // Returns a copy taken under the lock, because the loop thread keeps appending.
    std::vector<std::string> calls() { return state_.lock()->calls; }
    std::vector<std::string> replies() { return state_.lock()->replies; }

    // Waits until `n` calls of `Cursor` have been answered.
    bool wait_replies(std::size_t n) {
        // The wait releases the underlying lock while sleeping and rechecks the count on each
        // wake. It returns false if `n` replies have not come within kPatience.
        auto state = state_.lock();
        return changed_.wait_for(state.native(), kPatience, [&] { return state->replies.size() >= n; });
    }

    // Makes the held reports' calls now.
    void release_held() {
        // Runs on the loop thread, like every use of bus_. The held list is swapped out under a
        // lock that ends with the statement, so the reports go out without holding it.
        run([this] {
            auto held = std::exchange(state_.lock()->held, {});
            for (const auto& [dest, position] : held) report(dest, position);
        });
    }

    // Calls our object from KWin's connection: the error name, "" for success, or "no answer".
    std::string call(const char* member, std::function<int(sd_bus_message*)> append, bool expect_reply = true) {
        // The promise is shared because the queued command and the async callback can outlive this
        // frame after a timeout. A heap copy of the shared_ptr travels as userdata, and the
        // callback frees it through a unique_ptr.
        auto promise = std::make_shared<std::promise<std::string>>();
        auto answer = promise->get_future();
        run([this, member, append, expect_reply, promise] {
            sd_bus_message* m = nullptr;
            sd_bus_message_new_method_call(bus_.get(), &m, kBusName, kObjectPath, kInterface, member);
            BusMessage owned(m);
            append(m);
            // Without a reply expected, the message is sent fire-and-forget and the answer is ""
            // at once.
            if (!expect_reply) {
                sd_bus_message_set_expect_reply(m, 0);
                sd_bus_send(bus_.get(), m, nullptr);
                promise->set_value("");
                return;
            }
            auto* held = new std::shared_ptr<std::promise<std::string>>(promise);
            // A timeout of 0 asks sd-bus for its default; the answer is the reply's error name, or
            // "" for a method return.
            sd_bus_call_async(
                bus_.get(), nullptr, m,
                [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                    std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                        static_cast<std::shared_ptr<std::promise<std::string>>*>(userdata));
                    const sd_bus_error* e = sd_bus_message_get_error(reply);
                    (*p)->set_value(e ? e->name : "");
                    return 0;
                },
                held, 0);
        });
        // After a timeout the pending call still holds the promise, so setting it later does no
        // harm.
        if (answer.wait_for(kPatience) != std::future_status::ready) return "no answer";
        return answer.get();
    }

private:
    struct Target {
        std::string service, path, interface, method;
    };
    // Shared by the loop thread's handlers and the test thread; every access goes through state_'s
    // lock.
    struct State {
        Behaviour behaviour;
        std::string loaded;  // the path of the loaded script
        std::vector<std::string> calls;
        std::vector<std::string> replies;
        // Cursor calls saved at start while `hold` is set, together with their target;
        // release_held makes them.
        std::vector<std::pair<Target, std::pair<int, int>>> held;
    };

    // Queues a command for the loop thread, which runs it between two passes of bus processing.
    void run(std::function<void()> command) { commands_.first.send(std::move(command)); }

    void record(std::string call) {
        state_.lock()->calls.push_back(std::move(call));
    }

    // Handles every pending bus message, then runs the queued commands. It processes the bus again
    // so that work the commands produced is handled before sleeping. Finally it polls the bus
    // descriptor for the events sd-bus asks for, plus the stop and command descriptors.
    void loop() {
        for (;;) {
            while (sd_bus_process(bus_.get(), nullptr) > 0) {
            }
            while (auto command = commands_.second.try_pop()) (*command)();
            while (sd_bus_process(bus_.get(), nullptr) > 0) {
            }
            pollfd fds[3] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                             {stop_.fd(), POLLIN, 0},
                             {commands_.second.fd(), POLLIN, 0}};
            ::poll(fds, 3, -1);
            // Stop is checked only after poll; any commands still queued are dropped.
            if (fds[1].revents) return;
        }
    }

    // What `callDBus(service, path, interface, method, x, y)` in the loaded script names. KWin
    // runs as the session's user, not as root: it reads only what that user may read.
    std::optional<Target> read_script() {
        // The path is copied so the lock is not held during file access.
        const std::string path = state_.lock()->loaded;
        struct stat st{};
        // Imitates a non-root reader: the owner read bit counts if the file belongs to this uid,
        // otherwise the others read bit; the group is ignored. A 0600 file of ours passes, while
        // one changed to mode 0 does not.
        if (::stat(path.c_str(), &st) != 0 || !(st.st_uid == ::getuid() ? st.st_mode & S_IRUSR : st.st_mode & S_IROTH))
            return std::nullopt;
        std::ifstream in(path);
        std::string line;
        if (!std::getline(in, line)) return std::nullopt;
        // Only the first line is parsed. It must hold four single-quoted arguments and end with a
        // comma, as in the script's layout; any other first line means no call.
        static const std::regex call(R"(^callDBus\('([^']*)', '([^']*)', '([^']*)', '([^']*)',$)");
        std::smatch m;
        if (!std::regex_match(line, m, call)) return std::nullopt;
        return Target{m[1], m[2], m[3], m[4]};
    }

    // An async call carrying the position as two int32 values. Its reply callback, run on the loop
    // thread, records "ok" or the error name and wakes wait_replies.
    void report(const Target& to, std::pair<int, int> position) {
        sd_bus_call_method_async(
            bus_.get(), nullptr, to.service.c_str(), to.path.c_str(), to.interface.c_str(), to.method.c_str(),
            [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
                auto* self = static_cast<StandInKwin*>(userdata);
                const sd_bus_error* e = sd_bus_message_get_error(reply);
                self->state_.lock()->replies.push_back(e ? e->name : "ok");
                self->changed_.notify_all();
                return 0;
            },
            this, "ii", position.first, position.second);
    }

    // Runs after start's reply is queued. If the script cannot be read, the loaded path is cleared
    // as KWin drops it, so the next loadScript succeeds.
    void started() {
        const auto target = read_script();
        if (!target) {  // KWin could not run it: no call, and the script is gone
            state_.lock()->loaded.clear();
            return;
        }
        auto state = state_.lock();
        // The behaviour is copied so the foreign branch can release the lock; the reply below is
        // recorded under a fresh lock.
        const Behaviour behaviour = state->behaviour;
        if (behaviour.foreign) {
            state.unlock();
            sd_bus_error error = SD_BUS_ERROR_NULL;
            // A blocking call from the second connection with a fixed position; the object under
            // test should refuse it because the caller does not own KWin's name.
            const int r = sd_bus_call_method(foreign_.get(), target->service.c_str(), target->path.c_str(),
                                             target->interface.c_str(), target->method.c_str(), &error, nullptr, "ii",
                                             9, 9);
            // Records the error's name when the call failed, or "ok" when it was accepted.
            state_.lock()->replies.push_back(r < 0 && error.name ? error.name : "ok");
            sd_bus_error_free(&error);
            changed_.notify_all();
            return;
        }
        // Each position is reported in the given order, or kept back when `hold` is set.
        for (const auto& position : behaviour.reports) {
            if (behaviour.hold)
                state->held.push_back({*target, position});
            else
                report(*target, position);
        }
    }

    // Answers true whenever any script is loaded, whatever name is asked about.
    static int is_script_loaded(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInKwin*>(userdata);
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        self->record(fmt::format("isScriptLoaded({})", name));
        return sd_bus_reply_method_return(m, "b", !self->state_.lock()->loaded.empty());
    }
    // refuse_load gives an error reply. If a script is already loaded, it answers -1 and keeps the
    // old path; otherwise it stores the path and answers a non-negative id.
    static int load_script(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<StandInKwin*>(userdata);
        const char* path = nullptr;
        const char* name = nullptr;
        sd_bus_message_read(m, "ss", &path, &name);
        self->record(fmt::format("loadScript({}, {})", path, name));
        auto state = self->state_.lock();
        if (state->behaviour.refuse_load) return sd_bus_error_set(error, "org.kde.test.Refused", "no scripts today");
        if (!state->loaded.empty()) return sd_bus_reply_method_return(m, "i", -1);
        state->loaded = path;
        return sd_bus_reply_method_return(m, "i", 3);
    }
    // Answers false, and keeps the script, when nothing is loaded or a held name is configured;
    // otherwise it clears the path and answers true.
    static int unload_script(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInKwin*>(userdata);
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        self->record(fmt::format("unloadScript({})", name));
        auto state = self->state_.lock();
        if (state->loaded.empty() || !state->behaviour.held.empty()) return sd_bus_reply_method_return(m, "b", 0);
        state->loaded.clear();
        return sd_bus_reply_method_return(m, "b", 1);
    }
    // The reply is queued before started() runs, so any reports follow the answer to start.
    static int start(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<StandInKwin*>(userdata);
        self->record("start");
        const int r = sd_bus_reply_method_return(m, "");
        self->started();
        return r;
    }

    // Signatures as the scripting calls use them: name in and boolean out, path and name in and
    // int32 out, name in and boolean out, and start with neither.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("isScriptLoaded", "s", "b", is_script_loaded, 0),
        SD_BUS_METHOD("loadScript", "ss", "i", load_script, 0),
        SD_BUS_METHOD("unloadScript", "s", "b", unload_script, 0),
        SD_BUS_METHOD("start", "", "", start, 0),
        SD_BUS_VTABLE_END,
    };

    Bus bus_;
    Bus foreign_;
    BusSlot slot_;
    hidpp::sync::Mutex<State> state_;
    std::condition_variable_any changed_;
    hidpp::sync::EventFd stop_;
    // Commands from the test thread to the loop thread; the receiver's descriptor wakes the loop's
    // poll.
    std::pair<hidpp::sync::Sender<std::function<void()>>, hidpp::sync::Receiver<std::function<void()>>> commands_;
    std::jthread thread_;
};

class PointerSource : public testing::Test {
protected:
    // Each test gets its own private dbus-daemon, with the session address, HOME and
    // XDG_STATE_HOME pointed at it and at a fresh temporary directory. The ScopedEnv values sit in
    // optionals because the values exist only here.
    void SetUp() override {
        std::string error;
        bus_ = orvel_testing::PrivateBus::start(error);
        ASSERT_TRUE(bus_) << error;
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
        char dir[] = "/tmp/orvel-cursor-XXXXXX";
        ASSERT_TRUE(::mkdtemp(dir));
        home_ = dir;
        home_env_.emplace("HOME", dir);
        // The state directory lies under the temporary home, so the script lands somewhere private
        // to the test.
        state_env_.emplace("XDG_STATE_HOME", (home_ / "state").c_str());
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
    }

    // Where the source is expected to write its script: $XDG_STATE_HOME/orvel/kwin-cursor.js.
    std::filesystem::path script_path() const { return home_ / "state" / "orvel" / "kwin-cursor.js"; }

    // Quick to give up on a missing report, so the tests that expect none stay fast.
    static Options fast() {
        // A 100 ms wait bounds how long tests that expect no report take.
        Options options;
        options.wait = 100ms;
        return options;
    }
    // Patient, for reports that do come: locate returns at the first anyway.
    static Options patient() {
        Options options;
        options.wait = kPatience;
        return options;
    }

    std::unique_ptr<orvel_testing::PrivateBus> bus_;
    std::optional<ScopedEnv> address_;
    std::filesystem::path home_;
    std::optional<ScopedEnv> home_env_;
    std::optional<ScopedEnv> state_env_;
};

std::string read_file(const std::filesystem::path& path) {
    // Binary mode, so the comparison with the script text is byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CursorScript, IsTheTwoLinesThatCallCursorWithThePointer) {
    // Length and bytes are both pinned: two lines, each ending in a newline, with the second
    // indented under the first's arguments.
    const std::string text = script_text();
    EXPECT_EQ(text.size(), 127u);
    EXPECT_EQ(text,
              "callDBus('Velmora.Orvel', '/Velmora/Orvel', 'Velmora.Orvel', 'Cursor',\n"
              "         workspace.cursorPos.x, workspace.cursorPos.y);\n");
}

TEST(GlobalCursorDebug, WritesWholeNumbersWithAPoint) {
    // Whole values are printed with ".0", and the int32 minimum stays exact as a double.
    EXPECT_EQ(debug({640, -12}), "GlobalCursor { x: 640.0, y: -12.0 }");
    EXPECT_EQ(debug({-2147483648.0, 0.5}), "GlobalCursor { x: -2147483648.0, y: 0.5 }");
}

TEST(CursorReports, KeepOnlyTheNewestWhenTheyPileUp) {
    // With room for 3, ten pushes keep only 8, 9 and 10, dropping the oldest each time; a pop with
    // the deadline `now` returns at once while reports remain.
    Reports reports(3);
    for (int i = 1; i <= 10; ++i) reports.push({double(i), 0});
    EXPECT_EQ(reports.size(), 3u);
    const auto now = Reports::Clock::now();
    EXPECT_EQ(reports.pop_until(now), (GlobalCursor{8, 0}));
    EXPECT_EQ(reports.pop_until(now), (GlobalCursor{9, 0}));
    EXPECT_EQ(reports.pop_until(now), (GlobalCursor{10, 0}));
    reports.close();
    // Closed and empty answers at once, whatever the deadline.
    EXPECT_EQ(reports.pop_until(Reports::Clock::now() + 1h), std::nullopt);
}

TEST_F(PointerSource, WritesTheScriptWholeAndPrivatelyOverAnOldOne) {
    std::filesystem::create_directories(script_path().parent_path());
    // An old, larger, world-readable file must be replaced, not partly overwritten, and must not
    // keep its mode.
    std::ofstream(script_path()) << std::string(400, 'x');
    ::chmod(script_path().c_str(), 0644);
    StandInKwin kwin;

    auto source = KwinCursor::create(fast());
    ASSERT_TRUE(source);
    EXPECT_EQ(source->script(), script_path());
    EXPECT_EQ(read_file(script_path()), script_text());
    struct stat st{};
    ASSERT_EQ(::lstat(script_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The temporary file went with the rename.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(script_path().parent_path()), {}), 1);
}

TEST_F(PointerSource, ReplacesASymlinkAtTheScriptPathWithoutFollowingIt) {
    const auto target = home_ / "precious";
    std::ofstream(target) << "keep me";
    std::filesystem::create_directories(script_path().parent_path());
    // A symlink at the script path leads to a file outside the state directory.
    std::filesystem::create_symlink(target, script_path());
    StandInKwin kwin;

    ASSERT_TRUE(KwinCursor::create(fast()));
    EXPECT_EQ(read_file(target), "keep me");
    // The link itself was replaced by a regular file holding the script, and its target is
    // untouched.
    EXPECT_FALSE(std::filesystem::is_symlink(script_path()));
    EXPECT_EQ(read_file(script_path()), script_text());
}

TEST_F(PointerSource, GivesNoSourceWhenAStepFails) {
    // Each case breaks one step of create. Then exactly one debug line must carry that step's
    // exact error, and no source may be returned.
    struct Case {
        const char* name;
        std::function<void(std::vector<std::unique_ptr<ScopedEnv>>&, std::vector<Bus>&)> arrange;
        std::string error;  // the logged error, exactly
    };
    const std::vector<Case> cases = {
        {"no home",
         [](auto& env, auto&) {
             // A ScopedEnv with nullptr removes the variable, so neither location for state can be
             // derived.
             env.push_back(std::make_unique<ScopedEnv>("HOME", nullptr));
             env.push_back(std::make_unique<ScopedEnv>("XDG_STATE_HOME", nullptr));
         },
         "neither $HOME nor the XDG base directories are set"},
        {"state directory blocked by a file",
         [this](auto&, auto&) { std::ofstream(home_ / "state") << "not a directory"; },
         "could not create " + (home_ / "state" / "orvel").string()},
        {"no session bus address",
         [](auto& env, auto&) {
             // Without either variable, sd-bus cannot locate a session bus; the logged error is
             // the system's text for the code it returns.
             env.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", nullptr));
             env.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", nullptr));
         },
         "No medium found"},
        {"name held by an owner that allows no replacement",
         [](auto&, auto& buses) {
             // Another connection takes the daemon's name with DO_NOT_QUEUE alone, so no
             // replacement is allowed; the vector keeps it alive through create.
             buses.push_back(connect());
             EXPECT_EQ(request_name(buses.back().get(), kBusName, 4), 1u);
         },
         "could not claim the daemon's D-Bus name"},
        {"nothing owns org.kde.KWin", [](auto&, auto&) {}, "KWin scripting is unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        std::vector<Bus> buses;
        c.arrange(env, buses);
        orvel_log::Capture log;
        // Each case must log once, at debug level, under the cursor target, with the step's exact
        // error.
        EXPECT_FALSE(KwinCursor::create(fast()));
        const auto lines = log.with_message("could not set up the pointer source");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, orvel_log::Level::Debug);
        EXPECT_EQ(lines[0].target, "orveld::ring::cursor");
        ASSERT_TRUE(lines[0].find("error"));
        EXPECT_EQ(*lines[0].find("error"), c.error);
        std::error_code ec;
        // The state directory, or the file blocking it, is removed, so the next case starts clean.
        std::filesystem::remove_all(home_ / "state", ec);
    }
}

// A KWin that takes the scripting call and never answers would hold start-up for the call's
// 25 s; the interrupt ends the wait instead.
TEST_F(PointerSource, GivesUpAtOnceWhenInterruptedWhileKwinDoesNotAnswer) {
    // Passed as the source's interrupt descriptor; the filter below signals it.
    hidpp::sync::EventFd interrupt;
    Bus kwin = connect();
    ASSERT_EQ(request_name(kwin.get(), kKwinName, 4), 1u);
    sd_bus_slot* raw = nullptr;
    // Every call is taken and none answered; the first to scripting is the interrupt's cue.
    auto take = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
        // Only a call on the scripting interface fires the interrupt, so the source is already
        // blocked in that call when it comes. Returning 1 marks the message as handled, so sd-bus
        // sends no reply.
        if (sd_bus_message_is_method_call(m, kScriptingInterface, nullptr))
            static_cast<hidpp::sync::EventFd*>(userdata)->signal();
        return 1;
    };
    ASSERT_GE(sd_bus_add_filter(kwin.get(), &raw, take, &interrupt), 0);
    BusSlot filter(raw);
    hidpp::sync::EventFd stop;
    // Processes KWin's connection so the filter sees calls; it ends when stop is signalled before
    // the join at scope exit.
    std::jthread serving([&] {
        for (;;) {
            while (sd_bus_process(kwin.get(), nullptr) > 0) {
            }
            pollfd fds[2] = {{sd_bus_get_fd(kwin.get()), POLLIN, 0}, {stop.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        }
    });

    Options options = fast();
    options.interrupt = interrupt.fd();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(KwinCursor::create(options));
    // 15 s is well under the call's 25 s timeout, so only the interrupt explains an earlier
    // return.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    stop.signal();
}

TEST_F(PointerSource, TakesTheNameFromAnOwnerThatAllowsReplacement) {
    Bus other = connect();
    // 1 | 4 is ALLOW_REPLACEMENT with DO_NOT_QUEUE, so the source may take the name over.
    ASSERT_EQ(request_name(other.get(), kBusName, 1 | 4), 1u);
    StandInKwin kwin;

    auto source = KwinCursor::create(fast());
    ASSERT_TRUE(source);
    const char* mine = nullptr;
    sd_bus_get_unique_name(other.get(), &mine);
    // The name now belongs to some connection other than `other`, which can only be the source.
    EXPECT_NE(name_owner(other.get(), kBusName), mine);
    EXPECT_FALSE(name_owner(other.get(), kBusName).empty());
    // Dropping the source gives the name up.
    bool released = false;
    sd_bus_slot* slot = nullptr;
    // The name counts as released when NameOwnerChanged arrives for it with an empty new owner.
    ASSERT_GE(sd_bus_match_signal(
                  other.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameOwnerChanged",
                  [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                      const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
                      if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) >= 0 &&
                          std::string_view(name) == kBusName && *new_owner == '\0')
                          *static_cast<bool*>(userdata) = true;
                      return 0;
                  },
                  &released),
              0);
    BusSlot match(slot);
    source.reset();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!released && std::chrono::steady_clock::now() < deadline)
        if (sd_bus_process(other.get(), nullptr) == 0) sd_bus_wait(other.get(), 100'000);
    EXPECT_TRUE(released);
    EXPECT_EQ(name_owner(other.get(), kBusName), "");
}

TEST_F(PointerSource, LocatesThePointerThroughTheScript) {
    StandInKwin kwin;
    kwin.set(StandInKwin::Behaviour::reporting({{640, -12}}));
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source);

    EXPECT_EQ(source->locate(), (GlobalCursor{640, -12}));
    const std::string name(kScriptName);
    // Each locate checks for the script, unloads any leftover copy, loads the script, starts it,
    // and unloads it after the report.
    EXPECT_THAT(kwin.calls(), ElementsAre("isScriptLoaded(" + name + ")", "unloadScript(" + name + ")",
                                          "loadScript(" + script_path().string() + ", " + name + ")", "start",
                                          "unloadScript(" + name + ")"));
}

TEST_F(PointerSource, TakesTheFirstOfTwoReportsAndDrainsTheOther) {
    StandInKwin kwin;
    kwin.set(StandInKwin::Behaviour::reporting({{1, 2}, {3, 4}}));
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source);

    EXPECT_EQ(source->locate(), (GlobalCursor{1, 2}));
    // Both replies are in, so the second report is already queued; the next locate must drain it
    // and return the new 5, 6.
    ASSERT_TRUE(kwin.wait_replies(2));  // both are queued now
    kwin.set(StandInKwin::Behaviour::reporting({{5, 6}}));
    EXPECT_EQ(source->locate(), (GlobalCursor{5, 6}));
}

TEST_F(PointerSource, NoReportInTimeGivesNoneAndALateOneIsDrainedNextTime) {
    StandInKwin kwin;
    // With hold set, no report comes during the wait, so locate gives none and still unloads the
    // script.
    kwin.set(StandInKwin::Behaviour::reporting({{7, 7}}, true));
    // Long enough for the second report to come in time even on a loaded machine.
    Options options;
    options.wait = 1s;
    auto source = KwinCursor::create(options);
    ASSERT_TRUE(source);

    EXPECT_EQ(source->locate(), std::nullopt);
    EXPECT_EQ(kwin.calls().back(), "unloadScript(" + std::string(kScriptName) + ")");

    kwin.release_held();
    ASSERT_TRUE(kwin.wait_replies(1));
    // The late report is accepted by the object, so the next locate must drain it rather than
    // return it.
    EXPECT_EQ(kwin.replies(), std::vector<std::string>{"ok"});
    kwin.set(StandInKwin::Behaviour::reporting({{8, 9}}));
    EXPECT_EQ(source->locate(), (GlobalCursor{8, 9}));
}

TEST_F(PointerSource, RefusedLoadIsLoggedAndSkipsTheWaitAndTheUnload) {
    StandInKwin kwin;
    auto refusing = StandInKwin::Behaviour::reporting({{1, 1}});
    // With the load refused, the source neither waits nor unloads; the last call is loadScript.
    refusing.refuse_load = true;
    kwin.set(refusing);
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source);

    orvel_log::Capture log;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(source->locate(), std::nullopt);
    // Returning well before kPatience, the configured wait, shows that the wait was skipped.
    EXPECT_LT(std::chrono::steady_clock::now() - before, kPatience);
    const auto lines = log.with_message("could not run the KWin cursor script");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(*lines[0].find("error"), "KWin refused to load the cursor script");
    const auto calls = kwin.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.back(), HasSubstr("loadScript("));
}

// KWin answers -1 for a name it holds: starting then would run the other script, so the
// source takes it as a refusal.
TEST_F(PointerSource, ANameKwinStillHoldsIsARefusalToo) {
    StandInKwin kwin;
    auto holding = StandInKwin::Behaviour::reporting({{1, 1}});
    holding.held = "/elsewhere/other.js";
    kwin.set(holding);
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source);

    orvel_log::Capture log;
    EXPECT_EQ(source->locate(), std::nullopt);
    const auto lines = log.with_message("could not run the KWin cursor script");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].find("error"), "KWin refused to load the cursor script");
    const std::string name(kScriptName);
    // After the -1, neither start nor unload follows.
    EXPECT_THAT(kwin.calls(), ElementsAre("isScriptLoaded(" + name + ")", "unloadScript(" + name + ")",
                                          "loadScript(" + script_path().string() + ", " + name + ")"));
}

TEST_F(PointerSource, AScriptKwinCannotReadGivesNoneAfterTheWait) {
    StandInKwin kwin;
    kwin.set(StandInKwin::Behaviour::reporting({{1, 1}}));
    Options options;
    options.wait = 1s;  // the second report comes, even on a loaded machine
    auto source = KwinCursor::create(options);
    ASSERT_TRUE(source);
    ASSERT_EQ(::chmod(script_path().c_str(), 0), 0);

    orvel_log::Capture log;
    EXPECT_EQ(source->locate(), std::nullopt);
    // KWin gives no word for an unreadable script, so there is no refusal to log; the source still
    // unloads it.
    EXPECT_TRUE(log.with_message("could not run the KWin cursor script").empty());
    EXPECT_EQ(kwin.calls().back(), "unloadScript(" + std::string(kScriptName) + ")");
    // KWin dropped the broken copy at start: the next load of a readable script works.
    ASSERT_EQ(::chmod(script_path().c_str(), 0600), 0);
    EXPECT_EQ(source->locate(), (GlobalCursor{1, 1}));
}

TEST_F(PointerSource, GivesKwinAPathThatIsNotUtf8WithReplacementCharacters) {
    // A state directory whose name holds a byte that is not valid UTF-8.
    const std::string dir = (home_ / "st\xff" "ate").string();
    ScopedEnv state("XDG_STATE_HOME", dir.c_str());
    StandInKwin kwin;
    kwin.set(StandInKwin::Behaviour::reporting({{1, 1}}));
    auto source = KwinCursor::create(fast());
    ASSERT_TRUE(source);

    // The stand-in cannot open the path it was given, so no report comes.
    EXPECT_EQ(source->locate(), std::nullopt);
    const std::string name(kScriptName);
    EXPECT_THAT(kwin.calls(), testing::Contains("loadScript(" + (home_ / "st\uFFFDate/orvel/kwin-cursor.js").string() +
                                                ", " + name + ")"));
    EXPECT_EQ(kwin.calls().back(), "unloadScript(" + name + ")");
}

TEST_F(PointerSource, RefusesTheCallOfAConnectionOtherThanKwins) {
    StandInKwin kwin;
    StandInKwin::Behaviour foreign;
    foreign.foreign = true;
    kwin.set(foreign);
    auto source = KwinCursor::create(fast());
    ASSERT_TRUE(source);

    EXPECT_EQ(source->locate(), std::nullopt);
    ASSERT_TRUE(kwin.wait_replies(1));
    EXPECT_EQ(kwin.replies(), std::vector<std::string>{SD_BUS_ERROR_ACCESS_DENIED});
}

// The object itself, served on a queue the test reads.
class CursorObject : public PointerSource {
protected:
    void SetUp() override {
        PointerSource::SetUp();
        if (HasFatalFailure()) return;
        kwin_.emplace();
        reports_ = std::make_shared<Reports>();
        auto served = CursorServer::serve(reports_);
        ASSERT_TRUE(served) << served.error().alternate();
        server_.emplace(std::move(*served));
    }
    void TearDown() override {
        server_.reset();
        kwin_.reset();
        PointerSource::TearDown();
    }

    std::optional<StandInKwin> kwin_;
    std::shared_ptr<Reports> reports_;
    std::optional<CursorServer> server_;
};

TEST_F(CursorObject, ReportsThePositionAsFloats) {
    const std::pair<int, int> cases[] = {{-5, 3000}, {INT_MIN, INT_MAX}};
    for (const auto& [x, y] : cases) {
        // The int32 extremes convert to double exactly; the empty answer means a plain method
        // return.
        EXPECT_EQ(kwin_->call("Cursor", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ii", x, y); }), "");
        // A deadline of now means no wait: the report must already be queued when the reply
        // arrives.
        EXPECT_EQ(reports_->pop_until(Reports::Clock::now()), (GlobalCursor{double(x), double(y)}));
    }
}

TEST_F(CursorObject, AnswersWrongCallsWithErrorsAndNoReport) {
    struct Case {
        const char* member;
        std::function<int(sd_bus_message*)> append;
        const char* error;
    };
    const Case cases[] = {
        {"cursor", [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 1, 2); }, SD_BUS_ERROR_UNKNOWN_METHOD},
        {"Cursor", [](sd_bus_message* m) { return sd_bus_message_append(m, "dd", 1.0, 2.0); }, SD_BUS_ERROR_INVALID_ARGS},
        {"Cursor", [](sd_bus_message* m) { return sd_bus_message_append(m, "iii", 1, 2, 3); }, SD_BUS_ERROR_INVALID_ARGS},
        {"Cursor", [](sd_bus_message*) { return 0; }, SD_BUS_ERROR_INVALID_ARGS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kwin_->call(c.member, c.append), c.error) << c.member;
        // The reply comes after any report would have been queued.
        EXPECT_EQ(reports_->size(), 0u);
    }
}

TEST_F(CursorObject, ReportsACallThatExpectsNoReply) {
    // With no reply expected there is no point to synchronise on, so the report is awaited for up
    // to kPatience.
    EXPECT_EQ(kwin_->call("Cursor", [](sd_bus_message* m) { return sd_bus_message_append(m, "ii", 4, 5); }, false),
              "");
    EXPECT_EQ(reports_->pop_until(Reports::Clock::now() + kPatience), (GlobalCursor{4, 5}));
}

TEST_F(CursorObject, RefusesEveryoneButKwinsOwner) {
    Bus stranger = connect();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // A connection that does not own KWin's name is refused with AccessDenied, and nothing is
    // queued.
    EXPECT_LT(sd_bus_call_method(stranger.get(), kBusName, kObjectPath, kInterface, "Cursor", &error, nullptr, "ii", 1,
                                 2),
              0);
    EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
    sd_bus_error_free(&error);
    EXPECT_EQ(reports_->size(), 0u);
    // Checked at each call: whoever owns KWin's name now is heard at once.
    kwin_.reset();
    Bus successor = connect();
    ASSERT_EQ(request_name(successor.get(), kKwinName, 4), 1u);
    EXPECT_GE(sd_bus_call_method(successor.get(), kBusName, kObjectPath, kInterface, "Cursor", nullptr, nullptr, "ii", 3,
                                 4),
              0);
    EXPECT_EQ(reports_->pop_until(Reports::Clock::now()), (GlobalCursor{3, 4}));
}

TEST_F(CursorObject, HasNoPropertiesAndDescribesItsMethod) {
    Bus client = connect();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The interface has no properties: Get fails with UnknownProperty, and GetAll returns an empty
    // a{sv} array.
    EXPECT_LT(sd_bus_call_method(client.get(), kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get", &error,
                                 &reply, "ss", kInterface, "x"),
              0);
    EXPECT_STREQ(error.name, SD_BUS_ERROR_UNKNOWN_PROPERTY);
    sd_bus_error_free(&error);

    ASSERT_GE(sd_bus_call_method(client.get(), kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "GetAll",
                                 nullptr, &reply, "s", kInterface),
              0);
    BusMessage all(reply);
    ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "{sv}"), 0);
    EXPECT_EQ(sd_bus_message_at_end(reply, false), 1);

    ASSERT_GE(sd_bus_call_method(client.get(), kBusName, kObjectPath, "org.freedesktop.DBus.Introspectable",
                                 "Introspect", nullptr, &reply, ""),
              0);
    BusMessage introspected(reply);
    const char* xml = nullptr;
    ASSERT_GE(sd_bus_message_read(reply, "s", &xml), 0);
    const std::string doc = xml;
    // The introspection data carries the interface's documentation comment and the Cursor method
    // with two int32 inputs, x and y.
    EXPECT_THAT(doc, HasSubstr("  <interface name=\"Velmora.Orvel\">\n"
                               "    <!--\n"
                               "     Called from inside KWin with `workspace.cursorPos`.\n"
                               "\n"));
    EXPECT_THAT(doc, HasSubstr("     looks exactly like a compositor that never ran the script.\n"
                               "     -->\n"
                               "    <method name=\"Cursor\">\n"
                               "      <arg name=\"x\" type=\"i\" direction=\"in\"/>\n"
                               "      <arg name=\"y\" type=\"i\" direction=\"in\"/>\n"
                               "    </method>\n"
                               "  </interface>\n"));
    // The standard Properties interface is still listed, even though this interface has no
    // properties.
    EXPECT_THAT(doc, HasSubstr("<interface name=\"org.freedesktop.DBus.Properties\">"));
}

}  // namespace
}  // namespace orveld::ring::cursor
