#include "common/task_manager.h"

#include <array>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "platform/crypto.h"

namespace caldrix {

namespace {

// Never destroyed: detached workers may still log while the process ends.
const Logger& task_log() {
    static const Logger* log = new Logger(LoggerFactory::get_logger("taskManager"));
    return *log;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::string new_uuid4() {
    std::array<unsigned char, 16> bytes{};
    platform::secure_random_bytes(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

std::vector<std::string> TaskStatus::values() {
    return {PENDING, RUNNING, FINISHED, ERROR};
}

struct TaskManager::Record {
    std::string status = TaskStatus::PENDING;
    std::any result;
    std::exception_ptr error;
    std::thread::id worker;  // set by the worker when it starts
    // Ready once the worker thread has exited; set before the record is published, never changed.
    std::shared_future<void> ended;
};

TaskManager& TaskManager::get_manager() {
    // Never destroyed, so a worker still running at exit never meets a destroyed registry.
    static TaskManager* manager = [] {
        task_log();
        return new TaskManager();
    }();
    return *manager;
}

std::optional<std::string> TaskManager::submit(Target target, std::optional<std::string> task_id,
                                               Callback callback) {
    std::string id = task_id && !task_id->empty() ? std::move(*task_id) : new_uuid4();
    auto record = std::make_shared<Record>();
    std::promise<void> ended;
    record->ended = ended.get_future().share();
    {
        std::lock_guard guard(lock_);
        auto it = tasks_.find(id);
        if (it != tasks_.end() &&
            (it->second->status == TaskStatus::PENDING || it->second->status == TaskStatus::RUNNING)) {
            record.reset();
        } else {
            tasks_[id] = record;
        }
    }
    if (!record) {
        CLOG_WARNING(task_log(), "Task with id '{}' is already in progress!", id);
        return std::nullopt;
    }
    try {
        std::thread(&TaskManager::run_, this, record, id, std::move(target), std::move(callback),
                    std::move(ended))
            .detach();
    } catch (...) {
        // No thread: the task failed before it began; its broken promise counts as ended.
        fail_(*record, id, std::current_exception());
        throw;
    }
    return id;
}

void TaskManager::run_(std::shared_ptr<Record> record, std::string task_id, Target target, Callback callback,
                       std::promise<void> ended) {
    const ReadyOnReturn ended_guard{ended};  // last thing the worker does, after the callback
    set_thread_name("Task-" + task_id);
    {
        std::lock_guard guard(lock_);
        record->status = TaskStatus::RUNNING;
        record->worker = std::this_thread::get_id();
    }
    try {
        std::any result = target();
        std::lock_guard guard(lock_);
        record->status = TaskStatus::FINISHED;
        record->result = std::move(result);
    } catch (...) {
        fail_(*record, task_id, std::current_exception());
    }
    target = nullptr;  // what the task holds is released before anyone waiting sees it ended
    if (callback) {
        try {
            callback(task_id);
        } catch (...) {
            // An escaping exception would end the whole process; it ends only this worker's work.
            CLOG_ERROR(task_log(), "Callback of task '{}' failed: {}", task_id,
                       describe(std::current_exception()));
        }
        callback = nullptr;
    }
}

void TaskManager::fail_(Record& record, const std::string& task_id, std::exception_ptr error) {
    {
        std::lock_guard guard(lock_);
        record.status = TaskStatus::ERROR;
        record.error = error;
    }
    CLOG_ERROR(task_log(), "Task with id '{}' failed to be executed: {}", task_id, describe(error));
}

std::shared_ptr<TaskManager::Record> TaskManager::find_(const std::string& task_id) const {
    auto it = tasks_.find(task_id);
    return it == tasks_.end() ? nullptr : it->second;
}

std::optional<std::string> TaskManager::status(const std::string& task_id) const {
    std::lock_guard guard(lock_);
    auto record = find_(task_id);
    if (!record) return std::nullopt;
    return record->status;
}

std::any TaskManager::result(const std::string& task_id) const {
    std::lock_guard guard(lock_);
    auto record = find_(task_id);
    return record ? record->result : std::any();
}

std::exception_ptr TaskManager::error(const std::string& task_id) const {
    std::lock_guard guard(lock_);
    auto record = find_(task_id);
    return record ? record->error : nullptr;
}

bool TaskManager::is_running(const std::string& task_id) const {
    std::lock_guard guard(lock_);
    auto record = find_(task_id);
    return record && record->status == TaskStatus::RUNNING;
}

bool TaskManager::wait(const std::string& task_id, std::optional<std::chrono::milliseconds> timeout) const {
    std::shared_future<void> ended;
    {
        std::lock_guard guard(lock_);
        auto record = find_(task_id);
        if (!record) return true;
        // A task's own callback cannot wait for its thread to end.
        if (record->worker == std::this_thread::get_id()) return false;
        ended = record->ended;
    }
    if (!timeout) {
        ended.wait();
        return true;
    }
    return ended.wait_for(*timeout) == std::future_status::ready;
}

}  // namespace caldrix
