#pragma once
// Working folders of BOM runs that an earlier process of the program left behind (killed, or ended
// in the middle of a run).
#include <filesystem>

namespace caldrix::app {

// Removes every folder named "run-*" directly under output_folder (the names the extraction gives its
// runs' folders); anything else there stays. Only for a process that holds the single-instance lock:
// then no running process owns such a folder. Failures are logged, never thrown; returns how many
// folders were removed.
std::size_t remove_stale_run_folders(const std::filesystem::path& output_folder);

}  // namespace caldrix::app
