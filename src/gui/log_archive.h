#pragma once
// The log archive of "Get Logs": every file below the logs folder in one zip file, and the command
// that shows the archive in the system's file manager.
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace caldrix::gui {

// "Caldrix_Logs_{username}_{timestamp}.zip", the timestamp being the local time `when` as
// "%Y.%m.%d_%H.%M.%S".
std::string log_archive_name(const std::string& username, std::time_t when);

// Writes a new zip archive (deflate) at archive holding every regular file below folder, named by its
// path relative to folder with "/" separators (UTF-8, marked as made on Unix with mode 0644, so names
// outside ASCII unpack right everywhere). Replaces an existing file. Throws std::runtime_error naming
// what failed; an archive written before the failure remains.
void write_log_archive(const std::filesystem::path& folder, const std::filesystem::path& archive);

// The command that shows archive in the file manager: explorer "/select," <path> on Windows, open -R
// <path> on macOS, xdg-open <containing folder> elsewhere.
std::vector<std::string> file_manager_command(const std::filesystem::path& archive);

}  // namespace caldrix::gui
