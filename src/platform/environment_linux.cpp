/*
 * Finds the running program through its /proc link and builds the xdg-open command for a file's
 * folder.
 */
#include "platform/environment.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

fs::path executable_path() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
}

std::vector<std::string> file_manager_command(const fs::path& file) {
    // Made absolute first, since a bare file name has an empty parent_path.
    return {"xdg-open", path_to_utf8(fs::absolute(file).parent_path())};
}

}  // namespace caldrix::platform
