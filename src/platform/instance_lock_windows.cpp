/*
 * Holds the lock as a LockFileEx range on an open handle, which passes to the object on success
 * and is closed on every other path.
 */
#include "platform/instance_lock.h"
#include "platform/windows_text.h"

namespace caldrix::platform {

InstanceLock::~InstanceLock() {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
    // Sharing lets a second process open the file and reach the lock test; without it the open
    // would fail and throw instead of returning null.
    win::Handle h(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) throw win::last_error("Cannot open lock file " + file.string());
    OVERLAPPED at{};
    // Locks one byte at offset 0, which works on an empty file too.
    if (!::LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_LOCK_VIOLATION) return nullptr;
        throw win::last_error("Cannot lock " + file.string(), err);
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(reinterpret_cast<std::intptr_t>(h.release())));
}

}  // namespace caldrix::platform
