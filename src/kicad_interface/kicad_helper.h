#pragma once
// KiCadHelper: project helpers around a KiCad project file and a parsed netlist.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "kicad_interface/bom_xml_parser.h"

namespace caldrix {

// A file that must exist does not ("Schematic file not found: ...").
class FileNotFoundError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KiCadHelper {
  public:
    // The .kicad_sch beside a .kicad_pro (extension compared without regard to case). Throws
    // std::invalid_argument "Provided file does not have .kicad_pro extension: {project_file}" or
    // FileNotFoundError "Schematic file not found: {schematic_path}".
    static std::filesystem::path get_root_schematic_path(const std::filesystem::path& project_file);

    // Distinct non-empty field names of all library parts, in plain character-code order.
    static std::vector<std::string> extract_unique_libpart_fields(const BomXmlParser& parser);
};

}  // namespace caldrix
