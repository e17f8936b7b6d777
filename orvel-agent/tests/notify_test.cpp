/*
 * Tests for catching desktop notifications and turning them into mouse pulses. The monitor tests
 * start a private dbus-daemon with its own sender connection, start the monitor, and wait until it
 * has become a bus monitor, which the Observer detects because the bus takes the monitor's unique
 * name away. After that, every Notify call sent is read back from the arrival queue, up to a
 * marker that is sent last. The pulse tests build a Notifier over a simulated mouse with a clock
 * moved by hand, and check its filters, its spacing, the waveform ids of each pattern and how
 * reconfiguring behaves. The remaining tests cover a refused monitor, a bus that is absent or
 * gone, how the monitor's thread masks signals and how a stop request ends a pending wait.
 */
#include "orveld/notify.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "hidpp/feature/haptic_feedback.h"
#include "orvel_log/log.h"
#include "orvel_testing/private_bus.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/simulated_mouse.h"
#include "orveld/bus.h"

// posix_spawnp in run passes this to the child, so a spawned program sees the variables a
// ScopedEnv has set, such as the private bus's address.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using orvel_core::HapticPattern;
using orvel_core::Notifications;
using orvel_core::Urgency;
using orvel_device::testing::SimulatedMouse;
using orvel_testing::PrivateBus;
using orvel_testing::ScopedEnv;
using orveld::Bus;
using orveld::BusMessage;
using orveld::notify::Arrival;
using orveld::notify::ArrivalReceiver;
using orveld::notify::Monitor;
using orveld::notify::Notifier;

// Bounds every wait in these tests: name loss, arrival pops, polls and futures. A broken monitor
// then shows up as a failed expectation after ten seconds instead of a hung test.
constexpr auto kDeadline = 10s;

// Only vibrate and pulse are set; the minimum urgency and the muted list keep the defaults that
// Notifications gives them.
Notifications settings(bool vibrate, HapticPattern pulse = HapticPattern::Double) {
    Notifications n;
    n.vibrate = vibrate;
    n.pulse = pulse;
    return n;
}

// ---- bus peers ----------------------------------------------------------------------------

Bus connect(const std::string& address) {
    sd_bus* raw = nullptr;
    // On failure the caller gets an empty Bus, which every caller checks before using it.
    if (sd_bus_new(&raw) < 0) return nullptr;
    Bus bus(raw);
    // sd_bus_set_bus_client makes start perform the Hello exchange, so the connection gets a
    // unique name that the bus can later report as lost. A failure in any of the three steps
    // yields an empty Bus.
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
        return nullptr;
    return bus;
}

// The urgency hint as a sender writes it: D-Bus type and value; type 0 sends no urgency.
struct Hint {
    // Only 'y', 'i' and 'u' add an urgency entry; any other type, 0 included, leaves the hint out.
    char type = 0;
    // Cast to the C type that matches the chosen D-Bus type when appended; for 'y' it is passed as
    // an int, because variadic arguments promote a byte to int.
    std::uint32_t value = 0;
};

// Appends the eight Notify arguments, with a hint before the urgency so the look-up has to search.
void append_notify(sd_bus_message* m, const std::string& app, std::uint32_t replaces_id, Hint hint) {
    // The summary and body contain "secret" so that the first monitor test can check that neither
    // reaches a log field.
    sd_bus_message_append(m, "susss", app.c_str(), replaces_id, "dialog-information", "secret summary",
                          "secret body");
    // The actions array: a count of 2, then the two strings.
    sd_bus_message_append(m, "as", 2, "default", "Open");
    sd_bus_message_open_container(m, 'a', "{sv}");
    // This hint is written ahead of urgency, so urgency is never the first dictionary entry.
    sd_bus_message_append(m, "{sv}", "desktop-entry", "s", "org.example.app");
    // A one-character signature for the variant, null-terminated so sd-bus can read it as a
    // string.
    const char type[2] = {hint.type, 0};
    if (hint.type == 'y') sd_bus_message_append(m, "{sv}", "urgency", type, static_cast<int>(hint.value));
    if (hint.type == 'i') sd_bus_message_append(m, "{sv}", "urgency", type, static_cast<std::int32_t>(hint.value));
    if (hint.type == 'u') sd_bus_message_append(m, "{sv}", "urgency", type, hint.value);
    sd_bus_message_close_container(m);
    // The expire timeout, -1, is the eighth and last argument.
    sd_bus_message_append(m, "i", -1);
}

// Sends one Notify call whose body `append` writes, without waiting for any answer.
void send_notify(sd_bus* bus, const std::function<void(sd_bus_message*)>& append) {
    sd_bus_message* raw = nullptr;
    // An ASSERT in a void helper only returns from the helper; the calling test records the
    // failure and carries on.
    ASSERT_GE(sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.Notifications",
                                             "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                             "Notify"),
              0);
    BusMessage call(raw);
    append(raw);
    // A null cookie pointer sends the call without waiting for a reply. Flushing puts it on the
    // socket now, so calls reach the bus in the order the test sent them.
    ASSERT_GE(sd_bus_send(bus, raw, nullptr), 0);
    ASSERT_GE(sd_bus_flush(bus), 0);
}

// By default no urgency hint is sent and nothing is replaced, which the monitor reads as Normal
// urgency.
void notify(sd_bus* bus, const std::string& app, Hint hint = {}, std::uint32_t replaces_id = 0) {
    send_notify(bus, [&](sd_bus_message* m) { append_notify(m, app, replaces_id, hint); });
}

// A plain connection that sees every unique name given up, so a test knows when the monitor
// has become one: the bus takes a new monitor's name away from it.
class Observer {
public:
    // Subscribes to the bus driver's NameOwnerChanged signal. Because the Observer is created
    // before the monitor starts, the loss of the monitor's name is among the signals it counts.
    explicit Observer(const std::string& address) : bus_(connect(address)) {
        EXPECT_TRUE(bus_);
        if (!bus_) return;
        EXPECT_GE(sd_bus_match_signal(bus_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, this),
                  0);
    }

    sd_bus* bus() const { return bus_.get(); }

    // Processes queued messages until none is left, then sleeps on the socket for the time
    // remaining. Returns false on a bus error or at the deadline, and true as soon as one counted
    // loss is available.
    bool wait_for_name_lost() {
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (names_lost_ == 0) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return false;
            // A positive result means one message was handled and more may be waiting, so
            // processing runs again before any wait.
            if (r > 0) continue;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= 0s) return false;
            // sd_bus_wait takes microseconds, so the remaining steady-clock time is converted.
            sd_bus_wait(bus_.get(), std::chrono::duration_cast<std::chrono::microseconds>(left).count());
        }
        // Each successful wait consumes exactly one loss, so a second monitor started later has to
        // lose its own name before its wait returns.
        --names_lost_;
        return true;
    }

private:
    static int on_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
        // Unique names begin with ':'. A non-empty old owner with an empty new owner means the
        // name was given up; a new connection (empty old owner) or a transfer is not counted.
        if (name[0] == ':' && *old_owner && !*new_owner) ++static_cast<Observer*>(userdata)->names_lost_;
        return 0;
    }

    Bus bus_;
    // Losses seen but not yet consumed by wait_for_name_lost.
    int names_lost_ = 0;
};

// The notification server's stand-in: owns org.freedesktop.Notifications and answers what
// notify-send asks, on a thread of its own.
class NotificationServer {
public:
    // Exports the four methods and claims the well-known name, so Notify calls addressed to
    // org.freedesktop.Notifications are delivered here.
    explicit NotificationServer(const std::string& address) : bus_(connect(address)) {
        EXPECT_TRUE(bus_);
        EXPECT_GE(sd_bus_add_object_vtable(bus_.get(), nullptr, "/org/freedesktop/Notifications",
                                           "org.freedesktop.Notifications", kVtable, this),
                  0);
        EXPECT_GE(sd_bus_request_name(bus_.get(), "org.freedesktop.Notifications", 0), 0);
        // The thread is started last because serve uses the bus, which must already carry the
        // vtable and the name.
        thread_ = std::jthread([this] { serve(); });
    }
    ~NotificationServer() {
        // Signalling the stop fd wakes serve's poll, so the join returns even while no bus traffic
        // arrives.
        stop_.signal();
        thread_.join();
    }

    int notified() const { return notified_; }

private:
    static int on_notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto& server = *static_cast<NotificationServer*>(userdata);
        // Each Notify gets a reply with the running count as its id, so the first id is 1 and
        // notified() equals the number of calls answered.
        return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(++server.notified_));
    }
    static int on_capabilities(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "as", 2, "body", "actions");
    }
    static int on_information(sd_bus_message* m, void*, sd_bus_error*) {
        return sd_bus_reply_method_return(m, "ssss", "stand-in", "orvel tests", "1", "1.2");
    }
    static int on_close(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

    // The Notify signature matches the eight arguments append_notify writes, so a correctly formed
    // call is dispatched to on_notify.
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetCapabilities", "", "as", on_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetServerInformation", "", "ssss", on_information, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("CloseNotification", "u", "", on_close, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    // Handles messages until none is left, then blocks in poll on the bus fd (with the events
    // sd-bus asks for) together with the stop fd. It returns on a bus error, a poll error or any
    // event on the stop fd.
    void serve() {
        for (;;) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return;
            if (r > 0) continue;
            pollfd fds[2] = {{sd_bus_get_fd(bus_.get()), static_cast<short>(sd_bus_get_events(bus_.get())), 0},
                             {stop_.fd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents) return;
        }
    }

    Bus bus_;
    // Atomic because serve's thread increments it while the test thread reads it.
    std::atomic<int> notified_{0};
    hidpp::sync::EventFd stop_;
    std::jthread thread_;
};

// Runs a program to its end with this process's environment; its exit status, or -1.
int run(std::vector<std::string> args) {
    // The pointers refer to the by-value args vector, which stays alive until the child has been
    // spawned and waited for.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The child's standard input is reopened on /dev/null, so a read gets end of file instead of
    // the test's terminal.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; rc is non-zero when the spawn itself fails, for
    // instance when no such program exists.
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    // waitpid is retried when a signal interrupts it; any other error gives -1.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // A child ended by a signal also gives -1, so only a normal exit returns a status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const char* program) {
    // command -v exits 0 only when the shell finds the program, and its output is discarded.
    return run({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) == 0;
}

// ---- the monitor against a private bus ----------------------------------------------------

class MonitorTest : public ::testing::Test {
protected:
    // policy is passed through to PrivateBus. Pointing DBUS_SESSION_BUS_ADDRESS at the private bus
    // makes every session-bus connection made from this point on use it: the monitor's, the
    // Notifier's and notify-send's.
    void start_bus(std::string_view policy = {}) {
        std::string error;
        bus_ = PrivateBus::start(error, policy);
        ASSERT_TRUE(bus_) << error;
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str());
        // The Observer is created before any monitor, so it does not miss the name loss that
        // start_monitor waits for.
        observer_.emplace(bus_->address());
        sender_ = connect(bus_->address());
        ASSERT_TRUE(sender_);
    }

    // Starts the monitor's thread and waits until the bus relays to it.
    void start_monitor() {
        // The receiving end stays in the fixture, so the monitor always has somewhere to deliver
        // arrivals while the test runs.
        auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
        arrivals_.emplace(std::move(receiver));
        monitor_ = Monitor::start(std::move(sender));
        // Once the name is lost the monitor is relaying, so every Notify sent after this returns
        // is seen.
        ASSERT_TRUE(observer_->wait_for_name_lost()) << "the monitor never became one";
    }

    std::optional<Arrival> next_arrival() {
        // Empty at the deadline or once the queue is closed and drained.
        return arrivals_->pop_until(std::chrono::steady_clock::now() + kDeadline);
    }

    // Every arrival until the marker that the test sends last.
    std::vector<Arrival> arrivals_until_marker() {
        // The marker is sent last on the same connection as the calls before it, so every earlier
        // call has been handled once the marker arrives.
        notify(sender_.get(), "marker");
        std::vector<Arrival> got;
        // An empty pop ends the loop early and reports a failure; the arrivals collected so far
        // are still returned.
        while (auto arrival = next_arrival()) {
            if (arrival->app == "marker") return got;
            got.push_back(std::move(*arrival));
        }
        ADD_FAILURE() << "the marker never arrived";
        return got;
    }

    // Declared first, so it is built before the monitor and destroyed after it, and it catches
    // anything the monitor logs while shutting down.
    orvel_log::Capture log_;
    std::unique_ptr<PrivateBus> bus_;
    std::optional<ScopedEnv> env_;
    std::optional<Observer> observer_;
    Bus sender_;
    std::optional<ArrivalReceiver> arrivals_;
    // Declared last, so it is destroyed first, while the bus, the observer and the receiving queue
    // still exist.
    Monitor monitor_;
};

TEST_F(MonitorTest, EveryNotifyCallArrivesWithItsSenderAndUrgency) {
    start_bus();
    start_monitor();

    struct Case {
        std::string app;
        Hint hint;
        std::uint32_t replaces_id;
        Urgency expected;
    };
    // Only a byte-typed urgency of 0 or 2 changes the result. Any other byte value, an int or
    // uint32 of any value, or no hint at all gives Normal. The name is passed through exactly as
    // sent.
    const Case cases[] = {
        {"Mail", {'y', 2}, 0, Urgency::Critical},
        {"Mail", {'y', 0}, 0, Urgency::Low},
        {"Mail", {'y', 1}, 0, Urgency::Normal},
        {"Mail", {'y', 7}, 0, Urgency::Normal},
        {"Mail", {'y', 255}, 0, Urgency::Normal},
        {"Mail", {'i', 2}, 0, Urgency::Normal},   // only a byte counts
        {"Mail", {'u', 0}, 0, Urgency::Normal},
        {"Mail", {}, 0, Urgency::Normal},
        {"", {'y', 2}, 0, Urgency::Critical},     // an empty name is kept as it is
        {" Chat App ", {'y', 0}, 0, Urgency::Low},  // neither trimmed nor folded
        {"Chat", {'y', 2}, 41, Urgency::Critical},  // an update of an earlier notification
    };
    for (const auto& c : cases) notify(sender_.get(), c.app, c.hint, c.replaces_id);

    const auto got = arrivals_until_marker();
    // Exactly one arrival per case and in the order sent, so the two arrays can be compared index
    // by index.
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].app, cases[i].app) << "case " << i;
        EXPECT_EQ(got[i].urgency, cases[i].expected) << "case " << i;
    }
    // No field of any log record may contain "secret", which rules out logging the summary or the
    // body.
    for (const auto& record : log_.records())
        for (const auto& [name, value] : record.fields)
            EXPECT_EQ(value.find("secret"), std::string::npos) << record.message << ": " << name << "=" << value;
}

TEST_F(MonitorTest, CallsThatAreNoNotifyBodyAreSkippedSilentlyAndLaterOnesStillArrive) {
    start_bus();
    start_monitor();

    // One argument missing, one extra, one of another type.
    send_notify(sender_.get(), [](sd_bus_message* m) {
        // Stops after the hints dictionary and leaves out the final int, with zero actions and
        // zero hints.
        sd_bus_message_append(m, "susssasa{sv}", "missing", 0u, "", "s", "b", 0, 0);
    });
    send_notify(sender_.get(), [](sd_bus_message* m) {
        append_notify(m, "extra", 0, {'y', 2});
        // A full, valid body followed by a ninth argument.
        sd_bus_message_append(m, "s", "more");
    });
    send_notify(sender_.get(), [](sd_bus_message* m) {
        // The second argument is an int64 ('x') where a uint32 belongs.
        sd_bus_message_append(m, "sxsssasa{sv}i", "wide", std::int64_t{0}, "", "s", "b", 0, 0, -1);
    });
    notify(sender_.get(), "after", {'y', 0});
    // Records from set-up are dropped here; the check below requires that nothing at all is logged
    // from this point.
    log_.clear();

    const auto got = arrivals_until_marker();
    // None of the three malformed calls produces an arrival; only the valid call that follows them
    // does.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Arrival{"after", Urgency::Low}));
    EXPECT_TRUE(log_.records().empty());
}

TEST_F(MonitorTest, NotifySendReachesTheMonitorThroughTheNotificationServer) {
    // The test is skipped, not failed, when the program is not on PATH.
    if (!on_path("notify-send")) GTEST_SKIP() << "notify-send (libnotify-bin) is not installed";
    start_bus();
    // notify-send needs a server to answer it, so the server must own its name before the program
    // runs.
    NotificationServer server(bus_->address());
    start_monitor();

    // notify-send inherits the private bus's address through environ in run, and exit status 0
    // means it received its reply.
    ASSERT_EQ(run({"notify-send", "--app-name=Mail", "--urgency=critical", "secret summary", "secret body"}), 0);
    // Exactly one Notify reached the server; the queries notify-send may have sent are counted
    // separately.
    EXPECT_EQ(server.notified(), 1);
    // The server's answer was a reply, not a Notify call: only the call itself arrives.
    EXPECT_EQ(arrivals_until_marker(), (std::vector<Arrival>{{"Mail", Urgency::Critical}}));
}

TEST_F(MonitorTest, ABusThatRefusesMonitoringWarnsOnceAndClosesTheArrivals) {
    // The policy denies calls to the Monitoring interface, so the request to become a monitor is
    // refused with AccessDenied.
    start_bus(R"(<deny send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Monitoring"/>)");
    std::optional<Notifier> notifier(Notifier::start(settings(true)));

    pollfd pfd{notifier->fd(), POLLIN, 0};
    // The Notifier's fd becomes readable once its queue is closed; poll returning 1 means that
    // happened before the deadline.
    ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    EXPECT_TRUE(notifier->ended());
    // Once ended, next has nothing left to give.
    EXPECT_FALSE(notifier->next());
    notifier.reset();  // joins the monitor's thread, which warns after closing the queue

    const auto warnings = log_.with_message("notifications will not be felt");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, orvel_log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "orveld::notify");
    ASSERT_TRUE(warnings[0].find("error"));
    // rfind with a position of 0 can only match at the start, so this checks that the error text
    // begins with the step's context followed by the bus's error name.
    EXPECT_EQ(warnings[0].find("error")->rfind("asking the bus to relay notifications: "
                                               "org.freedesktop.DBus.Error.AccessDenied",
                                               0),
              0u)
        << *warnings[0].find("error");
}

TEST_F(MonitorTest, TheEndOfTheBusEndsTheMonitorQuietly) {
    start_bus();
    start_monitor();
    notify(sender_.get(), "before");
    // Confirms that relaying works before the bus is taken away, so an empty pop below can only
    // come from the bus ending.
    ASSERT_EQ(next_arrival(), (Arrival{"before", Urgency::Normal}));

    sender_.reset();
    observer_.reset();
    // With every other connection and then the daemon gone, the monitor's connection closes
    // underneath it.
    bus_.reset();  // the dbus-daemon is gone

    // The queue is closed and empty, not merely timed out, as the next check confirms.
    EXPECT_FALSE(next_arrival());
    EXPECT_TRUE(arrivals_->closed());
    // The bus going away is treated as a normal end, so neither the warning nor the stop message
    // is logged.
    EXPECT_TRUE(log_.with_message("notifications will not be felt").empty());
    EXPECT_TRUE(log_.with_message("the notification monitor stopped").empty());
}

TEST_F(MonitorTest, TheMonitorEndsOnceNobodyTakesItsArrivals) {
    start_bus();
    auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
    hidpp::sync::EventFd stop;
    auto ended = std::async(std::launch::async, [&, sender = std::move(sender)]() mutable {
        // The monitor runs on this async thread with the test's stop fd; has_value on its result
        // tells whether it ended without an error.
        return orveld::notify::monitor(std::move(sender), stop.fd()).has_value();
    });
    ASSERT_TRUE(observer_->wait_for_name_lost());

    { auto gone = std::move(receiver); }
    // This gives the monitor an arrival to deliver, which lets it find that the receiver is gone.
    notify(sender_.get(), "unheard");
    const bool returned = ended.wait_for(kDeadline) == std::future_status::ready;
    // A future from std::async blocks in its destructor until the task finishes, so signalling
    // stop keeps a monitor that did not return from hanging the test.
    stop.signal();  // lets the test end even when the monitor did not
    EXPECT_TRUE(returned);
    // A true result means the monitor returned without an error; the empty log below shows it also
    // stayed quiet.
    EXPECT_TRUE(ended.get());
    EXPECT_TRUE(log_.records().empty());
}

// The ids of this process's threads.
std::set<std::string> threads() {
    std::set<std::string> ids;
    // Each entry in /proc/self/task is named after one thread id of this process.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// The blocked-signal mask of thread `tid`, from its status file.
std::uint64_t blocked_signals(const std::string& tid) {
    std::ifstream status("/proc/self/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    // A status file without that line, or one that could not be read, yields an empty mask.
    return 0;
}

TEST_F(MonitorTest, TheMonitorsThreadHasEverySignalBlockedAndItsCreatorKeepsItsOwnMask) {
    start_bus();
    sigset_t before, after;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &before);
    // A runtime that starts a helper with the process's first thread (ThreadSanitizer's) has it now.
    std::thread([] {}).join();
    // Taken after the throwaway thread, so the only new id after start_monitor is the monitor's
    // thread.
    const auto existing = threads();
    start_monitor();
    ::pthread_sigmask(SIG_SETMASK, nullptr, &after);

    std::vector<std::string> started;
    for (const auto& tid : threads())
        if (!existing.contains(tid)) started.push_back(tid);
    // Exactly one thread must have appeared, so the mask read below belongs to the monitor.
    ASSERT_EQ(started.size(), 1u);
    const std::uint64_t mask = blocked_signals(started[0]);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1})
        EXPECT_TRUE(mask >> (signal - 1) & 1) << "signal " << signal << " is not blocked";
    for (int signal = 1; signal < NSIG; ++signal)
        EXPECT_EQ(::sigismember(&before, signal), ::sigismember(&after, signal)) << "signal " << signal;
}

TEST(MonitorSetUp, NoSessionBusWarnsWithTheConnectingContext) {
    struct Case {
        const char* what;
        const char* address;
        const char* runtime_dir;
    };
    // The first case has an address where nothing listens; the second has neither variable set, so
    // there is no session-bus address to derive.
    const Case cases[] = {
        {"an address where no bus listens", "unix:path=/nonexistent/orvel-test/bus", nullptr},
        {"no address and no runtime directory", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        orvel_log::Capture log;
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime_dir);
        auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
        hidpp::sync::EventFd stop;
        // monitor_task runs on this thread, and by the time it returns the queue has to be closed
        // and the warning logged.
        orveld::notify::monitor_task(std::move(sender), stop.fd());

        EXPECT_TRUE(receiver.closed()) << c.what;
        const auto warnings = log.with_message("notifications will not be felt");
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        // The error text has to begin with the context of the step that failed.
        EXPECT_EQ(warnings[0].find("error")->rfind("connecting to the session bus: ", 0), 0u)
            << c.what << ": " << *warnings[0].find("error");
    }
}

TEST(MonitorSetUp, StoppingJoinsAMonitorStillWaitingForTheBus) {
    // A socket that accepts and never speaks: the monitor waits on its bus's first answer.
    char dir_template[] = "/tmp/orvel-mute-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so dir_template holds the real path afterwards and is
    // used again for the cleanup.
    ASSERT_TRUE(::mkdtemp(dir_template));
    const std::string path = std::string(dir_template) + "/bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The socket listens but writes nothing, so a client that connects gets no answer to its
    // authentication or Hello.
    ASSERT_EQ(::listen(listener, 4), 0);
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());

    orvel_log::Capture log;
    auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
    std::optional<Monitor> monitor(Monitor::start(std::move(sender)));
    pollfd pfd{listener, POLLIN, 0};
    // The listener becomes readable once the monitor's connection is pending; accepting it leaves
    // the monitor waiting for a reply that never comes.
    ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

    const auto before = std::chrono::steady_clock::now();
    // Destroying the Monitor signals its stop request and joins its thread.
    monitor.reset();
    // Far below the bus library's 25 s call time-out: the stop request ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
    EXPECT_TRUE(receiver.closed());
    // A stop during set-up is not a failure, so the warning is not logged.
    EXPECT_TRUE(log.with_message("notifications will not be felt").empty());
    ::close(accepted);
    ::close(listener);
    // Removes the socket file together with the directory.
    std::filesystem::remove_all(dir_template);
}

// ---- pulses on the simulated mouse --------------------------------------------------------

// A clock the test moves by hand. Each reading notes how many requests the mouse had received
// by then, so a test sees that a reading came after a waveform's request finished.
struct ManualClock {
    struct Reading {
        Notifier::Instant at;
        std::size_t requests;
    };
    // The clock starts an hour past the epoch, so cases can set times that go backwards without
    // reaching below it.
    Notifier::Instant now = Notifier::Instant{} + 1h;
    // One reading for each time the Notifier asks for the time, in order.
    std::vector<Reading> readings;
};

class PulseTest : public ::testing::Test {
protected:
    // A single mouse is shared by every case in a test, so tests compare counts taken before and
    // after instead of absolute totals.
    explicit PulseTest(orvel_testing::MouseState state = orvel_testing::mx_master_4()) : mouse_(std::move(state)) {}

    Notifier make(Notifications settings) {
        auto [sender, receiver] = hidpp::sync::make_queue<Arrival>();
        // The sending end is kept in the fixture, so the Notifier's queue stays open until a test
        // resets it.
        sender_.emplace(std::move(sender));
        return Notifier(std::move(settings), std::move(receiver), [this] {
            // Each read of the clock records the mouse's request count at that moment, which shows
            // whether the read came after a waveform's request.
            clock_.readings.push_back({clock_.now, mouse_.requests().size()});
            return clock_.now;
        });
    }

    // The waveform ids the mouse was asked to play, in order.
    std::vector<std::uint8_t> waveforms() const {
        std::vector<std::uint8_t> ids;
        const auto index = mouse_.index_of(hidpp::HapticFeedback::kId);
        for (const auto& request : mouse_.requests())
            if (request.feature_index() == index && request.function() == 4) ids.push_back(request.param(0));
        return ids;
    }

    // Plays every queued waveform as the daemon's loop would, each once its due time came.
    void drain(Notifier& notifier) {
        // Moves the clock straight to each due time and ticks, until due reports that nothing is
        // pending.
        while (const auto due = notifier.due()) {
            clock_.now = *due;
            notifier.tick(mouse_.link());
        }
    }

    // The same base as ManualClock's starting value, so at(0ms) is the starting instant.
    void at(std::chrono::milliseconds offset) { clock_.now = Notifier::Instant{} + 1h + offset; }

    SimulatedMouse mouse_;
    ManualClock clock_;
    std::optional<orveld::notify::ArrivalSender> sender_;
    orvel_log::Capture log_;
};

TEST_F(PulseTest, FiltersDropArrivalsBeforeAnyPulse) {
    struct Case {
        const char* what;
        Notifications settings;
        Arrival arrival;
        bool pulses;
    };
    const auto with = [](auto change) {
        Notifications n = settings(true, HapticPattern::Tick);
        change(n);
        return n;
    };
    // Mute entries are compared case-sensitively, and an empty app name is muted only by an empty
    // entry. Cases without a change keep the default minimum urgency, which lets Normal through
    // but not Low.
    const Case cases[] = {
        {"vibrate off", with([](auto& n) { n.vibrate = false; }), {"Mail", Urgency::Critical}, false},
        {"normal below critical", with([](auto& n) { n.minimum_urgency = Urgency::Critical; }),
         {"Mail", Urgency::Normal}, false},
        {"critical at critical", with([](auto& n) { n.minimum_urgency = Urgency::Critical; }),
         {"Mail", Urgency::Critical}, true},
        {"low below normal", with([](auto&) {}), {"Mail", Urgency::Low}, false},
        {"low at low", with([](auto& n) { n.minimum_urgency = Urgency::Low; }), {"Mail", Urgency::Low}, true},
        {"muted", with([](auto& n) { n.muted = {"Chat", "Mail"}; }), {"Mail", Urgency::Normal}, false},
        {"muted in another case", with([](auto& n) { n.muted = {"mail"}; }), {"Mail", Urgency::Normal}, true},
        {"empty name, no empty entry", with([](auto& n) { n.muted = {"Mail"}; }), {"", Urgency::Normal}, true},
        {"empty name, empty entry", with([](auto& n) { n.muted = {""}; }), {"", Urgency::Normal}, false},
    };
    for (const auto& c : cases) {
        const auto before = waveforms().size();
        log_.clear();
        // A new Notifier for each case, so each case starts from a fresh spacing mark and its own
        // settings.
        auto notifier = make(c.settings);
        notifier.arrived(c.arrival, mouse_.link());
        EXPECT_EQ(waveforms().size() - before, c.pulses ? 1u : 0u) << c.what;
        // The debug record appears exactly when a pulse plays, so a dropped arrival is not logged.
        EXPECT_EQ(log_.with_message("a notification arrived").size(), c.pulses ? 1u : 0u) << c.what;
    }
}

TEST_F(PulseTest, APassingArrivalIsLoggedWithItsSenderAndUrgency) {
    auto notifier = make(settings(true, HapticPattern::Knock));
    notifier.arrived({"Mail", Urgency::Critical}, mouse_.link());

    const auto logged = log_.with_message("a notification arrived");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(logged[0].target, "orveld::notify");
    EXPECT_EQ(*logged[0].find("app"), "Mail");
    EXPECT_EQ(*logged[0].find("arrival.urgency"), "Critical");
    // Knock plays the single waveform 13.
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{13}));
}

TEST_F(PulseTest, PulsesAreAtLeast900MillisecondsApart) {
    struct Case {
        const char* what;
        std::vector<int> arrivals_ms;
        std::vector<int> pulses_ms;
    };
    // Spacing is measured from the last pulse that played. For 0, 500 and 950, the arrival at 500
    // is 500 ms after 0 and is dropped, while 950 is 950 ms after 0 and plays. For 1000, 500 and
    // 1900, the earlier time at 500 is dropped, and 1900 is exactly 900 ms after 1000.
    const Case cases[] = {
        {"899 ms apart", {0, 899}, {0}},
        {"900 ms apart", {0, 900}, {0, 900}},
        {"a dropped arrival does not move the mark", {0, 500, 950}, {0, 950}},
        {"a clock that went back", {1000, 500, 1900}, {1000, 1900}},
    };
    for (const auto& c : cases) {
        auto notifier = make(settings(true, HapticPattern::Tick));
        std::vector<int> pulsed;
        for (const int ms : c.arrivals_ms) {
            const auto before = waveforms().size();
            at(std::chrono::milliseconds(ms));
            notifier.arrived({"Mail", Urgency::Normal}, mouse_.link());
            if (waveforms().size() > before) pulsed.push_back(ms);
        }
        EXPECT_EQ(pulsed, c.pulses_ms) << c.what;
    }
}

TEST_F(PulseTest, EachPatternPlaysItsWaveforms90MillisecondsAfterTheLastRequestFinished) {
    // Indexed by the pattern's numeric value, 0 through 10: the waveform ids each pattern plays,
    // in order.
    const std::vector<std::vector<std::uint8_t>> expected = {
        {4}, {4, 4}, {4, 4, 4}, {1}, {13}, {6}, {7}, {8}, {14}, {10}, {11},
    };
    for (std::size_t pattern = 0; pattern < expected.size(); ++pattern) {
        auto notifier = make(settings(true, static_cast<HapticPattern>(pattern)));
        const auto before = waveforms().size();
        const auto requests_before = mouse_.requests().size();
        clock_.readings.clear();
        // pulse plays the first waveform at once, which is why played starts at 1.
        notifier.pulse(mouse_.link());

        std::size_t played = 1;
        while (const auto due = notifier.due()) {
            // Read after the previous waveform's request was answered, plus the spacing.
            ASSERT_FALSE(clock_.readings.empty());
            // The newest clock reading came after exactly played requests, so the reading was
            // taken once the previous waveform's request had finished.
            EXPECT_EQ(clock_.readings.back().requests, requests_before + played) << "pattern " << pattern;
            EXPECT_EQ(*due, clock_.readings.back().at + 90ms) << "pattern " << pattern;
            // The due time is measured from the reading taken after this tick's request, not from
            // the due time itself. For a due time of T+90 with the tick at T+93, the next waveform
            // is due at T+183.
            clock_.now = *due + 3ms;  // the loop wakes a little late
            notifier.tick(mouse_.link());
            ++played;
        }
        const auto all = waveforms();
        EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
                  expected[pattern])
            << "pattern " << pattern;
        // Every waveform of the pattern plays exactly once, including the first one played by
        // pulse.
        EXPECT_EQ(played, expected[pattern].size()) << "pattern " << pattern;
    }
}

TEST_F(PulseTest, ANewPatternReplacesTheRestOfTheOneStillPlaying) {
    auto notifier = make(settings(true, HapticPattern::Triple));
    notifier.arrived({"Mail", Urgency::Normal}, mouse_.link());
    clock_.now = *notifier.due();
    notifier.tick(mouse_.link());  // the triple's second waveform

    notifier.reconfigure(settings(true, HapticPattern::Double), mouse_.link());
    drain(notifier);
    // Two of the triple's waveforms had played; its third is dropped, and the double plays in
    // full, giving four waveforms of 4.
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4, 4, 4, 4}));

    // With nothing pending, a tick sends no request.
    notifier.tick(mouse_.link());  // nothing is due: nothing plays
    EXPECT_EQ(waveforms().size(), 4u);
}

TEST_F(PulseTest, TurningVibrateOffLetsThePatternInProgressFinish) {
    auto notifier = make(settings(true, HapticPattern::Triple));
    notifier.arrived({"Mail", Urgency::Normal}, mouse_.link());
    notifier.reconfigure(settings(false, HapticPattern::Triple), mouse_.link());
    drain(notifier);
    // The triple started before the change and plays all three waveforms, even though vibration is
    // off once it finishes.
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4, 4, 4}));
}

TEST_F(PulseTest, AReloadDemonstratesOnlyANewPatternOrNewlyEnabledVibration) {
    struct Case {
        const char* what;
        Notifications before;
        Notifications after;
        std::vector<std::uint8_t> played;
    };
    const Notifications on = settings(true, HapticPattern::Double);
    const auto changed = [&](auto change) {
        Notifications n = on;
        change(n);
        return n;
    };
    // Only a new pattern while vibrating, or vibration being switched on, plays the new pattern
    // once. Turning vibration off, changing the pattern while off, or changing only the muted list
    // or the urgency plays nothing.
    const Case cases[] = {
        {"double to knock", on, changed([](auto& n) { n.pulse = HapticPattern::Knock; }), {13}},
        {"vibrate turned on", changed([](auto& n) { n.vibrate = false; }), on, {4, 4}},
        {"vibrate turned off", on, changed([](auto& n) { n.vibrate = false; }), {}},
        {"pattern changed while off", changed([](auto& n) { n.vibrate = false; }),
         changed([](auto& n) { n.vibrate = false, n.pulse = HapticPattern::Chime; }), {}},
        {"only muted", on, changed([](auto& n) { n.muted = {"Mail"}; }), {}},
        {"only the minimum urgency", on, changed([](auto& n) { n.minimum_urgency = Urgency::Low; }), {}},
        {"nothing", on, on, {}},
    };
    for (const auto& c : cases) {
        auto notifier = make(c.before);
        const auto before = waveforms().size();
        log_.clear();
        notifier.reconfigure(c.after, mouse_.link());
        drain(notifier);
        const auto all = waveforms();
        EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.played)
            << c.what;
        EXPECT_EQ(notifier.settings(), c.after) << c.what;
        // A demonstration is not an arrival, so it is not logged as one.
        EXPECT_TRUE(log_.with_message("a notification arrived").empty()) << c.what;
    }
}

TEST_F(PulseTest, ADemonstrationDoesNotHoldBackTheNextArrival) {
    auto notifier = make(settings(false, HapticPattern::Tick));
    notifier.reconfigure(settings(true, HapticPattern::Tick), mouse_.link());
    at(10ms);
    notifier.arrived({"Mail", Urgency::Normal}, mouse_.link());
    // The demonstration at 0 ms and the arrival at 10 ms both play, so a demonstration does not
    // move the 900 ms mark.
    EXPECT_EQ(waveforms(), (std::vector<std::uint8_t>{4, 4}));
}

class PulseWithoutHaptics : public PulseTest {
protected:
    // The mouse lacks feature 0x19b0, so every play request is refused.
    PulseWithoutHaptics() : PulseTest(orvel_device::testing::without_feature(hidpp::HapticFeedback::kId)) {}
};

TEST_F(PulseWithoutHaptics, EachWaveformIsNotedAndThePatternGoesOn) {
    auto notifier = make(settings(true, HapticPattern::Triple));
    notifier.arrived({"Mail", Urgency::Normal}, mouse_.link());
    drain(notifier);

    const auto refused = log_.with_message("the mouse would not pulse for a notification");
    // One debug record for each of the triple's three waveforms shows that the pattern went on
    // after each refusal.
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(*refused[0].find("error"), "the device does not report feature 0x19b0");
    // The mark was set all the same.
    at(100ms);
    // At 100 ms after the refused pulse, this arrival is dropped by the 900 ms spacing and logs
    // nothing more, because the refused pulse still set the mark.
    notifier.arrived({"Mail", Urgency::Normal}, mouse_.link());
    EXPECT_EQ(log_.with_message("the mouse would not pulse for a notification").size(), 3u);
}

TEST_F(PulseTest, ArrivalsQueuedWhileNobodyTookThemComeInOrderThenTheEnd) {
    auto notifier = make({});
    const int fd = notifier.fd();
    pollfd pfd{fd, POLLIN, 0};
    // The fd is not readable while nothing is queued and the sender is still alive.
    EXPECT_EQ(::poll(&pfd, 1, 0), 0);
    EXPECT_FALSE(notifier.next());

    sender_->send({"one", Urgency::Low});
    sender_->send({"two", Urgency::Critical});
    sender_.reset();  // the monitor ended
    EXPECT_EQ(::poll(&pfd, 1, 0), 1);
    // The end is reported only after every queued arrival has been taken, so nothing sent before
    // the monitor ended is lost.
    EXPECT_FALSE(notifier.ended());
    EXPECT_EQ(notifier.next(), (Arrival{"one", Urgency::Low}));
    EXPECT_FALSE(notifier.ended());
    EXPECT_EQ(notifier.next(), (Arrival{"two", Urgency::Critical}));
    EXPECT_TRUE(notifier.ended());
    EXPECT_FALSE(notifier.next());
}

TEST_F(MonitorTest, ANotificationOnTheBusPulsesTheMouse) {
    start_bus();
    SimulatedMouse mouse;
    auto notifier = Notifier::start(settings(true, HapticPattern::Firm));
    // Notifier::start launches its own monitor on the private bus, and waiting for the name loss
    // ensures the Notify below is relayed.
    ASSERT_TRUE(observer_->wait_for_name_lost());

    notify(sender_.get(), "Mail", {'y', 1});
    pollfd pfd{notifier.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
    const auto arrival = notifier.next();
    ASSERT_EQ(arrival, (Arrival{"Mail", Urgency::Normal}));
    notifier.arrived(*arrival, mouse.link());
    // Firm plays the single waveform 1 on the mouse.
    EXPECT_EQ(mouse.state([](auto& s) { return s.waveforms_played; }), (std::vector<std::uint8_t>{1}));
}

}  // namespace
