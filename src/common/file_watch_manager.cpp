#include "common/file_watch_manager.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/task_manager.h"
#include "platform/environment.h"

namespace caldrix {

namespace {

// Never destroyed: watching threads may still log while the process ends.
const Logger& watch_log() {
    static const Logger* log = new Logger(LoggerFactory::get_logger("fileWatchManager"));
    return *log;
}

constexpr auto STOP_WAIT = std::chrono::seconds(1);

}  // namespace

struct FileWatchManager::State {
    struct Subscription {
        SubscriptionId id;
        Callback callback;
    };
    struct Watch {
        std::thread::id thread;
        std::shared_future<void> ended;  // ready once the thread has exited
    };

    explicit State(WatcherFactory f) : factory(std::move(f)) {}

    // The body of a path's watching thread.
    static void watch_path(std::shared_ptr<State> state, std::string key,
                           std::shared_ptr<platform::StopSignal> stop,
                           std::unique_ptr<platform::FileWatcher> watcher, std::exception_ptr arm_error,
                           std::promise<void> ended);
    void deliver(const std::string& key, const platform::StopSignal& stop,
                 const platform::FileChangeBatch& batch);

    const WatcherFactory factory;
    mutable std::mutex lock;
    // Guarded by lock: the three maps, next_id and live_threads.
    std::map<std::string, std::vector<Subscription>> subscribers;
    std::map<std::string, Watch> watching;
    std::map<std::string, std::shared_ptr<platform::StopSignal>> stop_events;
    // Guarded by lock too: the subscription each path's thread is calling right now.
    std::map<std::string, SubscriptionId> in_call;
    SubscriptionId next_id = 1;
    std::size_t live_threads = 0;
    std::condition_variable thread_ended;  // notified when live_threads drops
    std::condition_variable call_ended;    // notified when an entry of in_call goes

    // Under lock: raises the path's stop signal and forgets the path. Returns the thread's end to
    // wait for, if it has one and it is not the calling thread.
    std::optional<std::shared_future<void>> stop_locked(const std::string& key) {
        if (auto it = stop_events.find(key); it != stop_events.end()) {
            it->second->raise();
            stop_events.erase(it);
        }
        std::optional<std::shared_future<void>> ended;
        if (auto it = watching.find(key); it != watching.end()) {
            if (it->second.thread != std::this_thread::get_id()) ended = it->second.ended;
            watching.erase(it);
        }
        subscribers.erase(key);
        return ended;
    }
};

namespace {
thread_local const void* t_watching_for = nullptr;  // the State whose watching thread this is
}  // namespace

FileWatchManager::FileWatchManager() : FileWatchManager(platform::make_file_watcher) {}

FileWatchManager::FileWatchManager(WatcherFactory factory)
    : state_(std::make_shared<State>(std::move(factory))) {
    watch_log();
}

FileWatchManager::~FileWatchManager() {
    stop_all();
    // A callback still running when the owner goes away finishes first.
    std::unique_lock guard(state_->lock);
    const std::size_t own = t_watching_for == state_.get() ? 1 : 0;
    state_->thread_ended.wait(guard, [&] { return state_->live_threads <= own; });
}

std::string FileWatchManager::normalize(const std::filesystem::path& path) {
    std::string text = platform::path_to_utf8(std::filesystem::absolute(path).lexically_normal());
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

SubscriptionId FileWatchManager::subscribe(const std::filesystem::path& path, Callback callback) {
    const std::string key = normalize(path);
    std::lock_guard guard(state_->lock);
    const SubscriptionId id = state_->next_id++;
    auto& list = state_->subscribers[key];
    list.push_back({id, std::move(callback)});
    if (state_->watching.count(key)) return id;
    try {
        auto stop = std::make_shared<platform::StopSignal>();
        std::unique_ptr<platform::FileWatcher> watcher;
        std::exception_ptr arm_error;
        try {
            // Armed now, so no change after subscribe returns is missed.
            watcher = state_->factory(platform::path_from_utf8(key));
        } catch (...) {
            arm_error = std::current_exception();  // reported by the thread, like any later failure
        }
        std::promise<void> ended;
        auto ended_future = ended.get_future().share();
        std::thread thread(State::watch_path, state_, key, stop, std::move(watcher), arm_error,
                           std::move(ended));
        state_->watching[key] = {thread.get_id(), ended_future};
        state_->stop_events[key] = stop;
        ++state_->live_threads;
        thread.detach();
    } catch (...) {
        list.pop_back();
        if (list.empty()) state_->subscribers.erase(key);
        throw;
    }
    return id;
}

void FileWatchManager::unsubscribe(const std::filesystem::path& path, SubscriptionId id) {
    const std::string key = normalize(path);
    std::optional<std::shared_future<void>> ended;
    {
        std::unique_lock guard(state_->lock);
        auto it = state_->subscribers.find(key);
        if (it == state_->subscribers.end()) return;
        auto& list = it->second;
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
        if (found == list.end()) return;
        list.erase(found);
        if (!list.empty()) {
            // A call of this subscription already under way ends before this returns (unless this is
            // that call unsubscribing itself); no later one starts, as delivery looks the id up anew.
            auto watch = state_->watching.find(key);
            if (watch != state_->watching.end() && watch->second.thread != std::this_thread::get_id())
                state_->call_ended.wait(guard, [&] {
                    auto calling = state_->in_call.find(key);
                    return calling == state_->in_call.end() || calling->second != id;
                });
            return;
        }
        ended = state_->stop_locked(key);
    }
    // Waited outside the lock: a thread delivering a change needs the lock to see that it was stopped.
    if (ended) ended->wait_for(STOP_WAIT);
}

void FileWatchManager::stop_all() {
    std::vector<std::shared_future<void>> ended;
    {
        std::lock_guard guard(state_->lock);
        std::vector<std::string> keys;
        for (const auto& [key, watch] : state_->watching) keys.push_back(key);
        for (const auto& key : keys) {
            if (auto end = state_->stop_locked(key)) ended.push_back(std::move(*end));
        }
    }
    // All were signalled together, so the threads end together; each still gets its full second.
    for (auto& end : ended) end.wait_for(STOP_WAIT);
}

bool FileWatchManager::is_watching(const std::filesystem::path& path) const {
    const std::string key = normalize(path);
    std::lock_guard guard(state_->lock);
    return state_->watching.count(key) > 0;
}

std::size_t FileWatchManager::thread_count() const {
    std::lock_guard guard(state_->lock);
    return state_->live_threads;
}

void FileWatchManager::State::deliver(const std::string& key, const platform::StopSignal& stop,
                                      const platform::FileChangeBatch& batch) {
    for (const auto& change : batch) {
        std::vector<SubscriptionId> ids;
        {
            std::lock_guard guard(lock);
            if (stop.is_raised()) return;
            if (auto it = subscribers.find(key); it != subscribers.end())
                for (const auto& subscription : it->second) ids.push_back(subscription.id);
        }
        for (const SubscriptionId id : ids) {
            Callback callback;
            {
                // Checked under the lock that stopping and unsubscribing take, right before each call,
                // so nothing is called once its removal returned.
                std::lock_guard guard(lock);
                if (stop.is_raised()) return;
                auto it = subscribers.find(key);
                if (it == subscribers.end()) return;
                auto found = std::find_if(it->second.begin(), it->second.end(),
                                          [&](const auto& s) { return s.id == id; });
                if (found == it->second.end()) continue;
                callback = found->callback;
                in_call[key] = id;
            }
            try {
                callback(change.kind, change.path);
            } catch (const std::exception& e) {
                CLOG_WARNING(watch_log(), "Callback error: {}", e.what());
            } catch (...) {
                CLOG_WARNING(watch_log(), "Callback error: {}", "unknown error");
            }
            {
                std::lock_guard guard(lock);
                in_call.erase(key);
            }
            call_ended.notify_all();
        }
    }
}

void FileWatchManager::State::watch_path(std::shared_ptr<State> state, std::string key,
                                         std::shared_ptr<platform::StopSignal> stop,
                                         std::unique_ptr<platform::FileWatcher> watcher,
                                         std::exception_ptr arm_error, std::promise<void> ended) {
    const ReadyOnReturn ended_guard{ended};  // after the count below is lowered
    t_watching_for = state.get();
    set_thread_name("FileWatch-" + platform::path_to_utf8(platform::path_from_utf8(key).filename()));
    try {
        if (arm_error) std::rethrow_exception(arm_error);
        const platform::BatchHandler handler = [&](const platform::FileChangeBatch& batch) {
            state->deliver(key, *stop, batch);
        };
        while (!stop->is_raised()) {
            // The folder's watch was lost: arm again.
            if (!watcher) watcher = state->factory(platform::path_from_utf8(key));
            const bool stopped = watcher->run(*stop, handler);
            watcher.reset();
            if (stopped) break;
        }
    } catch (const std::exception& e) {
        // Ends this path's watching only; the path stays recorded until it is stopped.
        std::cerr << "File watching of " << key << " failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "File watching of " << key << " failed" << std::endl;
    }
    std::lock_guard guard(state->lock);
    --state->live_threads;
    state->thread_ended.notify_all();
}

}  // namespace caldrix
