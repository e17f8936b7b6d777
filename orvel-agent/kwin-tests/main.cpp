// The tests against a real headless KWin run as KWin's own user, as a desktop session's
// clients do: started by root, the program becomes that user first.
#include <gtest/gtest.h>

#include "orvel_testing/headless_kwin.h"

// fontconfig keeps a pattern cache of its own that it frees only in FcFini, which pango never
// calls; the leak checker would report it at every exit of a test that lays out text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
    orvel_testing::run_as_kwin_user(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
