#pragma once
// Files and folders the way this program needs them on every system: written whole or not at all,
// readable by the user only, and never handed to the programs it starts.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace caldrix::platform {

// Replaces file with text in one step: the text goes to a temporary file beside it, flushed to disk,
// which then takes the file's place (rename; Windows: ReplaceFileW, or MoveFileExW with write-through
// for a new file). A crash or a full disk leaves the old file or the new one, never a mix. The file is
// owner-only (POSIX 0600; Windows: the user's folder's access rules). Throws std::system_error.
void replace_file_atomically(const std::filesystem::path& file, std::string_view text);

// Creates folder and its missing parents; those it creates are owner-only (POSIX 0700). Throws
// std::system_error, also when something that is not a folder stands in the way.
void create_private_folders(const std::filesystem::path& folder);

// Opens file for appending (binary), created owner-only and made owner-only when it exists, not
// inherited by child processes. Throws std::system_error.
std::FILE* open_private_for_append(const std::filesystem::path& file);

// Opens file for reading (binary), by its full name on every system (Windows: the wide name), like
// std::fopen: null with errno set when it cannot be opened.
std::FILE* open_for_reading(const std::filesystem::path& file);

// A new empty owner-only folder in parent, named prefix plus a unique suffix. Throws std::system_error.
std::filesystem::path make_unique_folder(const std::filesystem::path& parent, const std::string& prefix);

// True when file is a regular file this user may run.
bool is_executable_file(const std::filesystem::path& file);

}  // namespace caldrix::platform
