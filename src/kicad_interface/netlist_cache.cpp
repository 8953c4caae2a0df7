/*
 * Keeps one netlist in a mutex-guarded slot and returns it only while the kicad-cli, the schematic
 * path and the files on disk still match.
 */
#include "kicad_interface/netlist_cache.h"

namespace caldrix {

void NetlistCache::keep(const std::string& kicad_cli, const std::filesystem::path& schematic,
                        SchematicHierarchy files, std::shared_ptr<const BomXmlParser> netlist) {
    std::lock_guard lock(mutex_);
    entry_ = Entry{kicad_cli, schematic, std::move(files), std::move(netlist)};
}

void NetlistCache::forget(const std::filesystem::path& schematic) {
    std::lock_guard lock(mutex_);
    // Another schematic may have taken the single slot since; its entry stays.
    if (entry_ && entry_->schematic == schematic) entry_.reset();
}

std::shared_ptr<const BomXmlParser> NetlistCache::find(const std::string& kicad_cli,
                                                       const std::filesystem::path& schematic) const {
    std::optional<Entry> kept;
    {
        std::lock_guard lock(mutex_);
        // The copy shares ownership of the netlist, so a keep or forget during the unlocked check
        // below cannot free it.
        kept = entry_;
    }
    if (!kept || kept->kicad_cli != kicad_cli || kept->schematic != schematic) return nullptr;
    // Read outside the lock: it reads every sheet file.
    if (!KiCadHelper::read_hierarchy(schematic).same_files_as(kept->files)) return nullptr;
    return kept->netlist;
}

}  // namespace caldrix
