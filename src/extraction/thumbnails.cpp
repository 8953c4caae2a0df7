#include "extraction/thumbnails.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/logger.h"
#include "extraction/extraction_log.h"
#include "extraction/extractor.h"
#include "extraction/schematic_symbols.h"
#include "extraction/svg_raster.h"
#include "kicad_interface/kicad_helper.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace caldrix {

namespace fs = std::filesystem;

namespace {

constexpr int THUMBNAIL_SIZE = 300;
constexpr std::size_t NO_LIBRARY = static_cast<std::size_t>(-1);
constexpr const char* DRAWING_LIBRARIES = "Drawing symbol libraries with kicad-cli";
constexpr const char* DRAWING_SYMBOLS = "Drawing symbol thumbnails";

// At most `count` holders at a time. Not std::counting_semaphore: with mingw-w64's libstdc++ its
// wait can miss the wake-up (a waiter then sleeps for ever with a slot free).
class Slots {
  public:
    explicit Slots(std::size_t count) : free_(count) {}
    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;  // guarded by mutex_
};

// Counts one piece of work as done when it goes out of scope, however the piece ended.
struct CountWhenDone {
    RunProgress& progress;
    const char* what;
    std::atomic<std::size_t>& done;
    std::size_t total;
    bool counted = true;  // false: the piece goes on later and is counted there
    ~CountWhenDone() {
        if (counted) progress.set_count(what, ++done, total);
    }
};

// One symbol library file, drawn whole by one kicad-cli run into its own folder.
struct Library {
    std::string file;
    fs::path folder;
    bool exists = false;  // a library whose file is gone is not run: its symbols come from the copies
    bool drawn = false;   // the run succeeded; its files may still lack a symbol
};

// One picture the items need: the root sheet, or one symbol of one library file.
struct Drawing {
    bool root = false;
    std::size_t library = NO_LIBRARY;
    std::string symbol;  // symbol name (parts) or the root's part number
    fs::path folder;     // its own folder for a run of its own (the root, a symbol drawn alone)
    std::string error;   // why the root sheet's run failed, why a symbol got no picture
    bool attempted = false;
    std::optional<fs::path> png;
    std::vector<std::string> copies;  // names the schematic's copy of the symbol may have
    bool from_copy = false;           // its library gave no drawing: drawn from the schematic's copy
    const SymbolCopy* copy = nullptr;
    std::string copy_name;  // the copy's name in the temporary library
};

struct Wanted {
    std::size_t catalog = 0;
    std::size_t drawing = 0;
    std::string thumbnail;
    std::string part_number;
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

ExportSymbolSvgOptions symbol_options(const std::string& symbol) {
    ExportSymbolSvgOptions options;
    options.symbol = symbol;  // empty: every symbol of the library
    options.include_hidden_pins = true;
    options.include_hidden_fields = true;
    return options;
}

// kicad-cli makes only the last level of its output folder, and runs side by side would race for the
// shared parent: the whole path is made here. Errors are left to kicad-cli to report.
void make_folder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
}

// The root sheet and the sheets beside it: a hierarchy's files usually share the project's folder.
std::uintmax_t schematic_bytes(const fs::path& root) {
    std::error_code error;
    std::uintmax_t total = 0;
    const auto size = fs::file_size(root, error);
    if (!error) total += size;
    for (fs::directory_iterator it(root.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        if (it->path().extension() != ".kicad_sch" || it->path().filename() == root.filename()) continue;
        std::error_code size_error;
        const auto bytes = it->file_size(size_error);
        if (!size_error) total += bytes;
    }
    return total;
}

std::string seconds_text(std::chrono::milliseconds limit) {
    return fmt::format("{}", static_cast<double>(limit.count()) / 1000.0);
}

// The PNG beside the SVG; false (logged) when the drawing cannot be rasterised.
std::optional<fs::path> rasterise(const fs::path& svg_path) {
    fs::path png_path = svg_path;
    png_path.replace_extension(".png");
    try {
        svg_data_to_png(svg_path, png_path, THUMBNAIL_SIZE, THUMBNAIL_SIZE);
    } catch (const std::exception& e) {
        CLOG_WARNING(extractor_log(), "Failed to convert {}: {}", svg_path.string(), e.what());
        return std::nullopt;
    }
    CLOG_INFO(extractor_log(), "Converted: {} -> {}", svg_path.string(), png_path.string());
    return png_path;
}

bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Why a symbol's library gave no drawing, for the finding that names it.
std::string library_failure(const Drawing& drawing, const std::vector<Library>& libraries) {
    if (drawing.library == NO_LIBRARY) return "its library is in no library table";
    const Library& library = libraries[drawing.library];
    return library.exists ? "kicad-cli could not draw it from its library " + library.file
                          : "its library " + library.file + " cannot be found";
}

// Runs work(i) for i in [0, count) on up to `threads` threads, each taking the next index in order,
// until all are taken or the run is cancelled.
template <typename Work>
void run_in_order(std::size_t count, unsigned threads, RunProgress& progress, Work work) {
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
        for (;;) {
            if (progress.is_cancelled()) return;
            const std::size_t i = next++;
            if (i >= count) return;
            work(i);
        }
    };
    const std::size_t used = std::min<std::size_t>(threads, std::max<std::size_t>(1, count));
    std::vector<std::thread> pool;
    for (std::size_t j = 1; j < used; ++j) pool.emplace_back(worker);
    worker();
    for (auto& thread : pool) thread.join();
}

}  // namespace

unsigned effective_jobs(unsigned jobs) {
    if (jobs != 0) return jobs;
    return std::clamp(std::thread::hardware_concurrency(), 1u, MAX_DEFAULT_DRAWING_JOBS);
}

std::chrono::milliseconds root_drawing_timeout(std::chrono::milliseconds base,
                                               std::uintmax_t schematic_bytes) {
    return limit_for_size(base, ROOT_DRAWING_ALLOWANCE_PER_MIB, schematic_bytes);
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
    // A Cancel kills the drawings under way (kicad-cli and its children) instead of waiting for them.
    const StopRequest stop = [&progress] { return progress.is_cancelled(); };

    // Which drawings the items need, each (library file, symbol) once, in order of first need; and
    // the library files they come from, in the same order.
    std::vector<Drawing> drawings;
    std::map<std::pair<std::string, std::string>, std::size_t> drawing_index;
    std::vector<Library> libraries;
    std::map<std::string, std::size_t> library_index;
    std::vector<Wanted> wanted;
    std::vector<std::pair<std::string, std::string>> not_drawn;  // part number, why
    std::set<std::string> named_not_drawn;
    const auto add_not_drawn = [&](const std::string& part_number, const std::string& why) {
        if (named_not_drawn.insert(part_number).second) not_drawn.emplace_back(part_number, why);
    };
    for (std::size_t c = 0; c < catalogs.size(); ++c) {
        for (const auto& [part_number, thumbnail] : catalogs[c].second) {
            if (cancelled()) return {};
            const auto symbol = extractor.thumbnails.find(part_number);
            if (symbol == extractor.thumbnails.end()) continue;
            CLOG_DEBUG(extractor_log(), "Iterating: {}", part_number);
            const bool root = part_number == extractor.bom_name;
            std::optional<std::string> library;
            std::vector<std::string> copies;
            if (!root) {
                const auto reference = extractor.library_references.find(part_number);
                if (reference != extractor.library_references.end() && reference->second &&
                    !reference->second->empty())
                    library = *reference->second;
                const auto names = extractor.symbol_copies.find(part_number);
                if (names != extractor.symbol_copies.end()) copies = names->second;
            }
            if (!thumbnail || !is_plain_file_name(*thumbnail)) continue;
            // A symbol without a library file is known by its copy's name: two libraries that are
            // both gone may each have an "R".
            const auto key =
                root      ? std::make_pair(std::string("\n"), part_number)
                : library ? std::make_pair(*library, symbol->second)
                          : std::make_pair(std::string(), copies.empty() ? symbol->second : copies.front());
            auto [it, inserted] = drawing_index.emplace(key, drawings.size());
            if (inserted) {
                Drawing drawing;
                drawing.root = root;
                drawing.symbol = root ? part_number : symbol->second;
                drawing.folder = drawings_folder / std::to_string(drawings.size());
                if (!is_plain_file_name(svg_name(drawing))) {
                    drawing_index.erase(it);
                    add_not_drawn(part_number,
                                  "its symbol's name " + drawing.symbol + " cannot be used as a file name");
                    continue;
                }
                if (library) {
                    const auto [lib, new_library] = library_index.emplace(*library, libraries.size());
                    if (new_library) {
                        Library entry{*library,
                                      drawings_folder / ("library-" + std::to_string(libraries.size()))};
                        entry.exists = is_file(platform::path_from_utf8(entry.file));
                        if (!entry.exists)
                            CLOG_WARNING(extractor_log(),
                                         "The symbol library {} cannot be found: its symbols are drawn "
                                         "from the schematic's copies",
                                         entry.file);
                        libraries.push_back(std::move(entry));
                    }
                    drawing.library = lib->second;
                }
                drawing.copies = std::move(copies);
                drawings.push_back(std::move(drawing));
            }
            wanted.push_back({c, it->second, *thumbnail, part_number});
        }
    }

    const unsigned cli_jobs = effective_jobs(options.drawing_jobs);
    const unsigned raster_jobs =
        options.drawing_jobs != 0 ? options.drawing_jobs : std::max(1u, std::thread::hardware_concurrency());
    std::atomic<std::size_t> started{0};
    const auto root_drawing =
        std::find_if(drawings.begin(), drawings.end(), [](const Drawing& d) { return d.root; });
    const std::chrono::milliseconds root_limit =
        root_drawing_timeout(options.root_sheet_timeout.value_or(options.drawing_timeout),
                             schematic_bytes(extractor.schematic_path));

    // kicad-cli: the root sheet and each library file once, at most cli_jobs at a time, in order of
    // first need.
    std::vector<std::size_t> runs;  // library index, or NO_LIBRARY for the root sheet
    {
        std::vector<bool> queued(libraries.size(), false);
        for (const auto& drawing : drawings) {
            if (drawing.root) {
                runs.push_back(NO_LIBRARY);
            } else if (drawing.library != NO_LIBRARY && !queued[drawing.library]) {
                queued[drawing.library] = true;
                if (libraries[drawing.library].exists) runs.push_back(drawing.library);
            }
        }
    }
    // Counted per library run, then per symbol: a large design spends minutes here.
    std::atomic<std::size_t> libraries_done{0}, symbols_done{0};
    if (!runs.empty()) progress.set_count(DRAWING_LIBRARIES, 0, runs.size());
    run_in_order(runs.size(), cli_jobs, progress, [&](std::size_t i) {
        const CountWhenDone count{progress, DRAWING_LIBRARIES, libraries_done, runs.size()};
        ++started;
        try {
            if (runs[i] == NO_LIBRARY) {
                Drawing& root = *root_drawing;
                make_folder(root.folder);
                // Page 1 only: every page of a large hierarchy takes longer than the time limit.
                ExportSchematicSvgOptions sheet;
                sheet.pages = "1";
                KiCadWrapper::export_schematic_svg(platform::path_from_utf8(extractor.kicad_cli),
                                                   extractor.schematic_path, root.folder, sheet, root_limit,
                                                   stop);
            } else {
                Library& library = libraries[runs[i]];
                make_folder(library.folder);
                KiCadWrapper::export_symbol_svg(platform::path_from_utf8(extractor.kicad_cli),
                                                platform::path_from_utf8(library.file), library.folder,
                                                symbol_options(""), options.drawing_timeout, stop);
                library.drawn = true;
            }
        } catch (const std::exception& e) {
            // The runner has logged the command; the root sheet is reported below, a library's
            // symbols are drawn one by one.
            if (runs[i] == NO_LIBRARY)
                root_drawing->error = e.what();
            else
                CLOG_WARNING(extractor_log(),
                             "Drawing the library {} failed, its symbols are drawn one by one: {}",
                             libraries[runs[i]].file, e.what());
        }
    });

    // Pick each needed drawing, draw alone what the library run did not produce, and rasterise; the
    // semaphore keeps those extra kicad-cli runs within the same cap.
    Slots cli_slots(cli_jobs);
    if (!drawings.empty()) progress.set_count(DRAWING_SYMBOLS, 0, drawings.size());
    run_in_order(drawings.size(), raster_jobs, progress, [&](std::size_t i) {
        CountWhenDone count{progress, DRAWING_SYMBOLS, symbols_done, drawings.size()};
        Drawing& drawing = drawings[i];
        drawing.attempted = true;
        fs::path svg_path = drawing.folder / svg_name(drawing);
        if (!drawing.root && drawing.library != NO_LIBRARY && libraries[drawing.library].exists) {
            const Library& library = libraries[drawing.library];
            if (library.drawn && is_file(library.folder / svg_name(drawing))) {
                svg_path = library.folder / svg_name(drawing);
            } else {
                if (library.drawn)
                    CLOG_INFO(extractor_log(), "The library {} run wrote no {}; drawing {} alone",
                              library.file, svg_name(drawing), drawing.symbol);
                make_folder(drawing.folder);
                cli_slots.acquire();
                ++started;
                try {
                    KiCadWrapper::export_symbol_svg(
                        platform::path_from_utf8(extractor.kicad_cli), platform::path_from_utf8(library.file),
                        drawing.folder, symbol_options(drawing.symbol), options.drawing_timeout, stop);
                } catch (const std::exception&) {
                    // the runner has logged the command; the thumbnail is dropped
                }
                cli_slots.release();
            }
        }
        if (!drawing.root && !is_file(svg_path)) {
            drawing.from_copy = true;
            count.counted = false;
            return;
        }
        if (is_file(svg_path))
            drawing.png = rasterise(svg_path);
        else if (drawing.root && drawing.error.empty())
            drawing.error = "kicad-cli wrote no " + svg_name(drawing);
        if (!drawing.png && !drawing.root) drawing.error = "its drawing could not be turned into a picture";
    });

    // What the libraries did not give is drawn from the schematic's copies, all in one library and
    // one run; a copy that run did not draw is tried alone, so one damaged copy costs only its own.
    std::vector<std::size_t> from_copy;
    for (std::size_t i = 0; i < drawings.size(); ++i)
        if (drawings[i].from_copy) from_copy.push_back(i);
    if (!from_copy.empty() && !progress.is_cancelled()) {
        std::vector<fs::path> sheets;
        for (const auto& sheet : KiCadHelper::read_hierarchy(extractor.schematic_path).files)
            if (sheet.exists) sheets.push_back(sheet.path);
        const SchematicSymbolCopies copies = SchematicSymbolCopies::from_files(sheets);
        CopyLibrary library;
        for (const std::size_t i : from_copy) {
            Drawing& drawing = drawings[i];
            for (const auto& name : drawing.copies)
                if ((drawing.copy = copies.find(name)) != nullptr) break;
            if (drawing.copy != nullptr) drawing.copy_name = library.add(*drawing.copy);
        }
        const fs::path copies_library = drawings_folder / "schematic-copies.kicad_sym";
        const fs::path copies_folder = drawings_folder / "schematic-copies";
        bool copies_drawn = false;
        if (!library.empty()) {
            make_folder(copies_folder);
            ++started;
            try {
                platform::replace_file_atomically(copies_library, library.text());
                KiCadWrapper::export_symbol_svg(platform::path_from_utf8(extractor.kicad_cli), copies_library,
                                                copies_folder, symbol_options(""), options.drawing_timeout,
                                                stop);
                copies_drawn = true;
            } catch (const std::exception& e) {
                CLOG_WARNING(extractor_log(),
                             "Drawing the schematic's copies failed, each is drawn alone: {}", e.what());
            }
        }
        std::atomic<std::size_t> drawn_from_copy{0};
        run_in_order(from_copy.size(), raster_jobs, progress, [&](std::size_t k) {
            const CountWhenDone count{progress, DRAWING_SYMBOLS, symbols_done, drawings.size()};
            Drawing& drawing = drawings[from_copy[k]];
            const std::string why = library_failure(drawing, libraries);
            if (drawing.copy == nullptr) {
                drawing.error = why + " and the schematic keeps no copy of it";
                return;
            }
            const std::string svg = drawing.copy_name + "_unit1.svg";
            fs::path svg_path = copies_folder / svg;
            if (!copies_drawn || !is_file(svg_path)) {
                const fs::path own =
                    drawings_folder / ("copy-" + std::to_string(from_copy[k]) + ".kicad_sym");
                make_folder(drawing.folder);
                cli_slots.acquire();
                ++started;
                try {
                    platform::replace_file_atomically(own, library.text_of(*drawing.copy));
                    KiCadWrapper::export_symbol_svg(platform::path_from_utf8(extractor.kicad_cli), own,
                                                    drawing.folder, symbol_options(""),
                                                    options.drawing_timeout, stop);
                } catch (const std::exception&) {
                    // the runner has logged the command; the symbol is reported below
                }
                cli_slots.release();
                svg_path = drawing.folder / svg;
            }
            if (!is_file(svg_path)) {
                drawing.error = why + " and kicad-cli could not draw the schematic's copy of it";
                return;
            }
            drawing.png = rasterise(svg_path);
            if (drawing.png)
                ++drawn_from_copy;
            else
                drawing.error = "its drawing could not be turned into a picture";
        });
        CLOG_INFO(extractor_log(), "Drawn from the schematic's copy: {} symbols ({} in the copies library)",
                  drawn_from_copy.load(), library.size());
    }

    if (stats != nullptr) {
        stats->drawings_started += started;
        for (const auto& drawing : drawings)
            if (drawing.attempted && !drawing.png) ++stats->drawings_failed;
    }
    if (cancelled()) return {};

    if (root_drawing != drawings.end() && !root_drawing->png) {
        const std::string sheet = extractor.schematic_path.filename().string();
        const std::string finding = "The root sheet " + sheet + " could not be drawn (time limit " +
                                    seconds_text(root_limit) +
                                    " s), so the root assembly has no thumbnail: " + root_drawing->error;
        CLOG_WARNING(extractor_log(), "{}", finding);
        if (options.warnings != nullptr) options.warnings->push_back(finding);
    }

    CatalogThumbnails result;
    for (const auto& catalog : catalogs) result.emplace_back(catalog.first, std::vector<fs::path>{});
    for (const auto& item : wanted) {
        if (cancelled()) return {};
        const Drawing& drawing = drawings[item.drawing];
        const auto& png_path = drawing.png;
        if (!png_path) {
            add_not_drawn(item.part_number,
                          drawing.root ? drawing.error : "symbol " + drawing.symbol + ": " + drawing.error);
            continue;
        }
        const fs::path new_image_path = options.folder / item.thumbnail;
        CLOG_DEBUG(extractor_log(), "Renaming: from [{}] to [{}]", png_path->string(),
                   new_image_path.string());
        fs::copy_file(*png_path, new_image_path, fs::copy_options::overwrite_existing);
        CLOG_DEBUG(extractor_log(), "Renamed: from [{}] to [{}]", png_path->string(),
                   new_image_path.string());
        result[item.catalog].second.push_back(new_image_path);
        if (stats != nullptr) ++stats->thumbnails;
    }
    for (const auto& [part_number, why] : not_drawn)
        CLOG_WARNING(extractor_log(), "No thumbnail for {}: {}", part_number, why);
    if (options.not_drawn != nullptr)
        options.not_drawn->insert(options.not_drawn->end(), not_drawn.begin(), not_drawn.end());
    return result;
}

}  // namespace caldrix
