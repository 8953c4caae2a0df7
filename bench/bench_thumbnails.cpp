// The thumbnail stage on a benchmark project with a component field as part number (default: MPN on
// bench_1k): every distinct part number needs a 300x300 PNG of its symbol, the root assembly one of
// the root sheet. Three ways, measured in the same run on the same inputs:
//   pipeline            prepare_thumbnails: each library file drawn whole by one kicad-cli run (a
//                       few at once), the needed symbols picked from it and rasterised in parallel
//   pipeline, 1 job     the same, one kicad-cli run and one rasterisation at a time
//   one per part number the plain sequence: one kicad-cli run (all sheets for the root) and one
//                       rasterisation per part number, one after the other
// Reported per way: wall time, kicad-cli processes started, thumbnails made; the distinct library
// files (the pipeline should start at most one run per file plus the root sheet); and the speed-up of
// the pipeline over the plain sequence.
//
// The netlist of a project whose symbols come from KiCad's global libraries lists no library files,
// so the benchmark resolves "<lib>.kicad_sym" in KiCad's symbol folder (KICAD9_SYMBOL_DIR, default
// /usr/share/kicad/symbols) to give every part its drawing.
//
//   bench_thumbnails [--project bench_1k] [--field MPN] [--jobs N] [google-benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>

#include "caldrix_sdk/bom_document.h"
#include "common/notifier.h"
#include "extraction/catalog_assignment.h"
#include "extraction/extractor.h"
#include "extraction/svg_raster.h"
#include "extraction/thumbnails.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_wrapper.h"
#include "support/bench_support.h"

namespace {

using namespace caldrix;
namespace bench = caldrix::bench;
namespace fs = std::filesystem;

std::string g_project = "bench_1k";
std::string g_field = "MPN";
unsigned g_jobs = 0;

struct Outcome {
    double seconds = 0;
    std::size_t processes = 0;
    std::size_t thumbnails = 0;
};
std::map<std::string, Outcome> g_outcomes;

std::string cli_path() {
    const char* cli = std::getenv("CALDRIX_KICAD_CLI");
    return cli != nullptr && *cli != '\0' ? cli : "kicad-cli";
}
fs::path symbol_dir() {
    const char* dir = std::getenv("KICAD9_SYMBOL_DIR");
    return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path("/usr/share/kicad/symbols");
}
fs::path schematic() {
    return bench::projects_dir() / g_project / (g_project + ".kicad_sch");
}

const BomXmlParser& netlist() {
    static const BomXmlParser parsed(bench::exported_netlist(g_project));
    return parsed;
}

// What the thumbnail stage receives: part number -> symbol and library file, and one catalog whose
// image list holds every part number (the root first) with a fresh thumbnail name.
struct Inputs {
    std::map<std::string, std::string> thumbnails;
    std::map<std::string, std::optional<std::string>> library_references;
    CatalogImages catalogs;
};
const Inputs& inputs() {
    static const Inputs made = [] {
        Inputs in;
        const std::string root = g_project;
        in.thumbnails[root] = root;
        ImageList images = {{root, new_thumbnail_name()}};
        for (const auto& component : netlist().components) {
            const std::string* field = component.fields.find(g_field);
            if (field == nullptr || !component.libsource) continue;
            const std::string& part_number = *field;
            if (part_number.empty() || in.thumbnails.count(part_number)) continue;
            in.thumbnails[part_number] = component.libsource->part;
            in.library_references[part_number] =
                (symbol_dir() / (component.libsource->lib + ".kicad_sym")).string();
            images.emplace_back(part_number, new_thumbnail_name());
        }
        in.catalogs.emplace_back("bench", std::move(images));
        return in;
    }();
    return made;
}

void pipeline(benchmark::State& state, unsigned jobs, const std::string& key) {
    for (auto _ : state) {
        const fs::path folder =
            fs::temp_directory_path() / ("caldrix-bench-thumbs-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        Extractor extractor(netlist(), schematic(), g_field, false, {cli_path(), true});
        extractor.thumbnails = inputs().thumbnails;
        extractor.library_references = inputs().library_references;
        RecordingProgress reporter;
        RunProgress progress(reporter);
        ThumbnailStats stats;
        ThumbnailOptions options;
        options.folder = folder;
        options.drawing_jobs = jobs;
        const auto start = std::chrono::steady_clock::now();
        const auto made = prepare_thumbnails(extractor, inputs().catalogs, progress, options, &stats);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        g_outcomes[key] = {seconds, stats.drawings_started, made.empty() ? 0 : made[0].second.size()};
        state.counters["processes"] = double(stats.drawings_started);
        state.counters["thumbnails"] = double(g_outcomes[key].thumbnails);
        fs::remove_all(folder);
    }
}

void BM_Pipeline(benchmark::State& state) {
    pipeline(state, g_jobs, "pipeline");
}
void BM_PipelineOneJob(benchmark::State& state) {
    pipeline(state, 1, "pipeline, 1 job");
}

// The plain sequence: every part number on its own, drawn, rasterised and renamed before the next.
void BM_OneProcessPerPartNumber(benchmark::State& state) {
    for (auto _ : state) {
        const fs::path folder =
            fs::temp_directory_path() / ("caldrix-bench-seq-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        const Inputs& in = inputs();
        Outcome outcome;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& [part_number, thumbnail] : in.catalogs[0].second) {
            const bool root = part_number == g_project;
            const std::string symbol = in.thumbnails.at(part_number);
            ++outcome.processes;
            try {
                if (root) {
                    KiCadWrapper::export_schematic_svg(cli_path(), schematic(), folder);
                } else {
                    ExportSymbolSvgOptions options;
                    options.symbol = symbol;
                    options.include_hidden_pins = true;
                    options.include_hidden_fields = true;
                    KiCadWrapper::export_symbol_svg(cli_path(), *in.library_references.at(part_number),
                                                    folder, options);
                }
                const fs::path svg = folder / (root ? part_number + ".svg" : symbol + "_unit1.svg");
                if (!fs::exists(svg)) continue;
                fs::path png = svg;
                png.replace_extension(".png");
                svg_data_to_png(svg, png, 300, 300);
                fs::rename(png, folder / *thumbnail);
                ++outcome.thumbnails;
            } catch (const std::exception&) {
                // a lost thumbnail, as in the pipeline
            }
        }
        outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(outcome.seconds);
        g_outcomes["one per part number"] = outcome;
        state.counters["processes"] = double(outcome.processes);
        state.counters["thumbnails"] = double(outcome.thumbnails);
        fs::remove_all(folder);
    }
}

BENCHMARK(BM_Pipeline)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_PipelineOneJob)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_OneProcessPerPartNumber)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc) {
            g_project = argv[++i];
        } else if (std::strcmp(argv[i], "--field") == 0 && i + 1 < argc) {
            g_field = argv[++i];
        } else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) {
            g_jobs = unsigned(std::stoul(argv[++i]));
        } else {
            args.push_back(argv[i]);
        }
    }
    std::size_t symbols = 0;
    std::set<std::string> library_files;
    for (const auto& [part_number, file] : inputs().library_references)
        if (file) library_files.insert(*file);
    {
        std::set<std::pair<std::string, std::string>> distinct;
        for (const auto& [part_number, symbol] : inputs().thumbnails)
            distinct.emplace(inputs().library_references.count(part_number)
                                 ? inputs().library_references.at(part_number).value_or("")
                                 : "",
                             symbol);
        symbols = distinct.size();
    }
    std::cout << g_project << ", part number field " << g_field << ": " << inputs().catalogs[0].second.size()
              << " part numbers (root included) over " << symbols << " distinct drawings from "
              << library_files.size() << " library files; " << effective_jobs(g_jobs)
              << " kicad-cli runs at once\n";
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::cout << "\n"
              << std::left << std::setw(22) << "way" << std::right << std::setw(10) << "seconds"
              << std::setw(12) << "processes" << std::setw(12) << "thumbnails"
              << "\n";
    for (const auto& [key, outcome] : g_outcomes)
        std::cout << std::left << std::setw(22) << key << std::right << std::setw(10) << std::fixed
                  << std::setprecision(1) << outcome.seconds << std::setw(12) << outcome.processes
                  << std::setw(12) << outcome.thumbnails << "\n";
    const auto base = g_outcomes.find("one per part number");
    for (const char* key : {"pipeline", "pipeline, 1 job"}) {
        const auto found = g_outcomes.find(key);
        if (base != g_outcomes.end() && found != g_outcomes.end() && found->second.seconds > 0)
            std::cout << "speed-up of " << key << " over one per part number: " << std::setprecision(1)
                      << base->second.seconds / found->second.seconds << "x\n";
    }
    return 0;
}
