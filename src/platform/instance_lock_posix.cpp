/*
 * Holds the lock as a flock on an open descriptor, which the object owns and closes; the lock file
 * itself stays on disk.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/instance_lock.h"

namespace caldrix::platform {

InstanceLock::~InstanceLock() {
    ::close(static_cast<int>(handle_));
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
    // O_CLOEXEC matters: a started program that inherited the descriptor would keep the lock after
    // this process ended.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot open lock file " + file.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return nullptr;
        throw std::system_error(err, std::generic_category(), "Cannot lock " + file.string());
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd));
}

}  // namespace caldrix::platform
