// From netlist to upload documents on the 20,000-reference benchmark project: BomXmlParser, then
// the item builder (part list and catalog items), then the wire text of the part-list payload and of
// one catalog payload holding every distinct catalog item. Python's ElementTree parse of the same
// file runs in the same program as the baseline. Each side's peak memory is measured in a process
// of its own.
//
//   bench_build_documents [--project bench_20k] [--field NAME] [google-benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "caldrix_sdk/bom_document.h"
#include "common/logger.h"
#include "extraction/extractor.h"
#include "kicad_interface/bom_xml_parser.h"
#include "support/bench_support.h"

namespace {

using namespace caldrix;
namespace bench = caldrix::bench;

std::string g_project = "bench_20k";
std::string g_field = "Symbol Full Name (Default)";
std::filesystem::path g_netlist;
std::map<std::string, double> g_seconds;  // mean seconds per run of each benchmark

struct Built {
    std::size_t part_list_items = 0;
    std::size_t catalog_items = 0;
    std::size_t payload_bytes = 0;
};

// Everything a run does between the netlist and the first request, except the service lookups: the
// catalog payload holds the catalog list (one item per part number), as catalog assignment sends it
// before it splits the items over catalogs.
Built build_documents(const BomXmlParser& parsed, bool thumbnails) {
    Extractor extractor(parsed, std::filesystem::path("/bench") / (g_project + ".kicad_sch"), g_field, false,
                        {"kicad-cli", thumbnails});
    extractor.get_part_list();
    BomStructure part_list;
    part_list.add_bom(*extractor.bom_document);
    const std::string part_list_text = part_list.toJson();

    BomDocument catalog("KiCad Items", "KiCad Items");
    for (const auto& item : extractor.item_list) catalog.add_item(item);
    BomStructure catalog_payload;
    catalog_payload.add_part_catalog(std::move(catalog));
    const std::string catalog_text = catalog_payload.toJson();
    return {extractor.bom_document->items().size(), extractor.item_list.size(),
            part_list_text.size() + catalog_text.size()};
}

template <typename Work>
void timed(benchmark::State& state, const std::string& key, Work work) {
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        work(state);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    g_seconds[key] = total / static_cast<double>(state.iterations());
}

void BM_Parse(benchmark::State& state) {
    timed(state, "parse", [](benchmark::State&) {
        BomXmlParser parsed(g_netlist);
        benchmark::DoNotOptimize(parsed.components.data());
    });
}

void BM_ParseAndBuild(benchmark::State& state) {
    const bool thumbnails = state.range(0) != 0;
    Built built;
    timed(state, thumbnails ? "parse+build, thumbnails" : "parse+build", [&](benchmark::State&) {
        BomXmlParser parsed(g_netlist);
        built = build_documents(parsed, thumbnails);
    });
    state.counters["part_list_items"] = static_cast<double>(built.part_list_items);
    state.counters["catalog_items"] = static_cast<double>(built.catalog_items);
    state.counters["payload_MB"] = static_cast<double>(built.payload_bytes) / (1024.0 * 1024.0);
}

void BM_BuildOnly(benchmark::State& state) {
    BomXmlParser parsed(g_netlist);
    timed(state, "build",
          [&](benchmark::State&) { benchmark::DoNotOptimize(build_documents(parsed, false)); });
}

// mode "parse": ElementTree.parse only; "read": parse plus the reader's lists of dicts.
void python_baseline(benchmark::State& state, const std::string& mode, const std::string& key) {
    const auto script = (bench::source_dir() / "python/et_parse.py").string();
    double total = 0;
    for (auto _ : state) {
        auto run = bench::run_measured({"python3", script, mode, g_netlist.string()});
        if (run.exit_code != 0) {
            state.SkipWithError("python3 baseline failed");
            return;
        }
        std::istringstream out(run.stdout_text);
        double seconds = 0;
        out >> seconds;
        state.SetIterationTime(seconds);  // the interpreter's start-up is not counted
        total += seconds;
    }
    g_seconds[key] = total / static_cast<double>(state.iterations());
}

void BM_PythonElementTreeParse(benchmark::State& state) {
    python_baseline(state, "parse", "ElementTree.parse");
}
void BM_PythonElementTreeRead(benchmark::State& state) {
    python_baseline(state, "read", "ElementTree read");
}

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ParseAndBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PythonElementTreeParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_PythonElementTreeRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

double child_peak(const bench::ChildRun& run, int field_index) {
    // The figures are on the last line (anything a program printed before them is skipped).
    std::string text = run.stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::istringstream out(
        text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1));
    double value = 0;
    for (int i = 0; i <= field_index; ++i) out >> value;
    return value;
}

void report(std::ostream& out) {
    const auto ours = bench::run_measured(
        {bench::self_path().string(), "--build-once", g_netlist.string(), g_field, g_project});
    const auto script = (bench::source_dir() / "python/et_parse.py").string();
    const auto python_parse = bench::run_measured({"python3", script, "parse", g_netlist.string()});
    const auto python_read = bench::run_measured({"python3", script, "read", g_netlist.string()});
    const double ours_peak = child_peak(ours, 0), python_peak = child_peak(python_parse, 2);
    const double size_mb = static_cast<double>(std::filesystem::file_size(g_netlist)) / (1024.0 * 1024.0);
    const double python = g_seconds["ElementTree.parse"], full = g_seconds["parse+build"];

    out << "\nNetlist: " << g_netlist << " (" << size_mb << " MB), part-number field \"" << g_field << "\"\n";
    out << "  parse (BomXmlParser)                      " << g_seconds["parse"] * 1000 << " ms\n";
    out << "  build (builder + both payload texts)      " << g_seconds["build"] * 1000 << " ms\n";
    out << "  parse + build                             " << full * 1000 << " ms, peak RSS " << ours_peak
        << " MB\n";
    out << "  parse + build, thumbnail mode             " << g_seconds["parse+build, thumbnails"] * 1000
        << " ms\n";
    out << "  Python ElementTree.parse alone (baseline) " << python * 1000 << " ms, peak RSS " << python_peak
        << " MB\n";
    out << "  Python ElementTree + dicts (baseline)     " << g_seconds["ElementTree read"] * 1000
        << " ms, peak RSS " << child_peak(python_read, 2) << " MB\n";
    if (full > 0) {
        out << "  ElementTree.parse / (parse + build):      " << python / full << "x (goal: at least 10x) "
            << (python / full >= 10 ? "met" : "NOT met") << "\n";
        out << "  ElementTree + dicts / (parse + build):    " << g_seconds["ElementTree read"] / full
            << "x\n";
    }
    out << "  peak RSS / netlist size:                  " << ours_peak / size_mb
        << "x (goal: under 3x = " << 3 * size_mb << " MB) " << (ours_peak < 3 * size_mb ? "met" : "NOT met")
        << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // The builder logs two debug lines per component, as in a real run; keep them out of the user's
    // own log folder.
    const auto log_folder =
        std::filesystem::temp_directory_path() / ("caldrix-bench-logs-" + std::to_string(::getpid()));
    LoggerFactory::use_stderr_console();  // standard output carries the figures
    LoggerFactory::initialize_in(log_folder);

    // Child mode for the memory figure: one parse and build, then exit.
    if (argc == 5 && std::strcmp(argv[1], "--build-once") == 0) {
        g_field = argv[3];
        g_project = argv[4];
        BomXmlParser parsed(argv[2]);
        Built built = build_documents(parsed, false);
        std::cout << bench::own_peak_rss_mb() << " " << built.part_list_items << "\n";
        std::filesystem::remove_all(log_folder);
        return 0;
    }
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc) {
            g_project = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--field") == 0 && i + 1 < argc) {
            g_field = argv[++i];
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    g_netlist = bench::exported_netlist(g_project);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report(std::cout);
    std::filesystem::remove_all(log_folder);
    return 0;
}
