#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "common/file_watch_manager.h"
#include "common/logger.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix {
namespace {

using namespace std::chrono_literals;
using platform::FileChange;
using platform::FileChangeBatch;

// Records calls as "<who> <kind> <path>" and lets the test wait for a condition on them.
class Recorder {
  public:
    FileWatchManager::Callback callback(const std::string& who) {
        return [this, who](ChangeKind kind, const std::string& path) {
            std::lock_guard guard(m_);
            calls_.push_back(who + " " + platform::to_string(kind) + " " + path);
            cv_.notify_all();
        };
    }
    // Until pred(calls) holds; the failure names what and lists the calls seen.
    template <typename Pred>
    ::testing::AssertionResult wait_until(const std::string& what, Pred pred) {
        std::unique_lock guard(m_);
        auto result = test::wait_until(what, cv_, guard, [&] { return pred(calls_); });
        if (!result)
            for (const auto& call : calls_) result << "\n  seen: " << call;
        return result;
    }
    ::testing::AssertionResult wait_for_count(std::size_t n) {
        return wait_until(std::to_string(n) + " calls", [n](const auto& calls) { return calls.size() >= n; });
    }
    std::vector<std::string> calls() {
        std::lock_guard guard(m_);
        return calls_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;  // guarded by m_
};

// Stands in for the platform watcher: delivers the batches the test pushes, ends when stopped.
class ScriptedWatchers {
  public:
    ScriptedWatchers() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ScriptedWatchers() { close(wake_); }
    void push(FileChangeBatch batch) {
        std::lock_guard guard(m_);
        queue_.push_back(std::move(batch));
        const std::uint64_t one = 1;
        EXPECT_EQ(write(wake_, &one, sizeof one), 8);
    }
    int armed() {
        std::lock_guard guard(m_);
        return armed_;
    }
    void fail_arming(bool fail) {
        std::lock_guard guard(m_);
        fail_ = fail;
    }
    FileWatchManager::WatcherFactory factory() {
        return [this](const std::filesystem::path&) -> std::unique_ptr<platform::FileWatcher> {
            std::lock_guard guard(m_);
            if (fail_) throw std::system_error(ENOENT, std::system_category(), "no such folder");
            ++armed_;
            return std::make_unique<Watcher>(*this);
        };
    }

  private:
    struct Watcher final : platform::FileWatcher {
        explicit Watcher(ScriptedWatchers& s) : script(s) {}
        bool run(const platform::StopSignal& stop, const platform::BatchHandler& deliver) override {
            for (;;) {
                std::deque<FileChangeBatch> batches;
                {
                    std::lock_guard guard(script.m_);
                    batches.swap(script.queue_);
                }
                for (const auto& batch : batches) deliver(batch);
                if (stop.is_raised()) return true;
                pollfd fds[2] = {{static_cast<int>(stop.native_handle()), POLLIN, 0},
                                 {script.wake_, POLLIN, 0}};
                poll(fds, 2, -1);
                std::uint64_t count;
                (void)!read(script.wake_, &count, sizeof count);
            }
        }
        ScriptedWatchers& script;
    };

    int wake_;
    std::mutex m_;
    std::deque<FileChangeBatch> queue_;  // guarded by m_, as are armed_ and fail_
    int armed_ = 0;
    bool fail_ = false;
};

struct FileWatchManagerTest : ::testing::Test {
    test::TempDir dir;
    std::string file = FileWatchManager::normalize(dir / "root.kicad_sch");
    ScriptedWatchers script;
    Recorder recorder;
};

TEST_F(FileWatchManagerTest, EverySubscriptionIsCalledPerChangeInBatchOrderAndRemovedOneAtATime) {
    FileWatchManager watches(script.factory());
    const auto a1 = watches.subscribe(file, recorder.callback("a"));
    const auto a2 = watches.subscribe(file, recorder.callback("a"));
    watches.subscribe(file, recorder.callback("last"));  // called last: once it has the change, all have
    EXPECT_NE(a1, a2);
    EXPECT_EQ(watches.thread_count(), 1u);
    EXPECT_EQ(script.armed(), 1);

    script.push({{ChangeKind::modified, file}, {ChangeKind::deleted, file}});
    ASSERT_TRUE(recorder.wait_for_count(6));
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"a modified " + file, "a modified " + file, "last modified " + file,
                                        "a deleted " + file, "a deleted " + file, "last deleted " + file}));

    watches.unsubscribe(file, a1);
    watches.unsubscribe(file, 12345);                  // never issued: ignored
    watches.unsubscribe(dir / "other.kicad_sch", a2);  // not subscribed there: ignored
    EXPECT_TRUE(watches.is_watching(file));
    script.push({{ChangeKind::added, file}});
    ASSERT_TRUE(recorder.wait_for_count(8));
    const auto calls = recorder.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 6, calls.end()),
              (std::vector<std::string>{"a added " + file, "last added " + file}));
}

TEST_F(FileWatchManagerTest, FailingCallbackIsLoggedAndTheOthersStillRun) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    LoggerFactory::get_logger("fileWatchManager")->sinks().push_back(sink);  // no watching thread yet
    {
        FileWatchManager watches(script.factory());
        watches.subscribe(file,
                          [](ChangeKind, const std::string&) { throw std::runtime_error("handler broke"); });
        watches.subscribe(file, [](ChangeKind, const std::string&) { throw 42; });
        watches.subscribe(file, recorder.callback("ok"));
        script.push({{ChangeKind::modified, file}, {ChangeKind::modified, file}});
        ASSERT_TRUE(recorder.wait_for_count(2));
        std::vector<std::string> payloads;
        for (const auto& msg : sink->last_raw())
            payloads.emplace_back(msg.payload.data(), msg.payload.size());
        EXPECT_EQ(payloads, (std::vector<std::string>{
                                "Callback error: handler broke", "Callback error: unknown error",
                                "Callback error: handler broke", "Callback error: unknown error"}));
    }  // the destructor waited for the thread, so the sink can go
    auto& sinks = LoggerFactory::get_logger("fileWatchManager")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

TEST_F(FileWatchManagerTest, SpellingsOfOnePathShareOneWatch) {
    const auto relative = std::filesystem::relative(dir.path(), std::filesystem::current_path());
    FileWatchManager watches(script.factory());
    watches.subscribe(relative / "." / "root.kicad_sch", recorder.callback("relative-dot"));
    watches.subscribe(dir.path() / "sub" / ".." / "root.kicad_sch", recorder.callback("dotdot"));
    watches.subscribe(dir.path().string() + "//root.kicad_sch", recorder.callback("double-slash"));
    EXPECT_EQ(script.armed(), 1);
    EXPECT_EQ(watches.thread_count(), 1u);
    EXPECT_TRUE(watches.is_watching(file));
    script.push({{ChangeKind::modified, file}});
    ASSERT_TRUE(recorder.wait_for_count(3));
    EXPECT_EQ(recorder.calls(),
              (std::vector<std::string>{"relative-dot modified " + file, "dotdot modified " + file,
                                        "double-slash modified " + file}));
}

TEST_F(FileWatchManagerTest, StopAllEndsEveryThreadAndCallsNothingMore) {
    FileWatchManager watches(script.factory());
    watches.stop_all();  // nothing watched: nothing to do
    const std::string other = FileWatchManager::normalize(dir / "sub.kicad_sch");
    watches.subscribe(file, recorder.callback("root"));
    watches.subscribe(other, recorder.callback("sub"));
    EXPECT_EQ(watches.thread_count(), 2u);
    watches.stop_all();
    EXPECT_EQ(watches.thread_count(), 0u);
    EXPECT_FALSE(watches.is_watching(file));
    EXPECT_FALSE(watches.is_watching(other));
    script.push({{ChangeKind::modified, file}});
    // A later subscribe starts a fresh watch, which sees the pending change; the old ones are gone.
    watches.subscribe(file, recorder.callback("again"));
    ASSERT_TRUE(recorder.wait_for_count(1));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"again modified " + file});
    EXPECT_EQ(script.armed(), 3);
}

TEST_F(FileWatchManagerTest, PathThatCannotBeWatchedStaysRecordedUntilStopped) {
    script.fail_arming(true);
    FileWatchManager watches(script.factory());
    const auto first = watches.subscribe(file, recorder.callback("one"));
    const auto second = watches.subscribe(file, recorder.callback("two"));  // no second attempt
    EXPECT_TRUE(watches.is_watching(file));
    script.fail_arming(false);
    watches.subscribe(file, recorder.callback("three"));
    EXPECT_EQ(script.armed(), 0);
    watches.unsubscribe(file, first);
    watches.unsubscribe(file, second);
    EXPECT_TRUE(watches.is_watching(file));
    watches.stop_all();
    EXPECT_FALSE(watches.is_watching(file));
}

TEST_F(FileWatchManagerTest, DestructorLetsARunningCallbackFinishFirst) {
    auto watches = std::make_unique<FileWatchManager>(script.factory());
    std::promise<void> entered, release;
    std::atomic<bool> destroyed{false}, finished_before_destroyed{false};
    watches->subscribe(file, [&](ChangeKind, const std::string&) {
        entered.set_value();
        release.get_future().wait();
        finished_before_destroyed = !destroyed;
    });
    script.push({{ChangeKind::modified, file}});
    ASSERT_TRUE(test::wait_until("the callback to be entered", entered.get_future()));
    std::promise<void> destroy_done;
    auto destroy_future = destroy_done.get_future();
    std::jthread owner([&] {
        watches.reset();
        destroyed = true;
        destroy_done.set_value();
    });
    // The owner must still be waiting while the callback is blocked.
    EXPECT_EQ(destroy_future.wait_for(1500ms), std::future_status::timeout);
    release.set_value();
    ASSERT_TRUE(test::wait_until("the destructor to return", destroy_future));
    EXPECT_TRUE(finished_before_destroyed);
}

TEST_F(FileWatchManagerTest, CallbackRemovedWhileAnotherRunsIsNotCalledAfterUnsubscribeReturns) {
    FileWatchManager watches(script.factory());
    std::promise<void> a_entered, release_a;
    auto release = release_a.get_future().share();
    watches.subscribe(file, [&](ChangeKind, const std::string&) {
        a_entered.set_value();
        release.wait();
    });
    auto b_alive = std::make_shared<std::atomic<bool>>(true);
    std::atomic<int> b_calls_after_removal{0};
    const auto b = watches.subscribe(file, [&, b_alive](ChangeKind kind, const std::string& path) {
        if (!*b_alive) ++b_calls_after_removal;  // in C++ terms: a call into a destroyed object
        recorder.callback("b")(kind, path);
    });
    watches.subscribe(file, recorder.callback("last"));
    script.push({{ChangeKind::modified, file}});
    // The thread has copied its list and is inside A.
    ASSERT_TRUE(test::wait_until("callback A to be entered", a_entered.get_future()));
    watches.unsubscribe(file, b);
    *b_alive = false;  // B's owner is gone once unsubscribe has returned
    release_a.set_value();
    ASSERT_TRUE(recorder.wait_for_count(1));
    EXPECT_EQ(recorder.calls(), std::vector<std::string>{"last modified " + file});
    EXPECT_EQ(b_calls_after_removal, 0);
}

// The real platform watcher, on real files, as a save from the schematic editor reaches it.
struct FileWatchOnDiskTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path file = dir / "root.kicad_sch";
    std::string key = FileWatchManager::normalize(file);
    Recorder recorder;
    FileWatchOnDiskTest() { test::write_file(file, "(kicad_sch)"); }
    ::testing::AssertionResult wait_for(const std::string& call) {
        return recorder.wait_until("the call " + call, [&](const auto& calls) {
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        });
    }
};

TEST_F(FileWatchOnDiskTest, InPlaceWriteAndAtomicSaveBothReachTheCallback) {
    FileWatchManager watches;
    watches.subscribe(file, recorder.callback("w"));

    test::write_file(file, "(kicad_sch (version 1))");
    ASSERT_TRUE(wait_for("w modified " + key));

    // Written under another name, then renamed over the schematic.
    const auto temp = dir / "root.kicad_sch.tmp123";
    test::write_file(temp, "(kicad_sch (version 2))");
    std::filesystem::rename(temp, file);
    ASSERT_TRUE(wait_for("w added " + key));

    // The watch outlives the replaced file.
    const auto before = recorder.calls().size();
    test::write_file(file, "(kicad_sch (version 3))");
    ASSERT_TRUE(recorder.wait_until("a last call w modified", [&](const auto& calls) {
        return calls.size() > before && calls.back() == "w modified " + key;
    }));
    for (const auto& call : recorder.calls()) EXPECT_NE(call.find(key), std::string::npos) << call;
}

TEST_F(FileWatchOnDiskTest, AfterTheLastUnsubscribeTheThreadIsGoneAndNothingIsCalled) {
    FileWatchManager watches;
    Recorder sentinel;
    FileWatchManager sentinel_watches;
    sentinel_watches.subscribe(file, sentinel.callback("s"));
    const auto id = watches.subscribe(file, recorder.callback("w"));
    ASSERT_EQ(watches.thread_count(), 1u);
    watches.unsubscribe(file, id);
    EXPECT_EQ(watches.thread_count(), 0u);  // unsubscribe waited for it (at most a second)
    EXPECT_FALSE(watches.is_watching(file));

    test::write_file(file, "(kicad_sch (changed))");
    ASSERT_TRUE(sentinel.wait_for_count(1));
    EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace caldrix
