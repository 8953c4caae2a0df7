#include "platform/environment.h"
#include "platform/program_search.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

std::string program_file_name(std::string_view name) {
    return std::string(name);
}

std::vector<fs::path> path_folders() {
    std::vector<fs::path> folders;
    for (const auto& folder : split_search_path(environment_variable("PATH").value_or(""), ':'))
        folders.emplace_back(folder);
    return folders;
}

std::string program_file_wildcard(std::string_view name) {
    // The name as a pattern of its own (no extension), so the chooser shows the program at once.
    const std::string pattern = "*" + std::string(name) + "*";
    return std::string(name) + " (" + pattern + ")|" + pattern + "|All files (*)|*";
}

}  // namespace caldrix::platform
