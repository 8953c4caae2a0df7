/*
 * Watches a file's folder with overlapped ReadDirectoryChangesW calls and reports the changes that
 * carry the file's name. One read is outstanding at a time: start_read_ issues it, done_ is
 * signalled when it completes, and run decodes the buffer before issuing the next. run waits on
 * done_ and the stop event together, and also checks that the folder still exists at its path. The
 * stop signal is a manual-reset event paired with an atomic flag, which is set first.
 */
#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/change_batcher.h"
#include "platform/file_watcher.h"
#include "platform/windows_text.h"

namespace caldrix::platform {

namespace {

using win::Handle;

// How often an idle watcher looks whether its folder is still there.
constexpr auto FOLDER_CHECK = std::chrono::milliseconds(1000);

bool same_name(std::wstring_view a, std::wstring_view b) {
    // File names compare without case on Windows.
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

class DirectoryWatcher final : public FileWatcher {
  public:
    explicit DirectoryWatcher(const std::filesystem::path& file)
        : path_(win::narrow(file.native())), name_(file.filename().native()), buffer_(64 * 1024 / sizeof(DWORD)) {
        auto folder = file.parent_path();
        if (folder.empty()) folder = L".";
        folder_path_ = folder;
        // FILE_SHARE_DELETE lets others rename or delete the folder while it is watched.
        // FILE_FLAG_BACKUP_SEMANTICS is what allows CreateFileW to open a folder at all, and
        // FILE_FLAG_OVERLAPPED lets the read be waited on beside the stop event.
        folder_.reset(::CreateFileW(folder.c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
        if (!folder_.valid()) throw win::last_error("Cannot watch the folder " + win::narrow(folder.native()));
        done_.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!done_.valid()) throw win::last_error("CreateEventW");
        // The watch starts with the first read: changes made before run() are kept from here on.
        if (!start_read_()) throw win::last_error("Cannot watch the folder " + win::narrow(folder.native()));
    }
    // Runs before the members are destroyed, so the buffer, the OVERLAPPED and both handles still
    // exist while a pending read is cancelled.
    ~DirectoryWatcher() override { end_read_(); }

    bool run(const StopSignal& stop, const BatchHandler& deliver) override {
        ChangeBatcher batch(path_);
        for (;;) {
            // On the first pass the constructor's read is still pending and is used as it is.
            // After a completed read a new one starts here; changes made in between are kept by
            // the system for the open folder handle.
            if (!pending_ && !start_read_()) {
                // The folder has gone (deleted or moved away).
                batch.deliver_if_due(deliver, true, true);
                return stop.is_raised();
            }
            // Idle, the folder is looked at now and then: a folder deleted or moved away does not end
            // a pending read on every system (Wine's, for one).
            const long long wait_ms = batch.wait_ms();
            const HANDLE handles[2] = {reinterpret_cast<HANDLE>(stop.native_handle()), done_.get()};
            // A negative wait_ms means the batch sets no limit, and the wait then lasts at most
            // 1000 ms so that the folder check below gets its turn.
            const DWORD woke = ::WaitForMultipleObjects(
                2, handles, FALSE, static_cast<DWORD>(wait_ms < 0 ? FOLDER_CHECK.count() : wait_ms));
            if (woke == WAIT_FAILED) throw win::last_error("WaitForMultipleObjects");
            if (stop.is_raised()) return true;
            bool lost = false;
            // Index 1 is done_: the read has completed, so the buffer is the program's again until
            // the next start_read_.
            if (woke == WAIT_OBJECT_0 + 1) {
                pending_ = false;
                DWORD bytes = 0;
                if (!::GetOverlappedResult(folder_.get(), &overlapped_, &bytes, FALSE)) {
                    // ERROR_NOTIFY_ENUM_DIR only says that changes could not be listed, and the
                    // watch goes on; any other failure ends it.
                    lost = ::GetLastError() != ERROR_NOTIFY_ENUM_DIR;
                    if (!lost) batch.add(ChangeKind::modified);  // too many changes: some were dropped
                } else if (bytes == 0) {
                    batch.add(ChangeKind::modified);  // the buffer overflowed: the file may have changed
                } else {
                    read_events_(batch);
                }
            }
            lost = lost || !folder_is_there_();
            // Changes gathered before the folder was lost are offered for delivery before run
            // returns false. The handler may raise stop, which then decides the result.
            if (batch.deliver_if_due(deliver, woke == WAIT_TIMEOUT, lost) && stop.is_raised()) return true;
            if (lost) return false;
        }
    }

  private:
    // Looks at the path, not the open handle, because the handle stays valid when the folder is
    // moved elsewhere. A plain file now standing at the path also counts as gone.
    bool folder_is_there_() const {
        const DWORD attributes = ::GetFileAttributesW(folder_path_.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    // Call only when no read is pending, since it overwrites overlapped_ and hands buffer_ to the
    // system. done_ is manual-reset and must be cleared first, or the next wait would return at
    // once for the previous read. Subfolders are not watched.
    bool start_read_() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = done_.get();
        ::ResetEvent(done_.get());
        constexpr DWORD filter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                 FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_CREATION;
        pending_ = ::ReadDirectoryChangesW(folder_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size() * sizeof(DWORD)),
                                           FALSE, filter, nullptr, &overlapped_, nullptr) != FALSE;
        return pending_;
    }

    // The buffer belongs to the system while a read is pending: it is handed back before it goes.
    void end_read_() {
        if (!pending_) return;
        ::CancelIoEx(folder_.get(), &overlapped_);
        // CancelIoEx only asks for cancellation. Waiting here (TRUE) until the read has really
        // ended keeps the system from writing into freed memory.
        DWORD ignored = 0;
        ::GetOverlappedResult(folder_.get(), &overlapped_, &ignored, TRUE);
        pending_ = false;
    }

    // Walks the chain of records in the buffer. When a temporary file is renamed over the watched
    // one, the old-name record carries the temporary name and is skipped, while the new-name
    // record matches and counts as added.
    void read_events_(ChangeBatcher& batch) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data());
        for (DWORD offset = 0;;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(bytes + offset);
            // FileNameLength is in bytes and the name has no terminating zero: 16 bytes make a
            // view of 8 characters.
            const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
            if (same_name(name, name_)) {
                switch (info->Action) {
                    case FILE_ACTION_ADDED:
                    case FILE_ACTION_RENAMED_NEW_NAME:
                        batch.add(ChangeKind::added);
                        break;
                    case FILE_ACTION_REMOVED:
                    case FILE_ACTION_RENAMED_OLD_NAME:
                        batch.add(ChangeKind::deleted);
                        break;
                    case FILE_ACTION_MODIFIED:
                        batch.add(ChangeKind::modified);
                        break;
                    default:
                        break;
                }
            }
            // NextEntryOffset is relative to the current record, and zero marks the last one.
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }


    std::string path_;
    std::wstring name_;
    std::filesystem::path folder_path_;
    Handle folder_;
    Handle done_;
    // The system uses this structure while a read is pending, so it must stay at the same address
    // until the read ends.
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::vector<DWORD> buffer_;  // DWORD-aligned, as ReadDirectoryChangesW needs
};

}  // namespace

struct StopSignal::Impl {
    Handle event;
    std::atomic<bool> raised{false};
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {
    // Manual reset: once raised it stays signalled and wakes every waiter.
    impl_->event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl_->event.valid()) throw win::last_error("CreateEventW");
}

StopSignal::~StopSignal() = default;

void StopSignal::raise() {
    if (impl_->raised.exchange(true)) return;
    ::SetEvent(impl_->event.get());
}

bool StopSignal::is_raised() const {
    return impl_->raised.load();
}

bool StopSignal::wait(std::optional<std::chrono::milliseconds> timeout) const {
    // A negative timeout becomes 0, a plain test without waiting.
    const DWORD wait_ms = timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
    // raise sets the flag just before the event, so a wait that times out between the two still
    // reports true.
    return ::WaitForSingleObject(impl_->event.get(), wait_ms) == WAIT_OBJECT_0 || is_raised();
}

long long StopSignal::native_handle() const {
    return reinterpret_cast<long long>(impl_->event.get());
}

std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& file) {
    return std::make_unique<DirectoryWatcher>(file);
}

}  // namespace caldrix::platform
