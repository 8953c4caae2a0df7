#pragma once
// The log archive of "Get Logs": every file below the logs folder in one zip file.
#include <ctime>
#include <filesystem>
#include <string>

namespace caldrix::gui {

// "Caldrix_Logs_{username}_{timestamp}.zip", the timestamp being the local time `when` as
// "%Y.%m.%d_%H.%M.%S".
std::string log_archive_name(const std::string& username, std::time_t when);

// Writes a new zip archive (deflate) at archive holding every regular file below folder, named by its
// path relative to folder with "/" separators (UTF-8, marked as made on Unix with mode 0644, so names
// outside ASCII unpack right everywhere). Replaces an existing file. Throws std::runtime_error naming
// what failed; an archive written before the failure remains.
void write_log_archive(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace caldrix::gui
