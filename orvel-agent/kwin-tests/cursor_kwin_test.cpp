// The pointer source against real KWin scripting: KWin runs kwin-cursor.js, whose callDBus
// reaches the daemon's `Cursor` from KWin's own connection, with the pointer that fake input
// put there.
#include "orveld/ring/cursor.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "orvel_log/log.h"
#include "orvel_testing/fake_input.h"
#include "orvel_testing/headless_kwin.h"
#include "orvel_testing/scoped_env.h"
#include "orveld/bus.h"

namespace orveld::ring::cursor {
namespace {

using namespace std::chrono_literals;
using orvel_testing::ScopedEnv;

class PointerSourceOnKwin : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        kwin_ = orvel_testing::HeadlessKwin::start({}, error);
        ASSERT_TRUE(kwin_) << error;
        input_.emplace(kwin_->socket());
        ASSERT_TRUE(input_->ok());
        address_.emplace("DBUS_SESSION_BUS_ADDRESS", kwin_->bus_address().c_str());
        state_.emplace("XDG_STATE_HOME", (kwin_->scratch() + "/state").c_str());
    }

    std::filesystem::path script_path() const { return kwin_->scratch() + "/state/orvel/kwin-cursor.js"; }

    static Bus connect() {
        sd_bus* raw = nullptr;
        EXPECT_GE(sd_bus_open_user(&raw), 0);
        return Bus(raw);
    }

    // Patient for reports that do come (locate returns at the first); KWin's first script
    // start can take a while on a loaded machine.
    static Options patient() {
        Options options;
        options.wait = 5s;
        return options;
    }

    std::unique_ptr<orvel_testing::HeadlessKwin> kwin_;
    std::optional<orvel_testing::FakeInput> input_;
    std::optional<ScopedEnv> address_;
    std::optional<ScopedEnv> state_;
};

// Each report came from KWin's own connection, or the caller check would have refused it.
TEST_F(PointerSourceOnKwin, FollowsThePointerAsFakeInputMovesIt) {
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source) << kwin_->log();
    const GlobalCursor positions[] = {{100, 200}, {900, 500}, {1279, 719}, {5, 7}};
    for (const auto& at : positions) {
        input_->move(at.x, at.y);
        EXPECT_EQ(source->locate(), at) << kwin_->log();
    }
    // Unloaded after each run.
    const Bus bus = connect();
    sd_bus_message* reply = nullptr;
    ASSERT_GE(sd_bus_call_method(bus.get(), kKwinName, kScriptingPath, kScriptingInterface, "isScriptLoaded", nullptr,
                                 &reply, "s", std::string(kScriptName).c_str()),
              0);
    BusMessage owned(reply);
    int loaded = 1;
    ASSERT_GE(sd_bus_message_read(reply, "b", &loaded), 0);
    EXPECT_FALSE(loaded);
}

// A copy under the script's name that an earlier run left loaded (here one that would report
// a wrong place) is unloaded before the load, never started.
TEST_F(PointerSourceOnKwin, ClearsACopyLeftLoadedUnderItsName) {
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source);
    const auto stale = std::filesystem::path(kwin_->scratch()) / "stale.js";
    std::ofstream(stale) << "callDBus('Velmora.Orvel', '/Velmora/Orvel', 'Velmora.Orvel', 'Cursor', 1, 1);\n";
    const Bus bus = connect();
    auto client = scripting(bus.get());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->load_script(stale.string(), kScriptName));

    input_->move(321, 123);
    EXPECT_EQ(source->locate(), (GlobalCursor{321, 123}));
}

// KWin answers a second loadScript of a name it holds with -1, not an error; the client takes
// that as a refusal, since `start` would run the other script.
TEST_F(PointerSourceOnKwin, ANameKwinHoldsIsRefused) {
    auto source = KwinCursor::create(patient());
    ASSERT_TRUE(source);
    const Bus bus = connect();
    auto client = scripting(bus.get());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->load_script(source->script().string(), kScriptName));
    const auto again = client->load_script(source->script().string(), kScriptName);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "KWin already holds a script named orvel-actions-ring-cursor");
    // Unloading makes room again.
    ASSERT_TRUE(client->unload_script(kScriptName));
    EXPECT_TRUE(client->load_script(source->script().string(), kScriptName));
    ASSERT_TRUE(client->unload_script(kScriptName));
}

// KWin takes a script it cannot read without a word and drops it at `start`: no report comes,
// the wait runs out, and the next run of a readable script works.
TEST_F(PointerSourceOnKwin, AScriptKwinCannotReadGivesNoneAfterTheWait) {
    auto source = KwinCursor::create();  // the real 300 ms wait
    ASSERT_TRUE(source);
    ASSERT_EQ(::chmod(script_path().c_str(), 0), 0);
    input_->move(50, 60);

    orvel_log::Capture log;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(source->locate(), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - before, kWait);
    EXPECT_TRUE(log.with_message("could not run the KWin cursor script").empty());

    ASSERT_EQ(::chmod(script_path().c_str(), 0600), 0);
    source.reset();
    auto again = KwinCursor::create(patient());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->locate(), (GlobalCursor{50, 60}));
}

}  // namespace
}  // namespace orveld::ring::cursor
