// Keymap::read against compositors: a real headless sway, and a stand-in for what sway will
// not send.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "orvel_inject/keymap.h"
#include "orvel_log/log.h"
#include "orvel_testing/headless_sway.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/stand_in_compositor.h"
#include "virtual_keyboard.h"
#include "printers.h"
#include "orvel_testing/xkb_text.h"

namespace {

using namespace orvel_inject_test;
using orvel_testing::HeadlessSway;
using orvel_testing::keymap_event;
using orvel_testing::ScopedEnv;
using orvel_testing::SeatScript;
using orvel_testing::StandInCompositor;
using orvel_inject::Keymap;
using orvel_inject::KeymapError;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Reads the keymap from the compositor at `socket` and checks that nothing stays open.
std::expected<Keymap, KeymapError> read_from(const std::string& socket) {
    ScopedEnv display("WAYLAND_DISPLAY", socket.c_str());
    const std::size_t before = open_descriptors();
    auto keymap = Keymap::read();
    EXPECT_EQ(open_descriptors(), before) << "Keymap::read left a descriptor open";
    return keymap;
}

std::unique_ptr<HeadlessSway> start_sway(const std::string& commands = "") {
    std::string error;
    auto sway = HeadlessSway::start(commands, error);
    EXPECT_TRUE(sway) << error;
    return sway;
}

TEST(KeymapFromSway, ASeatWithoutKeyboardGivesNoKeyboard) {
    auto sway = start_sway();
    ASSERT_TRUE(sway);
    EXPECT_EQ(read_from(sway->socket()).error(), KeymapError::no_keyboard());
}

TEST(KeymapFromSway, ReadsTheLayoutOfTheSeatsKeyboard) {
    auto sway = start_sway();
    ASSERT_TRUE(sway);
    std::string error;
    auto keyboards = VirtualKeyboards::create(sway->socket(), {{"seat0", layout_text("de")}}, error);
    ASSERT_TRUE(keyboards) << error;

    orvel_log::Capture capture;
    auto keymap = read_from(sway->socket());
    ASSERT_TRUE(keymap.has_value()) << keymap.error().debug();
    EXPECT_EQ(keymap->code("z"), 21);
    EXPECT_EQ(keymap->entries(), Keymap::from_text(layout_text("de"))->entries());

    const auto logged = capture.with_message("read the compositor's keymap");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(logged[0].target, "orvel_inject::keymap");
    EXPECT_EQ(*logged[0].find("keys"), std::to_string(keymap->size()));
}

TEST(KeymapFromSway, WithTwoSeatsTheLastKeymapWins) {
    auto sway = start_sway("seat seat1 attach 0:0:none");
    ASSERT_TRUE(sway);
    std::string error;
    auto keyboards = VirtualKeyboards::create(
        sway->socket(), {{"seat0", layout_text("us")}, {"seat1", layout_text("fr")}}, error);
    ASSERT_TRUE(keyboards) << error;
    auto keymap = read_from(sway->socket());
    ASSERT_TRUE(keymap.has_value()) << keymap.error().debug();
    EXPECT_EQ(keymap->code("a"), 16) << "expected the second seat's AZERTY layout";
}

TEST(KeymapFromCompositor, NoCompositorAtTheNamedSocket) {
    const auto keymap = read_from("/nonexistent/wayland-0");
    ASSERT_FALSE(keymap.has_value());
    EXPECT_EQ(keymap.error().kind(), KeymapError::Kind::NoCompositor);
    EXPECT_EQ(keymap.error().cause(), "No such file or directory");
}

TEST(KeymapFromCompositor, WhatTheCompositorSends) {
    const std::string us = layout_text("us"), fr = layout_text("fr");
    auto lying = keymap_event(us);
    lying.size += 4096;  // announces more than the file holds
    auto empty = keymap_event("");
    empty.file.clear();
    empty.size = 0;
    struct Case {
        const char* what;
        std::vector<SeatScript> seats;
        std::optional<std::uint16_t> code_of_a;  // on success
        std::optional<KeymapError::Kind> error;
    } cases[] = {
        {"no seats", {}, {}, KeymapError::Kind::NoKeyboard},
        {"a seat without keyboard", {{.keyboard = false}}, {}, KeymapError::Kind::NoKeyboard},
        {"no_keymap only", {{.keymaps = {{.format = 0}}}}, {}, KeymapError::Kind::NoKeyboard},
        {"a format beyond the enumeration", {{.keymaps = {{.format = 7, .file = "x", .size = 1}}}}, {},
         KeymapError::Kind::NoKeyboard},
        {"an xkb keymap", {{.keymaps = {keymap_event(us)}}}, 30, {}},
        {"a later no_keymap keeps the xkb keymap", {{.keymaps = {keymap_event(us), {.format = 0}}}}, 30, {}},
        {"the later of two keymaps", {{.keymaps = {keymap_event(us), keymap_event(fr)}}}, 16, {}},
        {"the later of two seats", {{.keymaps = {keymap_event(fr)}}, {.keymaps = {keymap_event(us)}}}, 30, {}},
        {"a size past the file's end", {{.keymaps = {lying}}}, {}, KeymapError::Kind::Unreadable},
        {"a size of zero", {{.keymaps = {empty}}}, {}, KeymapError::Kind::Unreadable},
        {"text that is no keymap", {{.keymaps = {keymap_event("xkb_keymap { nonsense")}}}, {},
         KeymapError::Kind::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto compositor = StandInCompositor::start(c.seats, error);
        ASSERT_TRUE(compositor) << error;
        const auto keymap = read_from(compositor->socket());
        if (c.error) {
            ASSERT_FALSE(keymap.has_value());
            EXPECT_EQ(keymap.error().kind(), *c.error) << keymap.error().debug();
        } else {
            ASSERT_TRUE(keymap.has_value()) << keymap.error().debug();
            EXPECT_EQ(keymap->code("a"), c.code_of_a);
        }
    }
}

TEST(KeymapFromCompositor, AProtocolErrorNamesTheObjectInItsCause) {
    std::string error;
    auto compositor = StandInCompositor::start({{.error_on_keyboard = true}}, error);
    ASSERT_TRUE(compositor) << error;
    const auto keymap = read_from(compositor->socket());
    ASSERT_FALSE(keymap.has_value());
    EXPECT_EQ(keymap.error().message(), "the Wayland connection failed");
    EXPECT_EQ(keymap.error().cause(), "protocol error 0 on wl_seat@4");
}

TEST(KeymapFromCompositor, AReadThatGetsNoAnswerIsGivenUpWhenItsDescriptorIsReadable) {
    // A socket that takes the connection and never answers.
    char dir[] = "/tmp/orvel-silent-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/wayland-silent";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int abandon = ::eventfd(0, EFD_CLOEXEC);

    int peer = -1;
    std::thread asker([&] {
        peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Once the first request is in, the reader waits for its answer.
        pollfd request{peer, POLLIN, 0};
        ::poll(&request, 1, 10'000);
        const std::uint64_t one = 1;
        (void)!::write(abandon, &one, sizeof one);
    });
    ScopedEnv display("WAYLAND_DISPLAY", path.c_str());
    const auto keymap = Keymap::read(abandon);
    asker.join();
    ASSERT_FALSE(keymap.has_value());
    EXPECT_EQ(keymap.error().kind(), KeymapError::Kind::Connection);
    EXPECT_EQ(keymap.error().cause(), std::string(orvel_inject::kAbandoned));

    // The connection was closed: after the requests, the peer reads the end.
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(peer, buffer, sizeof buffer)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(peer);
    ::close(abandon);
    ::close(listener);
    std::filesystem::remove_all(dir);
}

}  // namespace
