#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_folder.h"
#include "support/temp_dir.h"

namespace caldrix::cli {
namespace {

namespace fs = std::filesystem;

// CI jobs share one output folder and start at the same moment: each sweeps the folders of runs that
// ended and makes its own. No run may lose its folder to another's sweep, whenever the sweep comes.
TEST(RunFolders, RunsStartingAtOnceNeverRemoveEachOthersFolders) {
    test::TempDir top;
    const fs::path output = top / "output";
    constexpr int runs = 4;
    constexpr int rounds = 1000;
    std::atomic<int> ready{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int run = 0; run < runs; ++run)
        threads.emplace_back([&, run] {
            ready.fetch_add(1);
            while (ready.load() < runs) std::this_thread::yield();
            for (int round = 0; round < rounds; ++round) {
                try {
                    RunFolder folder = make_run_folder(output);
                    std::this_thread::yield();  // another run's sweep may come now
                    if (!fs::is_directory(folder.path)) {
                        std::lock_guard lock(mutex);
                        failures.push_back("run " + std::to_string(run) +
                                           ": its folder was removed under it");
                    }
                    folder.remove();
                } catch (const std::exception& e) {
                    std::lock_guard lock(mutex);
                    failures.push_back("run " + std::to_string(run) + ": " + e.what());
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

TEST(RunFolders, AFolderLeftBehindGoesAndOneInUseStays) {
    test::TempDir top;
    const fs::path output = top / "output";
    RunFolder in_use = make_run_folder(output);
    const fs::path left_behind = output / "cli-run-left";
    fs::create_directories(left_behind / "thumbnails");
    const fs::path other = output / "netlist.xml";
    std::ofstream(other) << "<export/>";

    RunFolder next = make_run_folder(output);
    EXPECT_FALSE(fs::exists(left_behind));
    EXPECT_TRUE(fs::is_directory(in_use.path)) << "a folder whose lock is held is in use";
    EXPECT_TRUE(fs::exists(other)) << "only run folders are swept";
    EXPECT_NE(next.path, in_use.path);
}

// A run stopped (Ctrl+Z) while it sweeps holds every other run off: they say so instead of waiting
// for ever or blaming the network ("Connection timed out").
TEST(RunFolders, ARunHeldOffByAStuckSweepSaysWhoHoldsItOff) {
    test::TempDir top;
    const auto stuck = platform::FileLock::acquire(top / ".cli-run-folders.lock");
    try {
        make_run_folder(top / "output", std::chrono::milliseconds(0));
        FAIL() << "a folder was made while another run held the sweep";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        EXPECT_NE(
            message.find("another caldrix-bom run has kept " + (top / ".cli-run-folders.lock").string() +
                         " locked too long (a stopped or stuck run?)"),
            std::string::npos)
            << message;
    }
    EXPECT_TRUE(fs::is_empty(top / "output")) << "nothing is made while the sweep is held";
}

}  // namespace
}  // namespace caldrix::cli
