#include "cli/run_folder.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace caldrix::cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* RUN_FOLDER_PREFIX = "cli-run-";
constexpr const char* RUN_FOLDER_OWNER = ".owner.lock";
// Held while a run sweeps and while it makes its folder and takes its lock: a sweep between those two
// steps would take the new, not yet locked folder for one left behind and remove it. It lies beside the
// output folder, which keeps nothing but what runs leave.
constexpr const char* RUN_FOLDERS_LOCK = ".cli-run-folders.lock";

void remove_left_behind_run_folders(const fs::path& output_folder) {
    std::error_code ec;
    for (fs::directory_iterator it(output_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(RUN_FOLDER_PREFIX, 0) != 0 || !it->is_directory(ec)) continue;
        try {
            platform::FileLock::acquire(it->path() / RUN_FOLDER_OWNER, std::chrono::milliseconds(0)).reset();
        } catch (const std::exception&) {
            continue;  // a run still works in it
        }
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

void RunFolder::remove() {
    owner.reset();
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
    path.clear();
}

RunFolder make_run_folder(const fs::path& output_folder, std::chrono::milliseconds wait) {
    const auto failure = [&](const std::string& cause) {
        return std::runtime_error("Cannot create a working folder in " + output_folder.string() + ": " +
                                  cause);
    };
    const fs::path folders_lock = output_folder.parent_path() / RUN_FOLDERS_LOCK;
    RunFolder folder;
    try {
        fs::create_directories(output_folder);
        std::unique_ptr<platform::FileLock> sweeping;
        try {
            sweeping = platform::FileLock::acquire(folders_lock, wait);
        } catch (const std::system_error& e) {
            if (e.code() != std::errc::timed_out) throw;
            throw failure("another caldrix-bom run has kept " + folders_lock.string() +
                          " locked too long (a stopped or stuck run?)");
        }
        remove_left_behind_run_folders(output_folder);
        folder.path = platform::make_unique_folder(output_folder, RUN_FOLDER_PREFIX);
        folder.owner =
            platform::FileLock::acquire(folder.path / RUN_FOLDER_OWNER, std::chrono::milliseconds(0));
    } catch (const std::system_error& e) {
        folder.remove();
        throw failure(e.code().message());
    } catch (...) {
        folder.remove();  // never a made but unlocked folder, which the next sweep would take
        throw;
    }
    return folder;
}

}  // namespace caldrix::cli
