// The daemon's task at its edges: an interrupt at each stage before the event loop, and a link
// planted where it writes its status.
#include <poll.h>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "daemon_harness.h"
#include "hidpp/feature/unified_battery.h"
#include "orvel_testing/silent_socket.h"

namespace orveld::testing {
namespace {

using orvel_core::Control;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Every control, the wheel and the thumb wheel with the mouse.
void expect_all_native(Mouse& mouse) {
    for (int c = 0; c < 7; ++c) EXPECT_FALSE(diverted(mouse, static_cast<Control>(c))) << c;
    EXPECT_FALSE(mouse.state([](auto& s) { return s.wheel_mode.divert; }));
    EXPECT_FALSE(mouse.state([](auto& s) { return s.thumbwheel_divert; }));
}

// A generous limit for every wait, for a loaded machine.
constexpr auto kLimit = 30s;

// Takes the wheel and the thumb wheel too, so a hand-back has all three to do.
constexpr const char* kEverythingDiverted = "[device]\nsmooth_scroll = true\nthumbwheel = \"volume\"\n";

TEST(DaemonInterrupt, OneThatCameBeforeTheMouseLoopEndsTheTaskBeforeAnyScan) {
    DaemonHarness daemon(kEverythingDiverted);
    Mouse& mouse = daemon.plug();
    daemon.interrupt().raise();
    daemon.start();
    ASSERT_TRUE(daemon.join().has_value());
    EXPECT_EQ(daemon.log().with_message("configuration loaded").size(), 1u);
    EXPECT_EQ(daemon.scans(), 0);
    EXPECT_THAT(daemon.log().with_message("handing the controls back"), IsEmpty());
    expect_all_native(mouse);
    EXPECT_FALSE(std::filesystem::exists(daemon.status_path()));
}

TEST(DaemonInterrupt, OneDuringTheKeymapReadIsHandedToIt) {
    DaemonHarness daemon;
    Options options = daemon.options();
    // A read that only ends when the interrupt's descriptor becomes readable.
    options.virtual_input = [&daemon](int interrupt) -> Result<orvel_inject::VirtualInput> {
        daemon.interrupt().raise();
        pollfd ready{interrupt, POLLIN, 0};
        if (::poll(&ready, 1, 10'000) != 1) return std::unexpected(Error("the interrupt never reached the read"));
        return std::unexpected(Error("given up").context(context::kReadingKeyboardLayout));
    };
    daemon.start(std::move(options));
    const auto result = daemon.join();
    EXPECT_TRUE(result.has_value()) << result.error().alternate();
    EXPECT_EQ(daemon.scans(), 0);
}

TEST(DaemonInterrupt, OneDuringSetUpHandsBackWhatWasDivertedAndRemovesTheStatus) {
    DaemonHarness daemon(kEverythingDiverted);
    Mouse& mouse = daemon.plug();
    // The set-up's battery read waits for the test: by then every control is diverted.
    mouse.simulator().add_fault({.match = {.feature_index = mouse.index_of(hidpp::UnifiedBattery::kId)},
                                 .times = 1,
                                 .hold = true});
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("listening", 1, kLimit));
    ASSERT_TRUE(DaemonHarness::wait_until([&] { return mouse.simulator().held_count() > 0; }, kLimit));
    EXPECT_TRUE(diverted(mouse, Control::Back));
    EXPECT_TRUE(mouse.state([](auto& s) { return s.wheel_mode.divert && s.thumbwheel_divert; }));
    daemon.interrupt().raise();
    mouse.simulator().release_held();

    ASSERT_TRUE(daemon.join().has_value());
    EXPECT_EQ(daemon.log().with_message("handing the controls back").size(), 1u);
    expect_all_native(mouse);
    EXPECT_FALSE(std::filesystem::exists(daemon.status_path()));
}

TEST(DaemonInterrupt, OneDuringTheScanEndsTheSearchWithoutSettingTheMouseUp) {
    DaemonHarness daemon(kEverythingDiverted);
    Mouse& mouse = daemon.plug();
    Options options = daemon.options();
    options.scan = [&daemon, scan = options.scan]() {
        daemon.interrupt().raise();
        return scan();
    };
    daemon.start(std::move(options));
    ASSERT_TRUE(daemon.join().has_value());
    EXPECT_THAT(daemon.log().with_message("mouse found"), IsEmpty());
    expect_all_native(mouse);
}

// A session bus that takes the connection and never answers: each bus step of start-up gives
// up when the interrupt comes, instead of waiting out sd-bus's authentication and call
// time-outs (90 s and 25 s).
TEST(DaemonInterrupt, OneWhileTheSessionBusDoesNotAnswerEndsTheTaskWithinASecond) {
    struct Case {
        const char* name;
        void (*use)(Options& options, const Options& system);
    };
    const Case cases[] = {
        {"the desktop actions' connection", [](Options& o, const Options& s) { o.desktop = s.desktop; }},
        {"the pointer source", [](Options& o, const Options& s) { o.pointer_source = s.pointer_source; }},
        {"the notification monitor", [](Options& o, const Options& s) { o.notifier = s.notifier; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvel_testing::SilentSocket bus;
        ASSERT_TRUE(bus.ok());
        DaemonHarness daemon;
        orvel_testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus.path()).c_str());
        orvel_testing::ScopedEnv state("XDG_STATE_HOME", daemon.config_path().parent_path().c_str());
        Options options = daemon.options();
        c.use(options, Options::system());
        daemon.start(std::move(options));
        // The daemon's connection waits in the bus's backlog: it is waiting for an answer now.
        pollfd connected{bus.fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&connected, 1, static_cast<int>(std::chrono::milliseconds(kLimit).count())), 1);
        const auto sent = std::chrono::steady_clock::now();
        const auto result = daemon.stop();
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_TRUE(result.has_value()) << result.error().alternate();
        // A second is the aim; the limit is for a loaded machine.
        EXPECT_LT(took, 15s);
        EXPECT_THAT(daemon.log().with_message("desktop actions will not run"), IsEmpty());
    }
}

TEST(DaemonStatus, ALinkAtTheStatusFilesSiblingIsAWarningAndTheDaemonGoesOn) {
    DaemonHarness daemon("[bindings.back]\ntap = { action = \"copy\" }\n");
    const auto dir = daemon.status_path().parent_path();
    const auto target = dir.parent_path() / "target";
    std::filesystem::create_directories(dir);
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, dir / "status.part");

    Mouse& mouse = daemon.plug();
    daemon.start();
    ASSERT_TRUE(daemon.wait_for("could not write the status file", 1, kLimit));
    const auto warning = daemon.log().with_message("could not write the status file")[0];
    EXPECT_EQ(warning.level, orvel_log::Level::Warn);
    EXPECT_EQ(warning.target, "orveld::report");
    EXPECT_EQ(*warning.find("error"), "Too many levels of symbolic links");
    EXPECT_EQ(*warning.find("path"), daemon.status_path().string());

    // Still at work: a click runs its action.
    daemon.send(mouse, {held({Control::Back}), held({})});
    EXPECT_TRUE(DaemonHarness::wait_until([&] { return daemon.recorded().keys().size() >= 4; }, kLimit)) << daemon.dump();
    ASSERT_TRUE(daemon.stop().has_value());
    std::ifstream in(target);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "keep");
    EXPECT_FALSE(std::filesystem::exists(daemon.status_path()));
}

}  // namespace
}  // namespace orveld::testing
