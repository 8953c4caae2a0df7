// The advisory file lock, taken by two holders in this process (each its own open file).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix::platform {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ASecondHolderWaitsUntilTheFirstLetsGo) {
    test::TempDir dir;
    const auto file = dir / "tokens.lock";
    auto first = FileLock::acquire(file);
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif

    // The first lock is still held, by this very thread, so the refusal shows that a second
    // acquire in the same process counts as another holder. Running out of time is reported by an
    // exception, not by a null result.
    EXPECT_THROW(FileLock::acquire(file, 50ms), std::system_error);

    std::atomic<bool> taken{false};
    std::thread second([&] {
        try {
            // Acquire throws at the limit, and an exception leaving the thread would end the whole
            // test program, hence the catch.
            auto lock = FileLock::acquire(file, test::WAIT_LIMIT);
            taken = true;
        } catch (const std::system_error&) {
            // not taken within the limit: reported below
        }
    });
    // Gives the second thread time to reach its acquire; a lock that did not exclude would have
    // set the flag by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(taken.load()) << "taken while the first holder held it";
    first.reset();
    // After the join the attempt has either succeeded or thrown, so the flag is final.
    second.join();
    EXPECT_TRUE(taken.load()) << "not taken within " << test::WAIT_LIMIT.count()
                              << " s of the first letting go";
}

TEST(FileLock, AFolderThatDoesNotExistIsAnError) {
    test::TempDir dir;
    EXPECT_THROW(FileLock::acquire(dir / "missing" / "tokens.lock"), std::system_error);
}

}  // namespace
}  // namespace caldrix::platform
