#pragma once
// Where and on what the program runs: operating system, program folder, resources, version.
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace caldrix {

class CommonHelper {
  public:
    using VersionPart = std::variant<long long, std::string>;

    static bool is_windows();
    static bool is_mac();
    static bool is_linux();
    // True when running as the installed program (resources under <prefix>/share/kicad_caldrix);
    // false when running from the build tree of a source checkout.
    static bool is_executable();
    static std::filesystem::path get_project_root();
    static std::filesystem::path get_resource_path(const std::string& relative_path);
    // The "version" of the first entry of "versions" in the metadata file (a name in the resource
    // folder, or an absolute path read as it is); "0.1" on any failure.
    static std::string get_version_from_metadata(const std::string& metadata_file = "metadata.json");
    // Windows only: puts the rasteriser's library folder first on PATH. Nothing elsewhere.
    static void initialize_conversion_dependencies();
    static std::vector<VersionPart> normalize(const std::string& version);
    // True when version1 is lower. Throws std::invalid_argument when a number meets a text.
    static bool compare_versions(const std::string& version1, const std::string& version2);
    // Folder of the running executable.
    static std::filesystem::path executable_folder();
};

}  // namespace caldrix
