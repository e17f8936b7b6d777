// The tests against a real headless KWin run as KWin's own user, as a desktop session's
// clients do: started by root, the program becomes that user first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "orvel_testing/headless_kwin.h"
#include "orvel_testing/headless_sway.h"

// fontconfig keeps a pattern cache of its own that it frees only in FcFini, which pango never
// calls; the leak checker would report it at every exit of a test that lays out text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// A test process to be killed (fixture_kwin_test.cpp): it starts one fixture, says what the
// fixture started, and waits for its end.
[[noreturn]] void hold_fixture(std::string_view which) {
    namespace fs = std::filesystem;
    std::string error;
    std::unique_ptr<orvel_testing::HeadlessKwin> kwin;
    std::unique_ptr<orvel_testing::HeadlessSway> sway;
    if (which == "kwin" && (kwin = orvel_testing::HeadlessKwin::start({}, error))) {
        std::string bus = kwin->bus_address().substr(kwin->bus_address().find('=') + 1);
        bus = fs::path(bus.substr(0, bus.find(','))).parent_path();
        std::printf("pid %d\npid %d\ndir %s\ndir %s\n", kwin->pid(), kwin->bus_pid(), kwin->scratch().c_str(),
                    bus.c_str());
    } else if (which == "sway" && (sway = orvel_testing::HeadlessSway::start("", error))) {
        std::printf("pid %d\ndir %s\n", sway->pid(),
                    fs::path(sway->socket()).parent_path().parent_path().c_str());
    } else {
        std::printf("failed %s\n", error.c_str());
    }
    std::printf("held\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    orvel_testing::run_as_kwin_user(argv);
    if (const char* which = std::getenv("ORVEL_HOLD_FIXTURE")) hold_fixture(which);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
