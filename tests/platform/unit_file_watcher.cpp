/*
 * Runs a file watcher on a real temporary folder and checks which changes it delivers and how its
 * run ends. WatchRun drives the watcher on a second thread, whose callback appends batches to a
 * shared list under a mutex and wakes the test thread waiting on it. The run's return value
 * travels separately, through a promise: true after a stop, false when the watched folder is lost.
 * The tests change files, wait for the list to reach an expected state, and only then make the
 * next change, since delivery is asynchronous.
 */
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <condition_variable>
#include <future>
#include <system_error>
#include <thread>

#include "platform/file_watcher.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix::platform {
namespace {

using namespace std::chrono_literals;

// Runs one watcher on its own thread and gathers every change it delivers.
class WatchRun {
  public:
    // The watcher is made on the calling thread, so a failure to make it throws to the test. The
    // new thread uses this object's members, which all exist by the time the constructor body
    // starts it.
    explicit WatchRun(const std::filesystem::path& file) : watcher_(make_file_watcher(file)) {
        thread_ = std::thread([this] {
            const bool stopped = watcher_->run(stop_, [this](const FileChangeBatch& batch) {
                std::lock_guard guard(m_);
                changes_.insert(changes_.end(), batch.begin(), batch.end());
                cv_.notify_all();
            });
            result_.set_value(stopped);
        });
    }
    ~WatchRun() {
        // The stop must come before the join, or a run that is still watching would never return.
        // Raising it again after a test has done so is harmless.
        stop_.raise();
        thread_.join();
    }
    // Until the changes gathered so far end with expected_tail.
    ::testing::AssertionResult wait_for_tail(const FileChangeBatch& expected_tail) {
        std::string what = "the changes to end with";
        for (const auto& change : expected_tail) what += std::string(" ") + to_string(change.kind);
        std::unique_lock guard(m_);
        // The size check comes first because stepping back from the end of a shorter list would be
        // out of range. Only the tail is compared, so extra events before it do not matter.
        return test::wait_until(what, cv_, guard, [&] {
            return changes_.size() >= expected_tail.size() &&
                   std::equal(expected_tail.begin(), expected_tail.end(),
                              changes_.end() - expected_tail.size());
        });
    }
    // Until at least count changes are gathered; then no more may come for a while.
    ::testing::AssertionResult wait_for_count(std::size_t count) {
        std::unique_lock guard(m_);
        auto gathered = test::wait_until(std::to_string(count) + " changes", cv_, guard,
                                         [&] { return changes_.size() >= count; });
        // Unlocked before the pause, since the callback needs the mutex to add late changes, which
        // the caller's next changes() should then show.
        guard.unlock();
        if (gathered) std::this_thread::sleep_for(700ms);  // longer than a batch may gather
        return gathered;
    }
    // Returns a copy, so the caller can go through it while the watcher thread keeps adding.
    FileChangeBatch changes() {
        std::lock_guard guard(m_);
        return changes_;
    }
    StopSignal& stop() { return stop_; }
    std::future<bool>& result() { return result_future_; }

  private:
    std::unique_ptr<FileWatcher> watcher_;
    StopSignal stop_;
    std::mutex m_;
    std::condition_variable cv_;
    FileChangeBatch changes_;  // guarded by m_
    std::promise<bool> result_;
    // Taken from result_ at construction, so it must stay declared after it. The future's get()
    // can be called once only.
    std::future<bool> result_future_ = result_.get_future();
    std::thread thread_;
};

TEST(FileWatcher, ReportsOnlyTheWatchedFileInTheOrderOfItsChanges) {
    test::TempDir dir;
    const auto file = dir / "root.kicad_sch";
    const std::string path = file.string();
    // The watcher's thread may not have entered run() yet when the next lines write, so the test
    // relies on changes made since the watcher was created being delivered too.
    WatchRun run(file);
    test::write_file(dir / "other.kicad_sch", "x");  // a neighbour: never reported
    test::write_file(file, "(kicad_sch)");           // created
    ASSERT_TRUE(run.wait_for_tail({{ChangeKind::modified, path}}));
    std::filesystem::remove(file);
    ASSERT_TRUE(run.wait_for_tail({{ChangeKind::deleted, path}}));
    // Saves by way of a rename: the target is expected as added, and the temporary name must not
    // show up in the list.
    test::write_file(dir / "save.tmp", "(kicad_sch 2)");
    std::filesystem::rename(dir / "save.tmp", file);
    ASSERT_TRUE(run.wait_for_tail({{ChangeKind::added, path}}));
    const auto changes = run.changes();
    EXPECT_EQ(changes.front(), (FileChange{ChangeKind::added, path}));
    for (std::size_t i = 1; i < changes.size(); ++i)
        EXPECT_NE(changes[i], changes[i - 1]) << "repeated change";
    for (const auto& change : changes) EXPECT_EQ(change.path, path);

    // The program's own atomic save replaces an existing file (Windows: ReplaceFileW): seen as the
    // file coming back or changing, never as its end.
    const auto before = changes.size();
    // A replace may arrive as several changes. The wait asks for at least one more and then
    // pauses, so that the last entry checked below is the final state and not a step on the way.
    replace_file_atomically(file, "(kicad_sch 3)");
    ASSERT_TRUE(run.wait_for_count(before + 1));
    EXPECT_NE(run.changes().back().kind, ChangeKind::deleted);
}

TEST(FileWatcher, StopEndsTheRunAndALostFolderEndsItToo) {
    test::TempDir dir;
    {
        WatchRun run(dir / "root.kicad_sch");
        // The stop may be raised before the run has begun, and must still end it.
        run.stop().raise();
        EXPECT_TRUE(run.result().get());  // the stop was seen (blocks only until then)
    }
#ifdef _WIN32
    if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr)
        GTEST_SKIP() << "Wine keeps a deleted folder in place while a handle to it is open (Windows marks it "
                        "delete-pending), and reports neither DeletePending nor an end of the pending "
                        "ReadDirectoryChangesW, so a lost folder cannot be seen under Wine";
#endif
    const auto folder = dir / "project";
    std::filesystem::create_directory(folder);
    WatchRun run(folder / "root.kicad_sch");
    // The folder is empty, so a plain remove succeeds. No stop has been raised here, which leaves
    // the lost folder as the reason for the false result.
    std::filesystem::remove(folder);
    EXPECT_FALSE(run.result().get());
    EXPECT_THROW(make_file_watcher(folder / "root.kicad_sch"), std::system_error);
}

TEST(StopSignal, WaitReturnsOnceRaisedFromAnotherThread) {
    StopSignal stop;
    EXPECT_FALSE(stop.is_raised());
    EXPECT_FALSE(stop.wait(1ms));
    // Declared after the signal, so it is joined before the signal is destroyed.
    std::jthread raiser([&] { stop.raise(); });
    EXPECT_TRUE(stop.wait());
    // A raised signal stays raised: waiting does not use it up, and even a zero limit returns
    // true.
    EXPECT_TRUE(stop.wait(0ms));
    stop.raise();  // twice is harmless
    EXPECT_TRUE(stop.is_raised());
}

}  // namespace
}  // namespace caldrix::platform
