/*
 * Watches a file's folder with inotify and turns the events that carry the file's name into added,
 * modified and deleted changes. The constructor arms the watch, so the kernel queues events even
 * before run is called. run hands the inotify descriptor and read_events_ to poll_watch, which
 * waits on it together with the stop signal's eventfd. The stop signal pairs that eventfd, which
 * wakes waiters, with an atomic flag that they test.
 */
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/file_watcher.h"
#include "platform/poll_watch.h"

namespace caldrix::platform {

namespace {

std::system_error errno_error(const std::string& what) {
    return std::system_error(errno, std::system_category(), what);
}

class InotifyWatcher final : public FileWatcher {
  public:
    explicit InotifyWatcher(const std::filesystem::path& file)
        : path_(file.string()), name_(file.filename().string()) {
        auto folder = file.parent_path();
        if (folder.empty()) folder = ".";
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) throw errno_error("inotify_init1");
        constexpr std::uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                       IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
            // The exception is built before close, which could overwrite errno.
            const auto error = errno_error("Cannot watch the folder " + folder.string());
            ::close(fd_);
            throw error;
        }
    }
    ~InotifyWatcher() override { ::close(fd_); }

    bool run(const StopSignal& stop, const BatchHandler& deliver) override {
        ChangeBatcher batch(path_);
        return poll_watch(stop, fd_, batch, [this](ChangeBatcher& into) { return read_events_(into); }, deliver);
    }

  private:
    // Reads every queued event and adds the watched file's changes to batch. True when the folder's
    // watch has gone.
    bool read_events_(ChangeBatcher& batch) {
        alignas(inotify_event) char buffer[16384];
        bool lost = false;
        // The descriptor is non-blocking, so reading goes on until EAGAIN says the queue is empty;
        // only then is the result returned.
        for (;;) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return lost;
                throw errno_error("read inotify");
            }
            for (ssize_t offset = 0; offset < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Records vary in size: len counts the name with its padding, so the next header
                // starts right after it. The offset moves on before any continue below can skip
                // the rest.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // inotify follows the folder itself, not its path, so after a move the events
                // would concern a folder that is no longer where the file is expected.
                if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) lost = true;
                if (event->mask & IN_Q_OVERFLOW) {
                    batch.add(ChangeKind::modified);  // events were dropped; the file may have changed
                    continue;
                }
                // Events about the folder itself have no name. For a save that writes a temporary
                // file and renames it over the watched one, the temporary name's events are
                // dropped here and the IN_MOVED_TO with the file's own name counts as added.
                if (event->len == 0 || name_ != event->name) continue;
                if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
                    batch.add(ChangeKind::added);
                } else if (event->mask & (IN_DELETE | IN_MOVED_FROM)) {
                    batch.add(ChangeKind::deleted);
                } else if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
                    batch.add(ChangeKind::modified);
                }
            }
        }
    }


    std::string path_;
    std::string name_;
    int fd_ = -1;
};

}  // namespace

struct StopSignal::Impl {
    int fd = -1;
    std::atomic<bool> raised{false};
};

StopSignal::StopSignal() : impl_(std::make_unique<Impl>()) {
    impl_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl_->fd < 0) throw errno_error("eventfd");
}

StopSignal::~StopSignal() {
    ::close(impl_->fd);
}

void StopSignal::raise() {
    // The flag is set before the write, so a waiter woken by the eventfd already finds it true.
    // Later calls return here and write nothing.
    if (impl_->raised.exchange(true)) return;
    // Never read back, so the eventfd stays readable and wakes every poll from now on.
    const std::uint64_t one = 1;
    while (::write(impl_->fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool StopSignal::is_raised() const {
    return impl_->raised.load();
}

long long StopSignal::native_handle() const {
    return impl_->fd;
}

std::unique_ptr<FileWatcher> make_file_watcher(const std::filesystem::path& file) {
    return std::make_unique<InotifyWatcher>(file);
}

}  // namespace caldrix::platform
