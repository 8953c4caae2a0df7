#pragma once
// The process's surroundings: environment variables, the user's home, the program's own file, the
// file manager and the search path for the program's libraries. Text crosses these calls as UTF-8
// and paths as std::filesystem::path (wide on Windows), never through a narrow code page.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace caldrix::platform {

// The variable's value in UTF-8; std::nullopt when it is not set.
std::optional<std::string> environment_variable(std::string_view name);
// Sets (or, with std::nullopt, removes) a variable of this process.
void set_environment_variable(std::string_view name, const std::optional<std::string>& value);

// A path from UTF-8 text and back (std::filesystem::path(std::string) reads the narrow code page on
// Windows).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// The user's home folder: HOME when set (Windows: USERPROFILE, then HOME), else the account's own.
std::filesystem::path user_home();

// The running program's file (Linux: /proc/self/exe; Windows: GetModuleFileNameW; macOS:
// _NSGetExecutablePath); empty when the system cannot say.
std::filesystem::path executable_path();

// The program that name starts when looked up like a shell would (PATH; Windows also PATHEXT);
// empty when none. A name with a folder in it is returned as it is when it names a program.
std::filesystem::path find_program(const std::string& name);

// The command that shows file in the system's file manager: explorer /select on Windows, open -R on
// macOS, xdg-open on its folder elsewhere.
std::vector<std::string> file_manager_command(const std::filesystem::path& file);

// Makes folder the first place the program's own libraries are loaded from (Windows: the DLL
// folder and PATH; elsewhere the loader's own rules apply and this does nothing).
void prefer_libraries_from(const std::filesystem::path& folder);

// The program's arguments (argv[0] first) as UTF-8: on Windows read from the wide command line, so
// letters outside the code page survive; elsewhere argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// The local time of `when` (thread-safe: localtime_r; Windows localtime_s).
std::tm local_time(std::time_t when);

// True on the thread the process started on.
bool is_main_thread();

}  // namespace caldrix::platform
