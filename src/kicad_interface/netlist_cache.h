#pragma once
// The netlist of the last schematic refresh, kept so that a BOM run started while no sheet has
// changed since needs no kicad-cli export of its own (the export is most of a large run's time).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_helper.h"

namespace caldrix {

class NetlistCache {
  public:
    // Keeps the netlist that kicad_cli exported from schematic; files is the hierarchy as it was read
    // before the export began, so a save during the export counts as a change.
    void keep(const std::string& kicad_cli, const std::filesystem::path& schematic, SchematicHierarchy files,
              std::shared_ptr<const BomXmlParser> netlist);
    // Drops what is kept for schematic (its refresh failed).
    void forget(const std::filesystem::path& schematic);
    // The kept netlist when this kicad-cli made it from this schematic and every file of the hierarchy
    // still has the size and modification time it had then (read now); null otherwise.
    std::shared_ptr<const BomXmlParser> find(const std::string& kicad_cli,
                                             const std::filesystem::path& schematic) const;

  private:
    struct Entry {
        std::string kicad_cli;
        std::filesystem::path schematic;
        SchematicHierarchy files;
        std::shared_ptr<const BomXmlParser> netlist;
    };
    mutable std::mutex mutex_;
    std::optional<Entry> entry_;  // guarded by mutex_
};

}  // namespace caldrix
