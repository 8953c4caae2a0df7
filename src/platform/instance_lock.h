#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

namespace caldrix::platform {

// An inter-process lock on a file, taken without waiting and held until the object is destroyed or
// the process ends (the operating system frees it then).
class InstanceLock {
  public:
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Null when another process holds the lock. Throws std::system_error when the file cannot be opened.
    static std::unique_ptr<InstanceLock> try_acquire(const std::filesystem::path& file);

  private:
    explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;
};

}  // namespace caldrix::platform
