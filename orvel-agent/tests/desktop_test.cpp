/*
 * Tests the desktop module's global-shortcut path against a private D-Bus daemon. Each Desktop
 * test starts a bus and points DBUS_SESSION_BUS_ADDRESS at it. Most tests also run
 * StandInKglobalaccel on its own thread, which records every invokeShortcut call into a queue that
 * next() drains. The tests then call orveld::desktop::connect and either go through
 * execute::execute or call invoke_shortcut directly. They check the path, interface, member,
 * signature and name that arrived, the error chain for a refusal, a time-out and a vanished bus,
 * and the debug record logged before each call.
 */
#include "orveld/desktop.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "hidpp/sync.h"
#include "orvel_log/log.h"
#include "orvel_testing/private_bus.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/simulated_mouse.h"
#include "orveld/execute.h"

namespace {

using namespace std::chrono_literals;
using orvel_core::Action;
using orvel_core::ActionKind;
using orvel_testing::ScopedEnv;

// One invokeShortcut call as the stand-in received it.
struct Call {
    // Every header field is copied as received, so a test can tell a wrong object path or
    // interface apart from a wrong shortcut name; the defaulted == lets EXPECT_EQ compare a whole
    // call at once.
    std::string path;
    std::string interface;
    std::string member;
    std::string signature;
    std::string shortcut;
    bool operator==(const Call&) const = default;
};

// A stand-in for KDE's kglobalaccel: owns org.kde.kglobalaccel on the private bus and serves
// org.kde.kglobalaccel.Component at /component/<name> for a few components. It answers as
// KWin 5.27 does: an empty reply for every shortcut name, known or not, and UnknownObject for
// a component it does not have; "Hang" gets no reply at all. It runs on a thread of its own
// with its own connection.
class StandInKglobalaccel {
public:
    // The queue is made before the connection starts because handle_invoke sends into
    // calls_sender_ as soon as the serving thread processes a message; both ends sit in optionals
    // and are filled by emplace here.
    explicit StandInKglobalaccel(const std::string& address) {
        auto [sender, receiver] = hidpp::sync::make_queue<Call>();
        calls_sender_.emplace(std::move(sender));
        calls_.emplace(std::move(receiver));
        EXPECT_GE(sd_bus_new(&bus_), 0);
        EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
        // A bus client connection performs the Hello handshake, which it needs to get a unique
        // name before sd_bus_request_name can claim a well-known one.
        EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
        EXPECT_GE(sd_bus_start(bus_), 0);
        // All three components share one vtable at their own paths, with this as userdata so the
        // static handler can reach the queue and unanswered_.
        for (const char* component : {"kwin", "ksmserver", "org_kde_spectacle_desktop"}) {
            const std::string path = std::string("/component/") + component;
            EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, path.c_str(), "org.kde.kglobalaccel.Component",
                                               kVtable, this),
                      0);
        }
        // A path under /component with no vtable of its own, such as /component/nowhere, falls
        // through to this handler, which turns the call into an UnknownObject error.
        EXPECT_GE(sd_bus_add_fallback(bus_, nullptr, "/component", handle_unknown_component, nullptr), 0);
        // Owned before any call is made, so no call races the name.
        EXPECT_GE(sd_bus_request_name(bus_, "org.kde.kglobalaccel", 0), 0);
        // The thread starts last, once every vtable and the name are in place, and it captures
        // this, so the destructor must join it before any member it touches goes away.
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    // The stop request and the eventfd signal work together: the token ends the loop, and the
    // signal wakes poll, which otherwise waits with no time-out. Messages held for Hang are
    // unreferenced only after join, because the serving thread may append to unanswered_ until
    // then.
    ~StandInKglobalaccel() {
        thread_.request_stop();
        stop_.signal();
        thread_.join();
        for (auto* held : unanswered_) sd_bus_message_unref(held);
        sd_bus_flush_close_unref(bus_);
    }

    // The next call received, or none within the time-out.
    std::optional<Call> next(std::chrono::milliseconds timeout = 5s) {
        // pop_until returns an empty optional once the deadline passes with nothing queued, so
        // next(0ms) checks without waiting that no further call has arrived.
        return calls_->pop_until(std::chrono::steady_clock::now() + timeout);
    }

private:
    // Records the call before deciding how to answer, so a Hang call is still seen by next(); a
    // failed read returns its negative code to sd-bus instead of recording anything.
    static int handle_invoke(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        auto* self = static_cast<StandInKglobalaccel*>(userdata);
        const char* name = nullptr;
        if (int r = sd_bus_message_read(m, "s", &name); r < 0) return r;
        self->calls_sender_->send(Call{sd_bus_message_get_path(m), sd_bus_message_get_interface(m),
                                       sd_bus_message_get_member(m), sd_bus_message_get_signature(m, 1), name});
        if (std::string_view(name) == "Hang") {
            // The request is referenced and kept, not answered, so only the caller's own time-out
            // ends the call; returning 1 tells sd-bus the handler has dealt with the message.
            self->unanswered_.push_back(sd_bus_message_ref(m));
            return 1;
        }
        (void)error;
        // An empty method return answers every other name, whether the component knows it or not.
        return sd_bus_reply_method_return(m, nullptr);
    }
    // Reached only for paths no component is served at, in KWin's words.
    static int handle_unknown_component(sd_bus_message* m, void*, sd_bus_error* error) {
        // The error name and the formatted text end up verbatim in the cause string that the
        // refusal test expects, for example "No such object path '/component/nowhere'".
        return sd_bus_error_setf(error, SD_BUS_ERROR_UNKNOWN_OBJECT, "No such object path '%s'",
                                 sd_bus_message_get_path(m));
    }

    // sd_bus_process is repeated while it reports work done (r > 0). Only when it returns 0 does
    // the loop poll both the bus descriptor, for the events sd-bus asks for, and the stop eventfd.
    // A negative result ends the thread.
    void serve(std::stop_token stop) {
        while (!stop.stop_requested()) {
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) return;
            if (r > 0) continue;
            pollfd fds[] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                            {stop_.fd(), POLLIN, 0}};
            ::poll(fds, 2, -1);
        }
    }

    // One method that takes a string and returns nothing; the unprivileged flag lets any peer on
    // the bus call it.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("invokeShortcut", "s", "", handle_invoke, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    std::optional<hidpp::sync::Sender<Call>> calls_sender_;
    std::optional<hidpp::sync::Receiver<Call>> calls_;
    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_message*> unanswered_;  // touched on the serving thread only until it ends
    // Written by the destructor to wake the poll in serve.
    hidpp::sync::EventFd stop_;
    std::jthread thread_;
};

// Each test gets its own daemon; the ASSERT in SetUp ends the test before its body when the bus
// cannot start, with the reason in why.
struct Desktop : ::testing::Test {
    void SetUp() override {
        std::string why;
        bus = orvel_testing::PrivateBus::start(why);
        ASSERT_TRUE(bus) << why;
        // connect takes no address, so setting the session bus variable for the fixture's lifetime
        // is what makes it reach this private bus.
        env.emplace("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
    }

    std::unique_ptr<orvel_testing::PrivateBus> bus;
    // Declared after bus, so it is destroyed first.
    std::optional<ScopedEnv> env;
};

// The context with every field the executor does not use left at its default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
orveld::ActionContext make_context(orvel_inject::VirtualInput input, orveld::Bus bus = {}) {
    return orveld::ActionContext{.input = std::move(input), .bus = std::move(bus)};
}
#pragma GCC diagnostic pop

// Runs each desktop action kind through the general executor and checks, in order, which component
// path and shortcut name kglobalaccel received. identified holds the mouse's request count after
// identification; the final comparison shows none of these actions talks to the mouse.
TEST_F(Desktop, EveryGlobalShortcutActionReachesKglobalaccel) {
    StandInKglobalaccel kglobalaccel(bus->address());
    auto connection = orveld::desktop::connect();
    ASSERT_TRUE(connection) << connection.error().alternate();

    orvel_device::testing::SimulatedMouse mouse;
    const auto identified = mouse.requests().size();
    // The virtual input gets a null writer, as these actions are expected to go only over the bus;
    // the connection moves into the context.
    auto context = make_context(orvel_inject::VirtualInput(orvel_inject::Keymap(), nullptr), std::move(*connection));

    struct Case {
        ActionKind kind;
        const char* component;
        const char* shortcut;
    };
    const Case cases[] = {
        {ActionKind::PreviousDesktop, "kwin", "Switch One Desktop to the Left"},
        {ActionKind::NextDesktop, "kwin", "Switch One Desktop to the Right"},
        {ActionKind::ShowDesktop, "kwin", "Show Desktop"},
        {ActionKind::Overview, "kwin", "Overview"},
        {ActionKind::LockScreen, "ksmserver", "Lock Session"},
        {ActionKind::Screenshot, "org_kde_spectacle_desktop", "FullScreenScreenShot"},
        {ActionKind::CaptureRegion, "org_kde_spectacle_desktop", "RectangularRegionScreenShot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shortcut);
        const auto done = orveld::execute::execute(context, Action(c.kind), mouse.link());
        ASSERT_TRUE(done) << done.error().alternate();
        const auto call = kglobalaccel.next();
        ASSERT_TRUE(call);
        EXPECT_EQ(*call, (Call{std::string("/component/") + c.component, "org.kde.kglobalaccel.Component",
                               "invokeShortcut", "s", c.shortcut}));
    }
    // Seven cases took seven calls; a next with no wait confirms no eighth one arrived.
    EXPECT_FALSE(kglobalaccel.next(0ms));
    EXPECT_EQ(mouse.requests().size(), identified);
}

// Two failures through invoke_shortcut with a 200 ms limit: an unknown component is refused with
// UnknownObject by the fallback handler, and "Hang" gets no reply, so the client's own time-out
// produces a Timeout error. In both cases the top message names shortcut and component, and the
// bus error is the only cause.
TEST_F(Desktop, RefusalsAndSilenceAreErrorsNamingTheShortcut) {
    StandInKglobalaccel kglobalaccel(bus->address());
    auto connection = orveld::desktop::connect();
    ASSERT_TRUE(connection) << connection.error().alternate();
    orvel_log::Capture log;

    struct Case {
        const char* what;
        const char* component;
        const char* shortcut;
        std::string context;
        std::string cause;
    };
    const Case cases[] = {
        {"a component KDE does not have", "nowhere", "Overview", "asking Plasma for \"Overview\" (nowhere)",
         "org.freedesktop.DBus.Error.UnknownObject: No such object path '/component/nowhere'"},
        {"a service that never answers", "kwin", "Hang", "asking Plasma for \"Hang\" (kwin)",
         "org.freedesktop.DBus.Error.Timeout: Connection timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so each one counts only its own debug record.
        log.clear();
        const auto failed = orveld::desktop::invoke_shortcut(connection->get(), c.component, c.shortcut, 200ms);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.context);
        ASSERT_EQ(failed.error().causes().size(), 1u);
        EXPECT_EQ(failed.error().causes()[0], c.cause);

        // Said before the call, so it is there even though the call failed.
        const auto debug = log.with_message("invoking a global shortcut");
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].level, orvel_log::Level::Debug);
        EXPECT_EQ(debug[0].target, "orveld::desktop");
        EXPECT_EQ(*debug[0].find("component"), c.component);
        EXPECT_EQ(*debug[0].find("name"), c.shortcut);
    }
}

// Reply callback for the probe call: stores the error name of an error reply, or a fixed marker
// for a plain return, in the string passed as userdata; the test loops until that string is no
// longer empty.
int record_error(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const sd_bus_error* error = sd_bus_message_get_error(reply);
    *static_cast<std::string*>(userdata) = error ? error->name : "a method return";
    return 1;
}

// KWin answers a name that its component does not have as it answers one it ran.
TEST_F(Desktop, AShortcutNameKdeDoesNotHaveIsAnsweredLikeAnyOther) {
    StandInKglobalaccel kglobalaccel(bus->address());
    auto connection = orveld::desktop::connect();
    ASSERT_TRUE(connection) << connection.error().alternate();
    orvel_log::Capture log;
    // "Make Coffee" is on no component's list, yet the served kwin component replies normally, so
    // the call succeeds and logs only its one debug record.
    EXPECT_TRUE(orveld::desktop::invoke_shortcut(connection->get(), "kwin", "Make Coffee"));
    ASSERT_TRUE(kglobalaccel.next());
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "invoking a global shortcut");
}

// A second client sends a call addressed to the daemon's unique name and flushes it before the
// daemon's two shortcut calls, then waits up to five seconds for an answer.
TEST_F(Desktop, CallsToTheDesktopConnectionDoNotPileUpUnanswered) {
    StandInKglobalaccel kglobalaccel(bus->address());
    auto connection = orveld::desktop::connect();
    ASSERT_TRUE(connection) << connection.error().alternate();
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name(connection->get(), &unique), 0);

    // Another client calls the daemon's connection before the daemon's next two calls.
    sd_bus* other = nullptr;
    ASSERT_GE(sd_bus_new(&other), 0);
    orveld::Bus other_owned(other);
    ASSERT_GE(sd_bus_set_address(other, bus->address().c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(other, 1), 0);
    ASSERT_GE(sd_bus_start(other), 0);
    std::string answer;
    ASSERT_GE(sd_bus_call_method_async(other, nullptr, unique, "/", "org.example.Probe", "Poke", record_error, &answer,
                                       nullptr),
              0);
    ASSERT_GE(sd_bus_flush(other), 0);

    for (int i = 0; i < 2; ++i) ASSERT_TRUE(orveld::desktop::invoke_shortcut(connection->get(), "kwin", "Overview"));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(kglobalaccel.next());

    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (answer.empty() && std::chrono::steady_clock::now() < deadline) {
        if (sd_bus_process(other, nullptr) > 0) continue;
        sd_bus_wait(other, 100'000);
    }
    // Getting any error reply here, rather than an empty string after the deadline, shows the
    // daemon's connection processed the incoming call while it was busy with its own calls.
    EXPECT_EQ(answer, "org.freedesktop.DBus.Error.UnknownObject");
}

// Resetting the fixture's bus ends the daemon after connect has succeeded; both attempts must fail
// with the same context and a single cause, so the second call is not left hanging or succeeding.
TEST_F(Desktop, ABusThatWentAwayFailsEveryCall) {
    auto connection = orveld::desktop::connect();
    ASSERT_TRUE(connection) << connection.error().alternate();
    bus.reset();  // ends dbus-daemon
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto failed = orveld::desktop::invoke_shortcut(connection->get(), "kwin", "Overview", 1s);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), "asking Plasma for \"Overview\" (kwin)");
        EXPECT_EQ(failed.error().causes().size(), 1u);
    }
}

// Runs without the fixture: the address names a socket path that does not exist, so connect fails
// with its context message and the system's ENOENT text as its one cause.
TEST(DesktopConnect, WithoutASessionBusTheErrorSaysWhatWasBeingDone) {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel/bus");
    const auto failed = orveld::desktop::connect();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "connecting to the session bus");
    ASSERT_EQ(failed.error().causes().size(), 1u);
    EXPECT_EQ(failed.error().causes()[0], "No such file or directory");
}

}  // namespace
