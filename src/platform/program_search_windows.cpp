#include <algorithm>

#include "platform/environment.h"
#include "platform/program_search.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

InstallPlaces kicad_install_places() {
    // KiCad's installer puts every version side by side: <Program Files>\KiCad\9.0\bin. A 32-bit
    // program sees the 32-bit folder as ProgramFiles, hence ProgramW6432 too; an installation "for
    // me only" goes to the user's Programs folder.
    InstallPlaces places;
    for (const char* variable : {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"}) {
        const auto folder = environment_variable(variable);
        if (!folder || folder->empty()) continue;
        const fs::path root = path_from_utf8(*folder) / "KiCad";
        if (std::find(places.versioned_roots.begin(), places.versioned_roots.end(), root) ==
            places.versioned_roots.end())
            places.versioned_roots.push_back(root);
    }
    if (const auto local = environment_variable("LOCALAPPDATA"); local && !local->empty())
        places.versioned_roots.push_back(path_from_utf8(*local) / "Programs" / "KiCad");
    return places;
}

fs::path kicad_settings_root() {
    if (const auto roaming = environment_variable("APPDATA"); roaming && !roaming->empty())
        return path_from_utf8(*roaming) / "kicad";
    return user_home() / "AppData" / "Roaming" / "kicad";
}

fs::path kicad_template_folder(std::string_view version) {
    // <Program Files>\KiCad\9.0\share\kicad\template; the first install place that has it.
    const auto roots = kicad_install_places().versioned_roots;
    for (const auto& root : roots) {
        const fs::path folder = root / std::string(version) / "share" / "kicad" / "template";
        std::error_code ec;
        if (fs::is_directory(folder, ec)) return folder;
    }
    return roots.empty() ? fs::path() : roots.front() / std::string(version) / "share" / "kicad" / "template";
}

std::string program_file_name(std::string_view name) {
    return std::string(name) + ".exe";
}

std::vector<fs::path> path_folders() {
    std::vector<fs::path> folders;
    for (std::string folder : split_search_path(environment_variable("PATH").value_or(""), ';')) {
        // PATH entries may be quoted when they hold a semicolon of their own.
        if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"')
            folder = folder.substr(1, folder.size() - 2);
        if (!folder.empty()) folders.push_back(path_from_utf8(folder));
    }
    return folders;
}

std::string program_file_wildcard(std::string_view name) {
    const std::string pattern = "*" + std::string(name) + "*.exe";
    return std::string(name) + " (" + pattern + ")|" + pattern +
           "|Programs (*.exe)|*.exe|All files (*.*)|*.*";
}

}  // namespace caldrix::platform
