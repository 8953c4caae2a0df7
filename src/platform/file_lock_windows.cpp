/*
 * Takes an exclusive lock on a file by trying again until it succeeds or a deadline passes.
 * acquire opens the file, polls LockFileEx on its first byte and gives the open handle to the
 * FileLock it returns. The destructor closes that handle, which also frees the lock.
 */
#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "platform/windows_text.h"

namespace caldrix::platform {

FileLock::~FileLock() {
    ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::unique_ptr<FileLock> FileLock::acquire(const std::filesystem::path& file, std::chrono::milliseconds wait) {
    // Shared for reading and writing so that other processes can open the file while it is locked;
    // they then meet the lock at LockFileEx.
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                                "Cannot open lock file " + file.string());
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        OVERLAPPED at{};
        if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
        const DWORD err = ::GetLastError();
        // The deadline is tested after a try, so a wait of zero still makes one attempt.
        if (err != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
            ::CloseHandle(h);
            // Held by another for the whole wait: a time-out, as on the other systems.
            if (err == ERROR_LOCK_VIOLATION)
                throw std::system_error(std::make_error_code(std::errc::timed_out), "Cannot lock " + file.string());
            throw std::system_error(static_cast<int>(err), std::system_category(), "Cannot lock " + file.string());
        }
        std::this_thread::sleep_for(pause);
        // Pauses run 1, 2, 4, 8, 16, 32, then 50 ms.
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return std::unique_ptr<FileLock>(new FileLock(reinterpret_cast<std::intptr_t>(h)));
}

}  // namespace caldrix::platform
