#pragma once
// An advisory lock on a file, shared by processes that agree to take it (the desktop program and
// caldrix-bom around reading, renewing and writing the stored tokens). The lock file itself holds no
// data; the operating system frees the lock when the object is destroyed or the process ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace caldrix::platform {

class FileLock {
  public:
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Waits up to `wait` for the exclusive lock on file, which is created (owner-only) when missing.
    // Throws std::system_error when the file cannot be opened or locked, or the wait passes.
    static std::unique_ptr<FileLock> acquire(const std::filesystem::path& file,
                                             std::chrono::milliseconds wait = std::chrono::minutes(2));

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace caldrix::platform
