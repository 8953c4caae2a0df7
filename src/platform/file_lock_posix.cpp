/*
 * Takes an exclusive flock on a lock file and holds it for as long as the FileLock object lives.
 * acquire opens or creates the file, then tries the lock without blocking until it succeeds or the
 * deadline passes. The open descriptor is the lock: it goes into the object, and closing it in the
 * destructor gives the lock up.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"

namespace caldrix::platform {

FileLock::~FileLock() {
    ::close(static_cast<int>(handle_));
}

std::unique_ptr<FileLock> FileLock::acquire(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open lock file " + file.string());
    // flock, not fcntl locks: those belong to the process and would be dropped by any close() of
    // the same file elsewhere in it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    // The lock is tried before the deadline is looked at, so a wait of zero still makes one
    // attempt.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            throw std::system_error(err == EWOULDBLOCK ? ETIMEDOUT : err, std::generic_category(),
                                    "Cannot lock " + file.string());
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
}

}  // namespace caldrix::platform
