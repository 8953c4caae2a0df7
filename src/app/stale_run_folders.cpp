/*
 * Works in two passes: the first walks the output folder and collects matching paths, the second
 * deletes them, so no entry is removed while the directory is still being iterated.
 */
#include "app/stale_run_folders.h"

#include <string>
#include <system_error>
#include <vector>

#include "common/logger.h"

namespace caldrix::app {

namespace fs = std::filesystem;

std::size_t remove_stale_run_folders(const fs::path& output_folder) {
    Logger log = LoggerFactory::get_logger();
    std::vector<fs::path> stale;
    std::error_code error;
    // A missing or unreadable output folder sets error, so the body does not run and 0 is
    // returned.
    for (fs::directory_iterator it(output_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code kind_error;
        // rfind at position 0 is a prefix test: "run-7" passes, "old-run-7" does not. is_directory
        // follows links, hence the separate symlink test.
        if (name.rfind("run-", 0) == 0 && it->is_directory(kind_error) && !it->is_symlink(kind_error))
            stale.push_back(it->path());
    }
    std::size_t removed = 0;
    for (const auto& folder : stale) {
        std::error_code remove_error;
        fs::remove_all(folder, remove_error);
        if (remove_error) {
            CLOG_WARNING(log, "Could not remove the earlier run's folder {}: {}", folder.string(),
                         remove_error.message());
            continue;
        }
        ++removed;
    }
    if (removed > 0) CLOG_INFO(log, "Removed {} folder(s) left behind by earlier runs", removed);
    return removed;
}

}  // namespace caldrix::app
