/*
 * Submits small lambdas to the one shared TaskManager and checks what can be read back by id:
 * status, result, error and the log. The fixture prefixes ids with the running test's name and
 * attaches one log sink that the suite shares. Where a task must stay unfinished, it waits at a
 * Gate while the test checks the in-progress state; the test then opens the gate and waits for the
 * end before it reads the final record. The lambdas mostly capture locals by reference, so a test
 * has to outlast its tasks.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "common/logger.h"
#include "common/task_manager.h"
#include "support/wait.h"

namespace caldrix {
namespace {

using namespace std::chrono_literals;

// A door that tasks wait behind until the test opens it.
struct Gate {
    std::promise<void> promise;
    // Declared after promise because members are initialised in declaration order and this one is
    // made from it; swapped, get_future() would run on a promise not yet constructed.
    std::shared_future<void> future = promise.get_future().share();
    // Call at most once per gate: a second set_value() throws std::future_error. A pass() that
    // comes later returns at once.
    void open() { promise.set_value(); }
    void pass() const { future.wait(); }
};

struct TaskManagerTest : ::testing::Test {
    // Holds up to 1000 messages for the whole suite and drops the oldest first, so logged() may
    // also see lines of earlier tests. The task id inside a message tells them apart.
    static inline std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
    static void SetUpTestSuite() {
        // Attached before this process starts any task, so no line is being written meanwhile.
        sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
        LoggerFactory::get_logger("taskManager")->sinks().push_back(sink);
    }
    TaskManager& tasks = TaskManager::get_manager();
    // Ids unique per test, so tests never see each other's records in the shared registry.
    std::string id(const std::string& name) const {
        // In the test about released captures, id("holder") gives
        // "TaskReleasesWhatItHoldsBeforeItCountsAsEnded/holder".
        return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }
    // True when a "taskManager" line "<level>: <message>" was logged.
    static bool logged(const std::string& line) {
        for (const auto& msg : sink->last_raw()) {
            // Compares the whole line, not a part of it. The payload is copied with its size
            // because it need not end in a null, and spdlog's name for the warn level is
            // "warning".
            if (std::string(spdlog::level::to_string_view(msg.level).data()) + ": " +
                    std::string(msg.payload.data(), msg.payload.size()) ==
                line)
                return true;
        }
        return false;
    }
};

TEST_F(TaskManagerTest, BusyIdIsRefusedAndStartsNothingThenReusedOnceFinished) {
    const auto task_id = id("schematic_worker");
    Gate gate;
    test::Latch started(1);
    std::atomic<int> runs{0};
    const auto first = tasks.submit(
        [&] {
            ++runs;
            started.count_down();
            gate.pass();
            return std::any(std::string("first"));
        },
        task_id);
    ASSERT_EQ(first, task_id);
    // Refused whether the first one is still pending or already running.
    EXPECT_EQ(tasks.submit([&] { return std::any(++runs); }, task_id), std::nullopt);
    // Until the latch falls the task may still be pending, so the RUNNING checks and the second
    // refusal below have to come after it.
    ASSERT_TRUE(started.wait("the first task to start"));
    EXPECT_TRUE(tasks.is_running(task_id));
    EXPECT_EQ(tasks.status(task_id), TaskStatus::RUNNING);
    EXPECT_EQ(tasks.submit([&] { return std::any(++runs); }, task_id), std::nullopt);
    EXPECT_FALSE(tasks.wait(task_id, 20ms));  // cannot end: the gate is shut
    EXPECT_TRUE(logged("warning: Task with id '" + task_id + "' is already in progress!"));

    gate.open();
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    // A refused lambda that ran anyway would have raised this to 2 or 3.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(tasks.status(task_id), TaskStatus::FINISHED);
    EXPECT_FALSE(tasks.is_running(task_id));
    EXPECT_EQ(std::any_cast<std::string>(tasks.result(task_id)), "first");

    // A finished id takes a new task with a fresh record: the old result is gone at once.
    Gate second_gate;
    ASSERT_EQ(tasks.submit(
                  [&] {
                      second_gate.pass();
                      throw std::runtime_error("second failed");
                      // Not reached, but it makes the lambda's deduced return type std::any; with
                      // the throw alone it would be void.
                      return std::any();
                  },
                  task_id),
              task_id);
    EXPECT_FALSE(tasks.result(task_id).has_value());
    // Either state is right here, as a worker may or may not have picked the task up. Reading once
    // keeps the printed value the one that was compared.
    const auto status = tasks.status(task_id);
    EXPECT_TRUE(status == TaskStatus::PENDING || status == TaskStatus::RUNNING) << status.value_or("null");
    second_gate.open();
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    EXPECT_EQ(tasks.status(task_id), TaskStatus::ERROR);
    // ... and a failed one too, which also drops the old error.
    ASSERT_EQ(tasks.submit([] { return std::any(7); }, task_id), task_id);
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    EXPECT_EQ(tasks.error(task_id), nullptr);
    EXPECT_EQ(std::any_cast<int>(tasks.result(task_id)), 7);
}

TEST_F(TaskManagerTest, SimultaneousSubmitsUnderOneIdStartExactlyOneTask) {
    const auto task_id = id("start_bom_process");
    constexpr int submitters = 8;
    Gate gate;
    test::Latch ready(submitters);
    std::atomic<int> runs{0}, accepted{0};
    {
        // Leaving this block joins the threads, so each submit has returned before the gate opens.
        // Until then the accepted task can't finish, which keeps a slow submitter from finding the
        // id free again and being accepted too.
        std::vector<std::jthread> threads;
        for (int i = 0; i < submitters; ++i) {
            threads.emplace_back([&] {
                // Lines the threads up so that their submits overlap; without it the first could
                // be accepted long before the last thread exists.
                EXPECT_TRUE(ready.arrive_and_wait("every submitter to be ready"));
                auto got = tasks.submit(
                    [&] {
                        ++runs;
                        gate.pass();
                        return std::any();
                    },
                    task_id);
                if (got) ++accepted;
            });
        }
    }
    gate.open();
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(runs, 1);
}

TEST_F(TaskManagerTest, CallbackRunsOnceOnTheWorkerAfterTheFinalStatus) {
    struct Case {
        std::string name;
        bool fails;
        std::string status;
    };
    for (const auto& c :
         {Case{"succeeds", false, TaskStatus::FINISHED}, Case{"fails", true, TaskStatus::ERROR}}) {
        SCOPED_TRACE(c.name);
        const auto task_id = id(c.name);
        std::mutex m;
        std::vector<std::string> seen;  // guarded by m: "<id> <status at callback>"
        std::thread::id worker, callback_thread;
        // Starts as true so that the EXPECT_FALSE below also fails when the callback never ran.
        bool own_wait = true;
        const auto submitted = tasks.submit(
            [&]() -> std::any {
                // worker and callback_thread carry no lock: the test reads them only after its own
                // wait() has returned, by which time the callback must be done.
                worker = std::this_thread::get_id();
                if (c.fails) throw std::runtime_error("kicad-cli vanished");
                return std::any(42);
            },
            task_id,
            [&](const std::string& called_id) {
                callback_thread = std::this_thread::get_id();
                own_wait = tasks.wait(called_id);  // a callback waiting for its own thread must not hang
                std::lock_guard guard(m);
                seen.push_back(called_id + " " + tasks.status(called_id).value_or("null"));
            });
        ASSERT_EQ(submitted, task_id);
        ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
        std::lock_guard guard(m);
        // Exactly one element is expected, so a callback that ran twice fails here as well.
        EXPECT_EQ(seen, std::vector<std::string>{task_id + " " + c.status});
        EXPECT_EQ(callback_thread, worker);
        EXPECT_NE(callback_thread, std::this_thread::get_id());
        EXPECT_FALSE(own_wait);
        EXPECT_EQ(tasks.status(task_id), c.status);
        if (c.fails) {
            EXPECT_FALSE(tasks.result(task_id).has_value());
            ASSERT_NE(tasks.error(task_id), nullptr);
            try {
                std::rethrow_exception(tasks.error(task_id));
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "kicad-cli vanished");
            }
            EXPECT_TRUE(
                logged("error: Task with id '" + task_id + "' failed to be executed: kicad-cli vanished"));
        } else {
            EXPECT_EQ(std::any_cast<int>(tasks.result(task_id)), 42);
            EXPECT_EQ(tasks.error(task_id), nullptr);
        }
    }
}

TEST_F(TaskManagerTest, FailingCallbackEndsOnlyItsOwnWork) {
    const auto task_id = id("locate_schematic_bom");
    ASSERT_TRUE(tasks.submit([] { return std::any(1); }, task_id,
                             [](const std::string&) { throw std::logic_error("callback broke"); }));
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    EXPECT_EQ(tasks.status(task_id), TaskStatus::FINISHED);
    ASSERT_TRUE(tasks.submit([] { return std::any(2); }, task_id));
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    EXPECT_EQ(std::any_cast<int>(tasks.result(task_id)), 2);
}

TEST_F(TaskManagerTest, TaskReleasesWhatItHoldsBeforeItCountsAsEnded) {
    const auto task_id = id("holder");
    auto alive = std::make_shared<std::atomic<bool>>(true);  // a window's liveness token
    ASSERT_TRUE(tasks.submit([alive] { return std::any(alive->load()); }, task_id,
                             [alive](const std::string&) { alive->store(alive->load()); }));
    ASSERT_TRUE(tasks.wait(task_id, test::WAIT_LIMIT)) << "the task did not end";
    // Only the local pointer is left. The work and the callback each captured a copy, so a count
    // above 1 means a closure outlived wait(); the result holds a plain bool and no copy.
    EXPECT_EQ(alive.use_count(), 1);
}

TEST_F(TaskManagerTest, UnknownIdHasNoRecordAndWaitReturnsAtOnce) {
    const auto task_id = id("never submitted");
    EXPECT_EQ(tasks.status(task_id), std::nullopt);
    EXPECT_FALSE(tasks.result(task_id).has_value());
    EXPECT_EQ(tasks.error(task_id), nullptr);
    EXPECT_FALSE(tasks.is_running(task_id));
    // No time limit is passed, so a wait for something that will never end would hang the test
    // here.
    EXPECT_TRUE(tasks.wait(task_id));
}

TEST_F(TaskManagerTest, MissingOrEmptyIdGetsAFreshUuid4) {
    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant.
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> ids;
    for (const auto& given :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>()}) {
        const auto task_id = tasks.submit([] { return std::any(); }, given);
        ASSERT_TRUE(task_id);
        EXPECT_TRUE(std::regex_match(*task_id, uuid4)) << *task_id;
        ids.insert(*task_id);
        ASSERT_TRUE(tasks.wait(*task_id, test::WAIT_LIMIT)) << "the task did not end";
        EXPECT_EQ(tasks.status(*task_id), TaskStatus::FINISHED);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(TaskStatus::values(), (std::vector<std::string>{"pending", "running", "finished", "error"}));
}

}  // namespace
}  // namespace caldrix
