/*
 * Finds the program's folders from the location of its executable, reads the version from a
 * metadata file, and compares dotted version strings. Resource lookup first checks for an
 * installed share folder; without one it uses the compiled-in source root, or the executable's
 * folder if that root is empty. The folder is cached for the life of the process, while the
 * installed check looks at the disk on each call.
 */
#include "common/common_helper.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/serializable.h"
#include "platform/environment.h"

#ifndef CALDRIX_SOURCE_ROOT
#define CALDRIX_SOURCE_ROOT ""
#endif

namespace caldrix {

namespace fs = std::filesystem;

bool CommonHelper::is_windows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

bool CommonHelper::is_mac() {
#ifdef __APPLE__
    return true;
#else
    return false;
#endif
}

bool CommonHelper::is_linux() {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

fs::path CommonHelper::executable_folder() {
    // Looked up once: every resource path goes through here.
    static const fs::path folder = [] {
        const auto exe = platform::executable_path();
        // With no known executable path, the working directory at the first call stands in, and
        // later directory changes have no effect.
        return exe.empty() ? fs::current_path() : exe.parent_path();
    }();
    return folder;
}

namespace {
fs::path installed_resources() {
    return CommonHelper::executable_folder().parent_path() / "share" / "kicad_caldrix";
}
}  // namespace

bool CommonHelper::is_executable() {
    std::error_code ec;
    // The error_code overload makes a missing or unreadable folder count as not installed instead
    // of throwing.
    return fs::is_directory(installed_resources(), ec);
}

fs::path CommonHelper::get_project_root() {
    if (is_executable() || std::string(CALDRIX_SOURCE_ROOT).empty()) return executable_folder();
    return fs::path(CALDRIX_SOURCE_ROOT);
}

fs::path CommonHelper::get_resource_path(const std::string& relative_path) {
    // Joining with an absolute relative_path discards the folder on the left, so such a path comes
    // back unchanged.
    if (is_executable()) return installed_resources() / relative_path;
    return get_project_root() / "resources" / relative_path;
}

std::string CommonHelper::get_version_from_metadata(const std::string& metadata_file) {
    try {
        std::ifstream in(get_resource_path(metadata_file), std::ios::binary);
        if (!in) return "0.1";
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        // Drops a UTF-8 byte order mark so that parsing starts at the JSON itself.
        if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
        const Json doc = Json::parse(text);
        const Json& version = doc.at("versions").at(0).at("version");
        if (!version.is_string()) return "0.1";
        return version.get<std::string>();
    } catch (const std::exception&) {
        return "0.1";
    }
}

void CommonHelper::initialize_conversion_dependencies() {
    if (is_windows()) platform::prefer_libraries_from(get_resource_path("dependencies/gtk3_windows"));
}

std::vector<CommonHelper::VersionPart> CommonHelper::normalize(const std::string& version) {
    std::vector<VersionPart> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        const std::string piece =
            version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const bool digits = !piece.empty() && piece.find_first_not_of("0123456789") == std::string::npos;
        // Eighteen digits always fit in a long long; longer runs stay text, as does an empty
        // piece: "1..rc1" gives 1, "", "rc1".
        if (digits && piece.size() < 19)
            parts.emplace_back(std::stoll(piece));
        else
            parts.emplace_back(piece);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool CommonHelper::compare_versions(const std::string& version1, const std::string& version2) {
    auto a = normalize(version1);
    auto b = normalize(version2);
    while (a.size() < b.size()) a.emplace_back(0LL);
    while (b.size() < a.size()) b.emplace_back(0LL);
    // The shorter list was padded with zeros, so "1.2" equals "1.2.0", and "1.9" is below "1.10"
    // because 9 < 10.
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only reached while earlier parts are equal: "1.2.x" against "1.3.0" is settled at 2 < 3,
        // but "1.2" against "1.2.x" throws, since the padded 0 meets a text.
        if (a[i].index() != b[i].index())
            throw std::invalid_argument("Cannot compare version parts of different kinds in '" + version1 +
                                        "' and '" + version2 + "'");
        if (a[i] == b[i]) continue;
        return a[i] < b[i];
    }
    return false;
}

}  // namespace caldrix
