#pragma once
// Shared pieces of the benchmark programs: where the data lives, netlists exported once and
// cached, and child processes measured for wall time and peak memory.
#include <filesystem>
#include <string>
#include <vector>

namespace caldrix::bench {

// ../shared/bench/projects, or CALDRIX_BENCH_PROJECTS when set.
std::filesystem::path projects_dir();
// <build>/bench/cache, or CALDRIX_BENCH_CACHE when set.
std::filesystem::path cache_dir();
// This folder of the source tree (for the Python baselines in python/).
std::filesystem::path source_dir();

// The python-bom netlist of a benchmark project (e.g. "bench_20k"), exported once with kicad-cli
// (from a temporary copy of the project) and then taken from the cache. kicad-cli: CALDRIX_KICAD_CLI
// or "kicad-cli" from PATH.
std::filesystem::path exported_netlist(const std::string& project);

struct ChildRun {
    int exit_code = 0;
    double wall_seconds = 0;
    // From rusage: for a child started by posix_spawn this also counts the parent's memory from
    // before the exec, so programs that need a clean figure report their own own_peak_rss_mb().
    double peak_rss_mb = 0;
    std::string stdout_text;
};
// Runs a program to its end and measures it.
ChildRun run_measured(const std::vector<std::string>& args);

// Peak resident memory of this process so far (VmHWM), in MB.
double own_peak_rss_mb();

// The path of the running program (to start itself in a measuring mode).
std::filesystem::path self_path();

}  // namespace caldrix::bench
