/*
 * Finds the running program through the dynamic loader and builds the Finder command for a file.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>

#include "platform/environment.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

fs::path executable_path() {
    std::uint32_t size = 0;
    // With a size of zero this call fails on purpose and stores the needed buffer length in size.
    _NSGetExecutablePath(nullptr, &size);
    std::vector<char> buffer(size + 1, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
    std::error_code ec;
    auto resolved = fs::canonical(buffer.data(), ec);  // the path may go through symbolic links
    return ec ? fs::path(buffer.data()) : resolved;
}

std::vector<std::string> file_manager_command(const fs::path& file) {
    return {"open", "-R", path_to_utf8(fs::absolute(file))};
}

}  // namespace caldrix::platform
