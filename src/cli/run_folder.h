#pragma once
#include <chrono>
#include <filesystem>
#include <memory>

#include "platform/file_lock.h"

namespace caldrix::cli {

// A run's working folder and the lock that tells other runs it is in use. Runs of several CI jobs may
// share one output folder, so only folders whose lock nobody holds are taken for left behind.
struct RunFolder {
    std::filesystem::path path;
    std::unique_ptr<platform::FileLock> owner;
    // Removes the folder (the lock goes first: an open lock file cannot be removed everywhere).
    void remove();
};

// Removes the folders of runs that ended without removing theirs (a second signal ends a run at once),
// then makes a new, locked one in output_folder. Other runs' sweeps take seconds at most: one that
// holds them off longer than `wait` is stopped or stuck. Throws std::runtime_error naming the cause.
RunFolder make_run_folder(const std::filesystem::path& output_folder,
                          std::chrono::milliseconds wait = std::chrono::minutes(1));

}  // namespace caldrix::cli
