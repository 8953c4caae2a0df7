#include "kicad_interface/kicad_helper.h"

#include <algorithm>
#include <set>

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

std::vector<std::string> KiCadHelper::extract_unique_libpart_fields(const BomXmlParser& parser) {
    // std::string compares by char value: upper-case letters sort before lower-case ones.
    std::set<std::string> names;
    for (const auto& part : parser.library_parts) {
        auto fields = part.find("fields");
        if (fields == part.end() || !fields->is_object()) continue;
        for (const auto& [name, value] : fields->items()) {
            if (!name.empty()) names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

}  // namespace caldrix
