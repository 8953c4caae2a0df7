#pragma once
// Thumbnails: each catalog item's library symbol (the root sheet for the root assembly) drawn by
// kicad-cli, rasterised to a 300x300 PNG and stored under the item's thumbnail file name.
//
// kicad-cli draws every symbol of a library in one run at about the cost of one symbol, so each
// symbol library file is drawn once, whole, into its own folder, and the needed symbols' first units
// are picked from it. A needed symbol the library run did not produce (a name written differently, a
// failed run) gets a run of its own, so no thumbnail is lost to the shortcut. A symbol still without
// a drawing (its library in no table, its file gone, a path variable not set) is drawn as KiCad
// shows it, from the copy the schematic keeps: all such copies go into one temporary library drawn
// by one run. A symbol that several part numbers share is rasterised once and its PNG copied under
// each of their names. The result keeps the order of the catalogs and their image lists.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extraction/catalog_assignment.h"
#include "kicad_interface/kicad_wrapper.h"

namespace caldrix {

class Extractor;

struct ThumbnailOptions {
    std::filesystem::path folder;  // the run's thumbnails folder
    unsigned drawing_jobs = 0;     // kicad-cli runs at once (and rasterising threads); 0: see effective_jobs
    // Limit of each kicad-cli run; the root sheet's grows with the schematic (root_drawing_timeout).
    std::chrono::milliseconds drawing_timeout = KiCadWrapper::DEFAULT_TIMEOUT;
    // The root sheet's base limit when it differs from drawing_timeout (it still grows with the
    // schematic); the library and symbol runs keep drawing_timeout.
    std::optional<std::chrono::milliseconds> root_sheet_timeout;
    // Where a root sheet that could not be drawn is reported, one line, besides the log (may be null).
    std::vector<std::string>* warnings = nullptr;
    // Where every part left without its picture is named with the reason, once each (the root
    // assembly too, with the root sheet's failure; may be null).
    std::vector<std::pair<std::string, std::string>>* not_drawn = nullptr;
};

struct ThumbnailStats {
    std::size_t drawings_started = 0;  // kicad-cli processes started
    std::size_t drawings_failed = 0;   // needed drawings without a PNG (no SVG even alone, bad raster)
    std::size_t thumbnails = 0;        // PNG files produced under thumbnail names
};

// Catalog id -> the PNG files made for it, in image-list order.
using CatalogThumbnails = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;

// Every catalog of the input gets an entry (possibly empty). Empty result when cancelled. An item
// whose drawing fails only loses its own thumbnail (a lost root sheet is also reported to
// options.warnings); a failure to store a PNG under its final name throws.
CatalogThumbnails prepare_thumbnails(Extractor& extractor, const CatalogImages& catalogs,
                                     RunProgress& progress, const ThumbnailOptions& options,
                                     ThumbnailStats* stats = nullptr);

// How many kicad-cli runs go at once: jobs when not 0, else the machine's hardware threads but at
// most MAX_DEFAULT_DRAWING_JOBS (each run holds ~200 MB). Rasterising uses jobs threads when given,
// else every hardware thread.
inline constexpr unsigned MAX_DEFAULT_DRAWING_JOBS = 4;
unsigned effective_jobs(unsigned jobs);

// The root sheet's limit: kicad-cli loads the whole hierarchy even for page 1, so the base limit
// grows by ROOT_DRAWING_ALLOWANCE_PER_MIB for every MiB (rounded up) of schematic files.
inline constexpr std::chrono::milliseconds ROOT_DRAWING_ALLOWANCE_PER_MIB{3000};
std::chrono::milliseconds root_drawing_timeout(std::chrono::milliseconds base,
                                               std::uintmax_t schematic_bytes);

}  // namespace caldrix
