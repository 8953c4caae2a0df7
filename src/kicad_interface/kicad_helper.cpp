#include "kicad_interface/kicad_helper.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace caldrix {

std::filesystem::path KiCadHelper::get_root_schematic_path(const std::filesystem::path& project_file) {
    std::string extension = project_file.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c < 0x80 ? std::tolower(c) : c); });
    if (extension != ".kicad_pro") {
        throw std::invalid_argument("Provided file does not have .kicad_pro extension: " +
                                    project_file.string());
    }
    std::filesystem::path schematic = project_file;
    schematic.replace_extension(".kicad_sch");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(schematic, ec)) {
        throw FileNotFoundError("Schematic file not found: " + schematic.string());
    }
    return schematic;
}

namespace {

// The "Sheetfile" values of the sheets a schematic file places, in file order, unescaped.
std::vector<std::string> sheet_files_of(const std::string& text) {
    static const std::string key = "(property \"Sheetfile\" \"";
    std::vector<std::string> files;
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
        std::string file;
        std::size_t i = at + key.size();
        for (; i < text.size() && text[i] != '"'; ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) ++i;
            file += text[i];
        }
        files.push_back(std::move(file));
        at = i;
    }
    return files;
}

}  // namespace

std::vector<std::string> KiCadHelper::missing_sheet_files(const std::filesystem::path& root_schematic) {
    namespace fs = std::filesystem;
    std::vector<std::string> missing;
    std::set<fs::path> visited;
    std::vector<fs::path> pending{root_schematic};
    while (!pending.empty()) {
        const fs::path sheet = pending.back();
        pending.pop_back();
        std::error_code error;
        const fs::path key = fs::weakly_canonical(sheet, error);
        if (!visited.insert(error ? sheet : key).second) continue;
        std::ifstream file(sheet, std::ios::binary);
        if (!file) continue;
        std::ostringstream text;
        text << file.rdbuf();
        const fs::path folder = sheet.parent_path();
        const fs::path root_folder = root_schematic.parent_path();
        std::vector<fs::path> children;
        for (const auto& written : sheet_files_of(text.str())) {
            if (written.empty()) continue;
            const fs::path child = fs::path(written).is_absolute() ? fs::path(written) : folder / written;
            if (fs::is_regular_file(child, error)) {
                children.push_back(child);
                continue;
            }
            // Named as the user finds it: relative to the project folder where it lies below it.
            const fs::path shown = child.lexically_relative(root_folder);
            const std::string name =
                !shown.empty() && *shown.begin() != ".." ? shown.generic_string() : child.string();
            if (std::find(missing.begin(), missing.end(), name) == missing.end()) missing.push_back(name);
        }
        // Depth first, in file order.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return missing;
}

std::vector<std::string> KiCadHelper::extract_unique_libpart_fields(const BomXmlParser& parser) {
    // std::string compares by char value: upper-case letters sort before lower-case ones.
    std::set<std::string> names;
    for (const auto& part : parser.library_parts) {
        for (const auto& [name, value] : part.fields) {
            if (!name.empty()) names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

}  // namespace caldrix
