/*
 * Implements the environment calls with the C library and POSIX. Variables, paths and arguments
 * pass through as bytes without conversion, and program lookup relies on path_folders and
 * is_executable_file.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/program_search.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

std::optional<std::string> environment_variable(std::string_view name) {
    // A string_view need not end in a null, so the name is copied for getenv. The result is copied
    // below because a later change to the environment may invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

void set_environment_variable(std::string_view name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(std::string(name).c_str(), value->c_str(), 1);
    else
        ::unsetenv(std::string(name).c_str());
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::string(text));
}

std::string path_to_utf8(const fs::path& path) {
    return path.string();
}

fs::path user_home() {
    // An empty HOME counts as unset; the account's entry comes next, then the current folder.
    if (const auto home = environment_variable("HOME"); home && !home->empty()) return *home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return fs::current_path();
}

fs::path find_program(const std::string& name) {
    if (name.empty()) return {};
    // A name with a slash, such as ./tool, is checked as given and not searched for.
    if (name.find('/') != std::string::npos) return is_executable_file(name) ? fs::path(name) : fs::path();
    for (const fs::path& dir : path_folders())
        if (is_executable_file(dir / name)) return dir / name;
    return {};
}

void prefer_libraries_from(const fs::path&) {}

std::tm local_time(std::time_t when) {
    std::tm local{};
    ::localtime_r(&when, &local);
    return local;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace caldrix::platform
