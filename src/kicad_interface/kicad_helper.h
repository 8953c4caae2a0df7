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

    // The sub-sheet files the hierarchy under the root schematic refers to that do not exist, each once,
    // in order of discovery; named relative to the root's folder when they lie below it, else absolute. A
    // sheet's file is found as KiCad finds it: an absolute path as it is, a relative one beside the sheet
    // that places it. Sheets that exist are read in turn, each file once. An unreadable root gives an empty
    // list (the export reports it).
    static std::vector<std::string> missing_sheet_files(const std::filesystem::path& root_schematic);

    // Distinct non-empty field names of all library parts, in plain character-code order.
    static std::vector<std::string> extract_unique_libpart_fields(const BomXmlParser& parser);
};

}  // namespace caldrix
