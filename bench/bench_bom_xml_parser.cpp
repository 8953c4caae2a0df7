// Reading kicad-cli's python-bom netlist of the 20,000-reference benchmark project: BomXmlParser
// against Python's ElementTree on the same file, in the same run. Reports time per parse, the
// ratio, and each side's peak memory (measured in a child process of its own).
//
//   bench_bom_xml_parser [--project bench_20k] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "kicad_interface/bom_xml_parser.h"
#include "support/bench_support.h"

namespace {

using caldrix::BomXmlParser;
namespace bench = caldrix::bench;

std::string g_project = "bench_20k";
std::filesystem::path g_netlist;
// Mean seconds per parse of each benchmark, filled as they run.
std::map<std::string, double> g_seconds;

void BM_BomXmlParser(benchmark::State& state) {
    std::size_t components = 0;
    double total = 0;
    for (auto _ : state) {
        // Timed with the record's destruction, to err against ourselves.
        auto start = std::chrono::steady_clock::now();
        {
            BomXmlParser parser(g_netlist);
            components = parser.components.size();
            benchmark::DoNotOptimize(parser.components.data());
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["components"] = static_cast<double>(components);
    g_seconds["BomXmlParser"] = total / static_cast<double>(state.iterations());
}

// mode "parse": ElementTree.parse only; "read": parse plus the same lists of dicts.
void python_baseline(benchmark::State& state, const std::string& mode, const std::string& key) {
    auto script = (bench::source_dir() / "python/et_parse.py").string();
    double total = 0, components = 0;
    for (auto _ : state) {
        auto run = bench::run_measured({"python3", script, mode, g_netlist.string()});
        if (run.exit_code != 0) {
            state.SkipWithError("python3 baseline failed");
            return;
        }
        std::istringstream out(run.stdout_text);
        double seconds = 0;
        out >> seconds >> components;
        state.SetIterationTime(seconds);  // the interpreter's start-up is not counted
        total += seconds;
    }
    state.counters["components"] = components;
    g_seconds[key] = total / static_cast<double>(state.iterations());
}

void BM_PythonElementTreeParse(benchmark::State& state) {
    python_baseline(state, "parse", "ElementTree.parse");
}
void BM_PythonElementTreeRead(benchmark::State& state) {
    python_baseline(state, "read", "ElementTree read");
}

BENCHMARK(BM_BomXmlParser)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PythonElementTreeParse)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_PythonElementTreeRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Peak memory of one parse, each in a fresh process.
void report(std::ostream& out) {
    auto ours = bench::run_measured({bench::self_path().string(), "--parse-once", g_netlist.string()});
    std::istringstream ours_out(ours.stdout_text);
    double ours_components = 0, ours_peak = 0;
    ours_out >> ours_components >> ours_peak;
    auto script = (bench::source_dir() / "python/et_parse.py").string();
    auto python_parse = bench::run_measured({"python3", script, "parse", g_netlist.string()});
    auto python_read = bench::run_measured({"python3", script, "read", g_netlist.string()});
    auto baseline = bench::run_measured({"python3", script, "idle", g_netlist.string()});
    // Each child reports its own peak (VmHWM): the rusage figure of a spawned child also counts
    // this process's memory from before the exec.
    auto peak = [](const bench::ChildRun& run) {
        std::istringstream out(run.stdout_text);
        double first = 0, second = 0, peak_mb = 0;
        out >> first >> second >> peak_mb;
        return peak_mb;
    };

    auto size_mb = static_cast<double>(std::filesystem::file_size(g_netlist)) / (1024.0 * 1024.0);
    out << "\nNetlist: " << g_netlist << " (" << size_mb << " MB)\n";
    out << "  BomXmlParser (parse + record)      " << g_seconds["BomXmlParser"] * 1000 << " ms, peak RSS "
        << ours_peak << " MB\n";
    out << "  Python ElementTree.parse           " << g_seconds["ElementTree.parse"] * 1000
        << " ms, peak RSS " << peak(python_parse) << " MB\n";
    out << "  Python ElementTree + dicts         " << g_seconds["ElementTree read"] * 1000 << " ms, peak RSS "
        << peak(python_read) << " MB\n";
    out << "  (an idle python3 process: peak RSS " << peak(baseline) << " MB)\n";
    if (g_seconds["BomXmlParser"] > 0) {
        out << "  Speed-up over ElementTree.parse:   "
            << g_seconds["ElementTree.parse"] / g_seconds["BomXmlParser"] << "x\n";
        out << "  Speed-up over ElementTree + dicts: "
            << g_seconds["ElementTree read"] / g_seconds["BomXmlParser"] << "x\n";
    }
    if (ours_peak > 0) {
        out << "  Peak memory, ElementTree.parse / ours: " << peak(python_parse) / ours_peak << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Child mode for the memory figure: one parse, then exit.
    if (argc == 3 && std::strcmp(argv[1], "--parse-once") == 0) {
        BomXmlParser parser(argv[2]);
        std::cout << parser.components.size() << " " << bench::own_peak_rss_mb() << "\n";
        return 0;
    }
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc) {
            g_project = argv[++i];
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
    return 0;
}
