#pragma once
// The platform's file-change watcher: watches one file through its parent folder (so that a save that
// writes a temporary file and renames it over the file is seen, and the watch survives the rename) and
// delivers batches of changes until a stop signal is raised.
// Linux: inotify on the folder, filtered by the file's name, stopped through an eventfd.
// Windows: ReadDirectoryChangesW on the folder (overlapped), stopped through an event.
// macOS: kqueue on the folder and on the file (vnode events), stopped through a pipe.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace caldrix::platform {

enum class ChangeKind { added = 1, modified = 2, deleted = 3 };

// "added", "modified", "deleted".
const char* to_string(ChangeKind kind);

struct FileChange {
    ChangeKind kind;
    std::string path;
    bool operator==(const FileChange&) const = default;
};
using FileChangeBatch = std::vector<FileChange>;
using BatchHandler = std::function<void(const FileChangeBatch&)>;

// An event raised once and tested any time; a raised signal wakes every watcher waiting on it.
class StopSignal {
  public:
    StopSignal();  // throws std::system_error when the platform cannot make one
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void raise();
    bool is_raised() const;
    // Blocks until raised (true) or the timeout has passed (false); no limit when timeout is absent.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    // The platform's waitable handle (Linux: an eventfd that stays readable once raised; macOS: the read
    // end of a pipe that stays readable once raised; Windows: a manual-reset event's HANDLE).
    long long native_handle() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class FileWatcher {
  public:
    virtual ~FileWatcher() = default;
    // Delivers batches of changes of the watched file, each change once per batch in the order seen.
    // Returns true once stop is raised (within milliseconds), false when the watch was lost (the folder
    // was deleted, moved or unmounted); the caller may then arm a new watcher.
    virtual bool run(const StopSignal& stop, const BatchHandler& deliver) = 0;
};

// Arms a watch on file (which need not exist yet) through its parent folder. Throws std::system_error
// when the folder cannot be watched. file should be absolute and normalised; changes carry it as path.
std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& file);

}  // namespace caldrix::platform
