#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

// These tests need the kernel of the test VM (uhid, uinput, evdev); vm/run-test boots it.
// Listing them works anywhere. A run that executes no test fails, so a filter that went
// stale cannot pass unnoticed.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (std::getenv("ORVEL_VM") == nullptr && !GTEST_FLAG_GET(list_tests)) {
        std::fprintf(stderr, "these tests run inside the test VM: vm/run-test -- %s\n", argv[0]);
        return 1;
    }
    int status = RUN_ALL_TESTS();
    if (status == 0 && testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        std::fprintf(stderr, "no test matched\n");
        return 1;
    }
    return status;
}
