// Test entry point: every test process gets a fresh HOME (and USERPROFILE), so nothing touches the real user
// folder. Kept in its own library so a test program with its own main() simply does not pull it in.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/environment.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
    caldrix::test::TempDir home("caldrix-home");
    if (!caldrix::platform::environment_variable("CALDRIX_TEST_KEEP_HOME")) {
        // Windows takes the user's folder from USERPROFILE first.
        for (const char* name : {"HOME", "USERPROFILE"})
            caldrix::platform::set_environment_variable(name, caldrix::platform::path_to_utf8(home.path()));
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
