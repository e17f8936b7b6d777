// Global shortcuts through KWin's own org.kde.kglobalaccel: the desktop actions take effect,
// as KWin's D-Bus interface shows; what KWin answers for what it does not have.
#include "orveld/desktop.h"

#include <gtest/gtest.h>

#include "orvel_log/log.h"
#include "orvel_testing/headless_kwin.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/simulated_mouse.h"
#include "orveld/execute.h"

namespace {

using namespace std::chrono_literals;
using orvel_core::Action;
using orvel_core::ActionKind;

class DesktopOnKwin : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        kwin_ = orvel_testing::HeadlessKwin::start({.desktops = 2}, error);
        ASSERT_TRUE(kwin_) << error;
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", kwin_->bus_address().c_str());
        auto connection = orveld::desktop::connect();
        ASSERT_TRUE(connection) << connection.error().alternate();
        bus_ = std::move(*connection);
    }

    // The desktop once it is `want`, or the last one read when the time is up.
    std::optional<int> desktop_becomes(int want) {
        std::optional<int> now;
        for (const auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;)
            if ((now = kwin_->current_desktop()) == want) break;
        return now;
    }

    std::unique_ptr<orvel_testing::HeadlessKwin> kwin_;
    std::optional<orvel_testing::ScopedEnv> address_;
    orveld::Bus bus_;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
TEST_F(DesktopOnKwin, TheDesktopActionsSwitchKwinsDesktop) {
    orvel_device::testing::SimulatedMouse mouse;
    orveld::ActionContext context{.input = orvel_inject::VirtualInput(orvel_inject::Keymap(), nullptr),
                                  .bus = std::move(bus_)};
    ASSERT_EQ(kwin_->current_desktop(), 1);
    ASSERT_TRUE(orveld::execute::execute(context, Action(ActionKind::NextDesktop), mouse.link()));
    EXPECT_EQ(desktop_becomes(2), 2);
    ASSERT_TRUE(orveld::execute::execute(context, Action(ActionKind::PreviousDesktop), mouse.link()));
    EXPECT_EQ(desktop_becomes(1), 1);
}
#pragma GCC diagnostic pop

TEST_F(DesktopOnKwin, AComponentKwinDoesNotHaveIsAnErrorNamingTheShortcut) {
    const auto failed = orveld::desktop::invoke_shortcut(bus_.get(), "nowhere", "Overview");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "asking Plasma for \"Overview\" (nowhere)");
    ASSERT_EQ(failed.error().causes().size(), 1u);
    EXPECT_EQ(failed.error().causes()[0],
              "org.freedesktop.DBus.Error.UnknownObject: No such object path '/component/nowhere'");
}

// KWin answers a name its component does not have with an empty reply, as it answers a
// shortcut it ran: the call succeeds, only the DEBUG line before it is written, and nothing
// happens on the desktop.
TEST_F(DesktopOnKwin, AnUnknownShortcutNameGetsAnEmptyReply) {
    orvel_log::Capture log;
    const auto done = orveld::desktop::invoke_shortcut(bus_.get(), "kwin", "Make Coffee");
    EXPECT_TRUE(done) << done.error().alternate();
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_EQ(log.records()[0].message, "invoking a global shortcut");
    EXPECT_EQ(kwin_->current_desktop(), 1);
}

}  // namespace
