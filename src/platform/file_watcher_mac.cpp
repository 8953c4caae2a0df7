// kqueue: a vnode watch on the folder (entries added, removed or renamed) and one on the file while it
// exists (written, grown, deleted, renamed), stopped through a pipe that stays readable once raised.
#include <fcntl.h>
#include <sys/event.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/file_watcher.h"
#include "platform/poll_watch.h"

#ifndef O_EVTONLY
#define O_EVTONLY O_RDONLY  // a watch that does not keep the volume busy, where the system has one
#endif

namespace caldrix::platform {

namespace {

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

class KqueueWatcher final : public FileWatcher {
  public:
    explicit KqueueWatcher(const std::filesystem::path& file) : file_(file), path_(file.string()) {
        auto folder = file.parent_path();
        if (folder.empty()) folder = ".";
        queue_ = ::kqueue();
        if (queue_ < 0) throw errno_error("kqueue");
        folder_fd_ = ::open(folder.c_str(), O_EVTONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder_fd_ < 0) {
            const auto error = errno_error("Cannot watch the folder " + folder.string());
            ::close(queue_);
            throw error;
        }
        watch_(folder_fd_, NOTE_WRITE | NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE);
        exists_ = rewatch_file_();
    }
    ~KqueueWatcher() override {
        if (file_fd_ >= 0) ::close(file_fd_);
        ::close(folder_fd_);
        ::close(queue_);
    }

    bool run(const StopSignal& stop, const BatchHandler& deliver) override {
        ChangeBatcher batch(path_);
        return poll_watch(stop, queue_, batch, [this](ChangeBatcher& into) { return read_events_(into); }, deliver);
    }

  private:
    void watch_(int fd, unsigned flags) const {
        struct kevent change;
        EV_SET(&change, fd, EVFILT_VNODE, EV_ADD | EV_CLEAR, flags, 0, nullptr);
        if (::kevent(queue_, &change, 1, nullptr, 0, nullptr) < 0) throw errno_error("kevent");
    }

    // Watches the file as it is now (a save that renames a new file over it makes a new one).
    bool rewatch_file_() {
        if (file_fd_ >= 0) ::close(file_fd_);
        file_fd_ = ::open(file_.c_str(), O_EVTONLY | O_CLOEXEC);
        if (file_fd_ < 0) return false;
        watch_(file_fd_, NOTE_WRITE | NOTE_EXTEND | NOTE_ATTRIB | NOTE_DELETE | NOTE_RENAME);
        struct stat info {};
        inode_ = ::fstat(file_fd_, &info) == 0 ? info.st_ino : 0;
        return true;
    }

    bool read_events_(ChangeBatcher& batch) {
        struct kevent events[16];
        const timespec none{0, 0};
        bool lost = false;
        for (;;) {
            const int n = ::kevent(queue_, nullptr, 0, events, 16, &none);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw errno_error("kevent");
            }
            if (n == 0) return lost;
            for (int i = 0; i < n; ++i) {
                const auto fd = static_cast<int>(events[i].ident);
                const auto flags = events[i].fflags;
                if (fd == folder_fd_) {
                    if (flags & (NOTE_DELETE | NOTE_RENAME | NOTE_REVOKE)) lost = true;
                    // The folder's entries changed: the file may have come, gone or been replaced.
                    struct stat info {};
                    const bool exists = ::stat(file_.c_str(), &info) == 0;
                    const bool replaced = exists && exists_ && (info.st_ino != inode_);
                    if (exists != exists_ || replaced) {
                        if (exists_ && !exists) batch.add(ChangeKind::deleted);
                        if (exists) batch.add(ChangeKind::added);
                        exists_ = rewatch_file_();
                    }
                } else if (fd == file_fd_) {
                    if (flags & (NOTE_DELETE | NOTE_RENAME)) {
                        // Handled through the folder's event, which says whether a new file took its place.
                        continue;
                    }
                    batch.add(ChangeKind::modified);
                }
            }
        }
    }


    std::filesystem::path file_;
    std::string path_;
    int queue_ = -1;
    int folder_fd_ = -1;
    int file_fd_ = -1;
    bool exists_ = false;
    ino_t inode_ = 0;
};

}  // namespace

struct StopSignal::Impl {
    int fds[2] = {-1, -1};
    std::atomic<bool> raised{false};
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {
    if (::pipe(impl_->fds) != 0) throw errno_error("pipe");
    for (const int fd : impl_->fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

StopSignal::~StopSignal() {
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
}

void StopSignal::raise() {
    if (impl_->raised.exchange(true)) return;
    // Never read back, so the pipe stays readable and wakes every poll from now on.
    const char byte = 1;
    while (::write(impl_->fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool StopSignal::is_raised() const {
    return impl_->raised.load();
}

long long StopSignal::native_handle() const {
    return impl_->fds[0];
}

std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& file) {
    return std::make_unique<KqueueWatcher>(file);
}

}  // namespace caldrix::platform
