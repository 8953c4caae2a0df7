#pragma once
// Thumbnails: each catalog item's library symbol (the root sheet for the root assembly) drawn by
// kicad-cli, rasterised to a 300x300 PNG and stored under the item's thumbnail file name.
//
// A symbol that several part numbers share is drawn once per run and its PNG copied under each of
// their names. Up to drawing_jobs kicad-cli runs (each followed by its rasterisation) go at once; the
// result keeps the order of the catalogs and their image lists.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "extraction/catalog_assignment.h"
#include "kicad_interface/kicad_wrapper.h"

namespace caldrix {

class Extractor;

struct ThumbnailOptions {
    std::filesystem::path folder;  // the run's thumbnails folder
    unsigned drawing_jobs = 0;     // 0: the machine's hardware threads
    std::chrono::milliseconds drawing_timeout = KiCadWrapper::DEFAULT_TIMEOUT;
};

struct ThumbnailStats {
    std::size_t drawings_started = 0;  // kicad-cli processes started
    std::size_t drawings_failed = 0;   // no usable SVG (kicad-cli error, time-out, no file, bad raster)
    std::size_t thumbnails = 0;        // PNG files produced under thumbnail names
};

// Catalog id -> the PNG files made for it, in image-list order.
using CatalogThumbnails = std::vector<std::pair<std::string, std::vector<std::filesystem::path>>>;

// Every catalog of the input gets an entry (possibly empty). Empty result when cancelled. An item
// whose drawing fails only loses its own thumbnail; a failure to store a PNG under its final name
// throws.
CatalogThumbnails prepare_thumbnails(Extractor& extractor, const CatalogImages& catalogs,
                                     RunProgress& progress, const ThumbnailOptions& options,
                                     ThumbnailStats* stats = nullptr);

// The machine's hardware threads when jobs is 0, else jobs.
unsigned effective_jobs(unsigned jobs);

}  // namespace caldrix
