#pragma once
// Finding a program that the user did not point to: on PATH and where its installer puts it on this
// system. Used for kicad-cli, which KiCad's installers place in folders that are often not on PATH
// (Windows: Program Files\KiCad\<version>\bin; macOS: inside KiCad.app).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace caldrix::platform {

// Where an installer puts a program.
struct InstallPlaces {
    // Folders that hold the program itself.
    std::vector<std::filesystem::path> folders;
    // Folders with one sub-folder per installed version, each holding the program in its "bin" folder
    // (KiCad on Windows: C:\Program Files\KiCad\9.0\bin).
    std::vector<std::filesystem::path> versioned_roots;
};

// Where KiCad puts its programs on this system (Linux: /usr/bin, /usr/local/bin; Windows: KiCad under
// each Program Files folder and the per-user Programs folder; macOS: KiCad.app's Contents/MacOS).
InstallPlaces kicad_install_places();

// Where KiCad keeps each version's user settings, one folder per version below it ("9.0"), when
// KICAD_CONFIG_HOME does not say otherwise (Linux: $XDG_CONFIG_HOME/kicad, else ~/.config/kicad;
// Windows: %APPDATA%\kicad; macOS: ~/Library/Preferences/kicad).
std::filesystem::path kicad_settings_root();

// The folder of KiCad's own template files (its default library tables) for the version given
// (Linux: /usr/share/kicad/template; Windows: share\kicad\template of the newest KiCad of that version
// under the install places; macOS: the bundle's SharedSupport/template).
std::filesystem::path kicad_template_folder(std::string_view version);

// The file name of a program called name on this system ("kicad-cli.exe" on Windows).
std::string program_file_name(std::string_view name);

// The folders of PATH, in order, empty entries left out.
std::vector<std::filesystem::path> path_folders();
// The entries of a search-path list split at separator, empty ones left out.
std::vector<std::string> split_search_path(std::string_view list, char separator);

// Compares version texts by their leading numbers, one by one (9.0.8 < 10.0, 9.0 < 9.0.1, 9.0.8-1 ==
// 9.0.8); a text without a leading number is older than any with one. Negative, zero or positive, as
// a is older, the same or newer.
int compare_versions(std::string_view a, std::string_view b);

// Version folder names (9.0, 10.0, 8.0.4, nightly) ordered newest first by compare_versions; equal
// ones keep the order given.
std::vector<std::string> newest_version_first(std::vector<std::string> names);

// Every program file called name that this user may run: those on PATH in PATH's order, then those
// in places' folders, then those in the versioned roots, each root's newest version first. A file
// reached twice (the same folder twice, a link) is listed once, where it was first found.
std::vector<std::filesystem::path> find_program_everywhere(std::string_view name,
                                                           const InstallPlaces& places);

// The file dialog's wildcard (wxWidgets' "description|pattern|..." form) for choosing the program
// called name: its own file first, then every file. Programs on Linux and macOS have no extension, so
// the patterns there must not ask for one.
std::string program_file_wildcard(std::string_view name);

}  // namespace caldrix::platform
