#pragma once
// TaskManager: the process-wide registry of named background tasks.
//
// A task runs on a thread of its own; the registry keeps its status, result and error under its id.
// While a task is pending or running, its id is busy and a second submit under it is refused.
//
// Lifetime rules (why a task can never outlive what it uses):
// - Worker threads are detached: they never keep the process from exiting and nothing joins them
//   at exit. The manager itself is created once and never destroyed, so a worker that is still
//   running while the process ends never touches a destroyed registry.
// - A task owns what it uses: its target and callback hold their state by value or by shared_ptr,
//   never a raw pointer or reference to a window or another object with a shorter life.
// - A task that outlives its window is made harmless with the window's liveness token
//   (std::shared_ptr<std::atomic<bool>>, set false in the window's destructor on the GUI thread):
//   the task never touches the window itself; it posts its updates to the GUI thread with closures
//   that capture the token and do nothing once it is false. The check runs on the GUI thread, the
//   thread that destroys the window, so check and use cannot race.
#include <any>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace caldrix {

struct TaskStatus {
    static constexpr const char* PENDING = "pending";    // registered, not yet running
    static constexpr const char* RUNNING = "running";    // the target is executing
    static constexpr const char* FINISHED = "finished";  // the target returned; result stored
    static constexpr const char* ERROR = "error";        // the target threw; error stored
    static std::vector<std::string> values();
};

class TaskManager {
  public:
    using Target = std::function<std::any()>;  // a task's result; std::any() for none
    using Callback = std::function<void(const std::string& task_id)>;

    // The one manager, created on first use and kept until the process ends.
    static TaskManager& get_manager();

    // Starts target on a new thread and returns the task id (a new random UUID v4 when none or an
    // empty one is given). Returns std::nullopt, with a warning logged, when a task under that id is
    // pending or running; that task is left untouched and nothing is started. A finished or failed
    // record under the id is replaced. The callback runs on the worker thread once the record shows
    // the final status, after success and after failure alike.
    std::optional<std::string> submit(Target target, std::optional<std::string> task_id = std::nullopt,
                                      Callback callback = nullptr);
    // TaskStatus text, or std::nullopt for an unknown id.
    std::optional<std::string> status(const std::string& task_id) const;
    // What the target returned once finished; empty otherwise.
    std::any result(const std::string& task_id) const;
    // What the target threw once failed; null otherwise.
    std::exception_ptr error(const std::string& task_id) const;
    // True only while the target is executing (a pending task is not running).
    bool is_running(const std::string& task_id) const;
    // Returns true when the task's thread has ended (or the id is unknown), false on time-out.
    // No limit when timeout is absent. The registry's lock is not held while waiting.
    bool wait(const std::string& task_id,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;

    TaskManager(const TaskManager&) = delete;
    TaskManager& operator=(const TaskManager&) = delete;

  private:
    struct Record;
    TaskManager() = default;
    ~TaskManager() = default;
    std::shared_ptr<Record> find_(const std::string& task_id) const;  // under lock_
    void fail_(Record& record, const std::string& task_id, std::exception_ptr error);
    void run_(std::shared_ptr<Record> record, std::string task_id, Target target, Callback callback,
              std::promise<void> ended);

    mutable std::mutex lock_;
    // Guarded by lock_: the map and every field of every record except Record::ended.
    std::map<std::string, std::shared_ptr<Record>> tasks_;
};

// Makes a worker's "ended" promise ready when the worker's body returns, however it returns. (Not
// set_value_at_thread_exit: that frees the shared state in uninstrumented library code, which race
// detectors cannot follow.)
struct ReadyOnReturn {
    std::promise<void>& promise;
    ~ReadyOnReturn() { promise.set_value(); }
};

// A random version-4 UUID in its 36-character text form (cryptographically secure source).
std::string new_uuid4();

}  // namespace caldrix
