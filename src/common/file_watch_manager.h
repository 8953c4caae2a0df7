#pragma once
// FileWatchManager: calls subscribers when a file changes on disk, one watching thread per file.
//
// Paths are made absolute and normalised in their text (no link following), so two spellings of one
// file share one watch. Callbacks run on the file's watching thread, never on the GUI thread.
//
// Callback identity: subscribe returns a SubscriptionId, the handle that unsubscribe removes. Each
// subscribe is one entry: subscribing one callback twice calls it twice per change, and one
// unsubscribe removes one entry. An unknown handle or path is ignored.
//
// Lifetime: the bookkeeping lives in a shared state that every watching thread co-owns, so a thread
// that is let go after the one-second stop wait never touches a destroyed manager. Once unsubscribe,
// stop_all or the destructor has returned, no further call of the removed callbacks starts. The
// destructor also waits for every watching thread to end, so a callback that is still running when
// the owner goes away finishes first; callbacks must therefore not block (they post or submit).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/file_watcher.h"

namespace caldrix {

using ChangeKind = platform::ChangeKind;
using SubscriptionId = std::uint64_t;  // 0 is never issued

class FileWatchManager {
  public:
    using Callback = std::function<void(ChangeKind kind, const std::string& path)>;
    // Makes the platform watcher for an absolute, normalised path (tests pass scripted ones).
    using WatcherFactory =
        std::function<std::unique_ptr<platform::FileWatcher>(const std::filesystem::path&)>;

    FileWatchManager();
    explicit FileWatchManager(WatcherFactory factory);
    ~FileWatchManager();
    FileWatchManager(const FileWatchManager&) = delete;
    FileWatchManager& operator=(const FileWatchManager&) = delete;

    // Adds callback for path and starts watching path if it is not watched yet.
    SubscriptionId subscribe(const std::filesystem::path& path, Callback callback);
    // Removes that subscription; stops watching path when its last one is gone (waits at most 1 s
    // for the thread to end).
    void unsubscribe(const std::filesystem::path& path, SubscriptionId id);
    // Stops watching every path.
    void stop_all();

    bool is_watching(const std::filesystem::path& path) const;
    // Watching threads of this manager that have not ended yet (including ones let go).
    std::size_t thread_count() const;

    // The key of path: absolute, normalised, without a trailing separator.
    static std::string normalize(const std::filesystem::path& path);

  private:
    struct State;

    std::shared_ptr<State> state_;
};

}  // namespace caldrix
