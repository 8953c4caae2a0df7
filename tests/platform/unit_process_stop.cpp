// The process runner's early end on request (a user's Cancel during a long kicad-cli export).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace caldrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProcessStop, AStopRequestEndsTheChildAtOnceAndOnlyWhenAsked) {
    test::TempDir dir;
    const fs::path marker = dir / "started";
    std::atomic<int> asked{0};
    // Without the stop the child would sleep ten minutes; the call can only return by killing it.
    const ProcessResult stopped = run_process({CALDRIX_TEST_CHILD, "sleep", "600000", path_to_utf8(marker)},
                                              {.timeout = 20min, .should_stop = [&] {
                                                   ++asked;
                                                   return fs::exists(marker);
                                               }});
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_NE(stopped.exit_code, 0);
    EXPECT_GT(asked.load(), 0);

    // A request that never comes changes nothing: the child ends by itself, with its own status.
    const ProcessResult finished =
        run_process({CALDRIX_TEST_CHILD, "echo", "x"}, {.should_stop = [] { return false; }});
    EXPECT_FALSE(finished.stopped);
    EXPECT_EQ(finished.exit_code, 7);
    EXPECT_EQ(finished.stdout_text, "[x]");
}

}  // namespace
}  // namespace caldrix::platform
