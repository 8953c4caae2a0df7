#include "extraction/thumbnails.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/logger.h"
#include "extraction/extraction_log.h"
#include "extraction/extractor.h"
#include "extraction/svg_raster.h"

namespace caldrix {

namespace fs = std::filesystem;

namespace {

constexpr int THUMBNAIL_SIZE = 300;

// One kicad-cli run: the root sheet or one symbol of one library file.
struct Drawing {
    bool root = false;
    std::string library;  // symbol library file (parts only)
    std::string symbol;   // symbol name (parts) or the root's part number
    fs::path folder;      // its own folder, so drawings of equal names never overwrite each other
    std::optional<fs::path> png;
};

struct Wanted {
    std::size_t catalog = 0;
    std::size_t drawing = 0;
    std::string thumbnail;
};

// A name from the netlist or the document becomes a file name; one that would leave its folder is refused.
bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The file kicad-cli writes: the root sheet under the project's name, a symbol's first unit.
std::string svg_name(const Drawing& drawing) {
    return drawing.root ? drawing.symbol + ".svg" : drawing.symbol + "_unit1.svg";
}

void draw(Drawing& drawing, const std::string& kicad_cli, const fs::path& schematic_path,
          std::chrono::milliseconds timeout) {
    try {
        // kicad-cli makes only the last level of its output folder, and runs side by side would race
        // for the shared parent: the whole path is made here.
        fs::create_directories(drawing.folder);
        if (drawing.root) {
            // Page 1 only: every page of a large hierarchy takes longer than the time limit.
            ExportSchematicSvgOptions options;
            options.pages = "1";
            KiCadWrapper::export_schematic_svg(kicad_cli, schematic_path, drawing.folder, options, timeout);
        } else {
            ExportSymbolSvgOptions options;
            options.symbol = drawing.symbol;
            options.include_hidden_pins = true;
            options.include_hidden_fields = true;
            KiCadWrapper::export_symbol_svg(kicad_cli, drawing.library, drawing.folder, options, timeout);
        }
    } catch (const std::exception&) {
        return;  // the runner has logged the command; the thumbnail is dropped
    }
    const fs::path svg_path = drawing.folder / svg_name(drawing);
    std::error_code error;
    if (!fs::is_regular_file(svg_path, error)) return;
    fs::path png_path = svg_path;
    png_path.replace_extension(".png");
    try {
        svg_data_to_png(svg_path, png_path, THUMBNAIL_SIZE, THUMBNAIL_SIZE);
    } catch (const std::exception& e) {
        CLOG_WARNING(extractor_log(), "Failed to convert {}: {}", svg_path.string(), e.what());
        return;
    }
    CLOG_INFO(extractor_log(), "Converted: {} -> {}", svg_path.string(), png_path.string());
    drawing.png = png_path;
}

}  // namespace

unsigned effective_jobs(unsigned jobs) {
    if (jobs != 0) return jobs;
    return std::max(1u, std::thread::hardware_concurrency());
}

CatalogThumbnails prepare_thumbnails(Extractor& extractor, const CatalogImages& catalogs,
                                     RunProgress& progress, const ThumbnailOptions& options,
                                     ThumbnailStats* stats) {
    const auto cancelled = [&] {
        if (!progress.is_cancelled()) return false;
        CLOG_DEBUG(extractor_log(), "Cancelation requested");
        return true;
    };
    const fs::path drawings_folder = options.folder / ".drawings";

    // Which drawings the items need, each (library file, symbol) once, in order of first need.
    std::vector<Drawing> drawings;
    std::map<std::pair<std::string, std::string>, std::size_t> drawing_index;
    std::vector<Wanted> wanted;
    for (std::size_t c = 0; c < catalogs.size(); ++c) {
        for (const auto& [part_number, thumbnail] : catalogs[c].second) {
            if (cancelled()) return {};
            const auto symbol = extractor.thumbnails.find(part_number);
            if (symbol == extractor.thumbnails.end()) continue;
            CLOG_DEBUG(extractor_log(), "Iterating: {}", part_number);
            const bool root = part_number == extractor.bom_name;
            std::string library;
            if (!root) {
                const auto reference = extractor.library_references.find(part_number);
                if (reference == extractor.library_references.end() || !reference->second ||
                    reference->second->empty())
                    continue;
                library = *reference->second;
            }
            if (!thumbnail || !is_plain_file_name(*thumbnail)) continue;
            const auto key = root ? std::make_pair(std::string("\n"), part_number)
                                  : std::make_pair(library, symbol->second);
            auto [it, inserted] = drawing_index.emplace(key, drawings.size());
            if (inserted) {
                Drawing drawing;
                drawing.root = root;
                drawing.library = library;
                drawing.symbol = root ? part_number : symbol->second;
                drawing.folder = drawings_folder / std::to_string(drawings.size());
                if (!is_plain_file_name(svg_name(drawing))) {
                    drawing_index.erase(it);
                    continue;
                }
                drawings.push_back(std::move(drawing));
            }
            wanted.push_back({c, it->second, *thumbnail});
        }
    }

    // Draw and rasterise on a few threads; each takes the next drawing in order.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> started{0};
    const auto worker = [&] {
        for (;;) {
            if (progress.is_cancelled()) return;
            const std::size_t i = next++;
            if (i >= drawings.size()) return;
            ++started;
            draw(drawings[i], extractor.kicad_cli, extractor.schematic_path, options.drawing_timeout);
        }
    };
    const unsigned jobs = std::min<std::size_t>(effective_jobs(options.drawing_jobs),
                                                std::max<std::size_t>(1, drawings.size()));
    std::vector<std::thread> threads;
    for (unsigned j = 1; j < jobs; ++j) threads.emplace_back(worker);
    worker();
    for (auto& thread : threads) thread.join();

    if (stats != nullptr) {
        stats->drawings_started += started;
        for (std::size_t i = 0; i < std::min<std::size_t>(started, drawings.size()); ++i)
            if (!drawings[i].png) ++stats->drawings_failed;
    }
    if (cancelled()) return {};

    CatalogThumbnails result;
    for (const auto& catalog : catalogs) result.emplace_back(catalog.first, std::vector<fs::path>{});
    for (const auto& item : wanted) {
        if (cancelled()) return {};
        const auto& png_path = drawings[item.drawing].png;
        if (!png_path) continue;
        const fs::path new_image_path = options.folder / item.thumbnail;
        CLOG_DEBUG(extractor_log(), "Renaming: from [{}] to [{}]", png_path->string(),
                   new_image_path.string());
        fs::copy_file(*png_path, new_image_path, fs::copy_options::overwrite_existing);
        CLOG_DEBUG(extractor_log(), "Renamed: from [{}] to [{}]", png_path->string(),
                   new_image_path.string());
        result[item.catalog].second.push_back(new_image_path);
        if (stats != nullptr) ++stats->thumbnails;
    }
    return result;
}

}  // namespace caldrix
