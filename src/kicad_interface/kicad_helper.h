#pragma once
// KiCadHelper: project helpers around a KiCad project file and a parsed netlist.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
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

// One schematic file of a design's hierarchy as it is on disk now.
struct SheetFile {
    std::filesystem::path path;
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    // How many sheets of the whole design it draws: a sheet placed 4 times by a sheet that is itself
    // placed 3 times counts 12. The root counts 1.
    std::size_t placements = 0;
};

// The files of a design's hierarchy: the root first, then every sheet file it reaches (missing ones
// included), each once, depth first in file order.
struct SchematicHierarchy {
    std::vector<SheetFile> files;
    // Sheet files that are referred to but do not exist, named as missing_sheet_files names them.
    std::vector<std::string> missing;
    // The project file beside the root: its text variables end up in field values, so a change to it
    // changes the netlist too (placements 0).
    SheetFile project;
    // Placed symbols whose copy in the schematic differs from their library's: KiCad names such a
    // copy "{symbol}_{n}" and the netlist gives that name with no library, while the placed symbol
    // keeps its library id. Copy name -> every library id written for it, over all files.
    std::map<std::string, std::set<std::string>> renamed_symbols;

    // Bytes kicad-cli loads for the whole design: each file's size times its placements. What the
    // export's time follows (it grows with the sheets drawn, not with the distinct files).
    std::uintmax_t placed_bytes() const;
    // Same files (project file included) with the same sizes and modification times: nothing was
    // saved in between.
    bool same_files_as(const SchematicHierarchy& other) const;
    // The library id ("{lib}:{symbol}") of a renamed copy; none when unknown or when files disagree.
    std::optional<std::string> library_id_of(const std::string& lib_name) const;
};

// kicad-cli's netlist export takes about 0.4 to 0.8 s per MiB of placed schematic on a quiet 2-core
// machine (KiCad 9.0.8, python-bom: bench_1k 2.1 MiB placed 1.5 s, bench_5k 12.5 MiB 5.3 s, bench_20k
// 60.7 MiB 27 to 47 s) and far more on one loaded with other builds (load 8 to 13: bench_1k 13.6 s,
// bench_5k 61 s, bench_20k 910 s, 15 s per MiB). The limit allows 30 s per MiB, twice the slowest
// rate seen, above a floor that covers kicad-cli's start and a first run writing its configuration;
// the user's Cancel ends a run sooner.
inline constexpr std::chrono::milliseconds EXPORT_TIMEOUT_FLOOR{60000};
inline constexpr std::chrono::milliseconds EXPORT_TIMEOUT_PER_MIB{30000};

// A kicad-cli run's time limit that grows with what it loads: base plus per_mib for every started MiB.
inline std::chrono::milliseconds limit_for_size(std::chrono::milliseconds base,
                                                std::chrono::milliseconds per_mib, std::uintmax_t bytes) {
    constexpr std::uintmax_t MIB = 1024 * 1024;
    return base + per_mib * static_cast<std::chrono::milliseconds::rep>((bytes + MIB - 1) / MIB);
}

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

    // The hierarchy under the root schematic as missing_sheet_files walks it, with each file's size,
    // modification time and placements. An unreadable root gives just the root (exists may be false).
    static SchematicHierarchy read_hierarchy(const std::filesystem::path& root_schematic);

    // Time limit of a kicad-cli export of the whole design (netlist): EXPORT_TIMEOUT_FLOOR plus
    // EXPORT_TIMEOUT_PER_MIB for every started MiB of placed bytes.
    static std::chrono::milliseconds export_timeout(const SchematicHierarchy& hierarchy);

    // Distinct non-empty field names of all library parts, in plain character-code order.
    static std::vector<std::string> extract_unique_libpart_fields(const BomXmlParser& parser);
};

}  // namespace caldrix
