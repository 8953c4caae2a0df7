// Test entry point: every test process gets a fresh HOME, so nothing touches the real user folder.
// Kept in its own library so a test program with its own main() simply does not pull it in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
    caldrix::test::TempDir home("caldrix-home");
    if (std::getenv("CALDRIX_TEST_KEEP_HOME") == nullptr) setenv("HOME", home.path().c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
