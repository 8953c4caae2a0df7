// A whole run of caldrix-bom (no thumbnails) against the substitute service over real HTTPS on
// loopback, next to the kicad-cli netlist export alone on the same project in the same program: what
// the run costs besides the export (start-up, sign-in, reading, building, requests, exit) as a share
// of the export's own time.
//
// The export takes seconds and swings by more than the rest of the run costs when the machine is
// busy, so the run's own export is timed too: caldrix-bom is given (--kicad-cli) a small script that
// notes the time, runs the real kicad-cli and notes the time again, and "the rest" is the run's wall
// time minus that export's.
//
//   bench_whole_run [--project bench_5k] [--project bench_20k] [--runs 3]
// (projects: bench_5k and bench_20k when none is named)
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "caldrix_sdk/caldrix_api.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/logger.h"
#include "kicad_interface/kicad_wrapper.h"
#include "substitute/substitute_server.h"
#include "support/bench_support.h"

namespace {

using namespace caldrix;
namespace bench = caldrix::bench;
namespace fs = std::filesystem;

constexpr const char* USER = "bob@acme.example";  // demo fixture: an editor of Acme Electronics
constexpr const char* PASSWORD = "bob-demo-1";

// The seconds between the two times the timing script wrote (start, end), or a negative number.
double timed_export_seconds(const fs::path& times) {
    std::ifstream in(times);
    double started = 0, ended = 0;
    if (!(in >> started >> ended)) return -1;
    return ended - started;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> projects;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc)
            projects.push_back(argv[++i]);
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    if (projects.empty()) projects = {"bench_5k", "bench_20k"};

    const fs::path dir = fs::temp_directory_path() / ("caldrix-bench-run-" + std::to_string(::getpid()));
    fs::create_directories(dir / "home");
    LoggerFactory::use_stderr_console();
    LoggerFactory::initialize_in(dir / "logs");
    const fs::path caldrix_bom =
        bench::self_path().parent_path().parent_path() / "src" / "cli" / "caldrix-bom";
    const char* cli_env = std::getenv("CALDRIX_KICAD_CLI");
    const std::string kicad_cli = cli_env != nullptr && *cli_env ? cli_env : "kicad-cli";

    substitute::ServerOptions options;
    options.output_dir = dir / "substitute";
    substitute::SubstituteServer server(options);
    server.start();
    server.write_deployment(dir / "deployment.json");
    const Deployment deployment = Deployment::from_file(dir / "deployment.json");
    // A fresh refresh token per run: each run rotates the one it was given.
    const auto refresh_token = [&] {
        auto config = std::make_shared<ConfigManager>(Json::object(), dir / "settings.json");
        CaldrixAPI api(deployment, config);
        api.get_access_token(USER, PASSWORD);
        return config->get("refreshToken").get<std::string>();
    };
    const std::string home = "HOME=" + (dir / "home").string();
    // The timing script: the clock before and after the real kicad-cli, its exit status passed on.
    const fs::path timing_script = dir / "timed-kicad-cli";
    const fs::path times = dir / "export-times.txt";
    std::ofstream(timing_script) << "#!/bin/sh\ndate +%s.%N > '" << times.string() << "'\n'" << kicad_cli
                                 << "' \"$@\"\nstatus=$?\ndate +%s.%N >> '" << times.string()
                                 << "'\nexit $status\n";
    fs::permissions(timing_script, fs::perms::owner_all);

    std::cout << "caldrix-bom: " << caldrix_bom << ", kicad-cli: " << kicad_cli << ", " << runs
              << " runs of each, alternating\n";
    bool all_met = true;
    for (const auto& project : projects) {
        const fs::path copy = dir / project;
        fs::copy(bench::projects_dir() / project, copy, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(copy))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
        const fs::path schematic = copy / (project + ".kicad_sch");
        const fs::path netlist = dir / (project + ".xml");
        const std::vector<std::string> export_args = [&] {
            std::vector<std::string> args{"env", home, kicad_cli};
            for (auto& arg : KiCadWrapper::legacy_bom_args(schematic, netlist)) args.push_back(arg);
            return args;
        }();
        // One export first: kicad-cli's first start writes its settings, which no later run pays.
        bench::run_measured(export_args);

        std::vector<double> exports, wholes, rests, inner_exports;
        for (int run = 0; run < runs; ++run) {
            const auto exported = bench::run_measured(export_args);
            if (exported.exit_code != 0) {
                std::cerr << "kicad-cli export failed on " << project << "\n";
                return 1;
            }
            exports.push_back(exported.wall_seconds);
            fs::remove(times);
            const auto whole =
                bench::run_measured({"env", home, "CALDRIX_DEPLOYMENT=" + (dir / "deployment.json").string(),
                                     "CALDRIX_REFRESH_TOKEN=" + refresh_token(), caldrix_bom.string(),
                                     "--project", (copy / (project + ".kicad_pro")).string(), "--kicad-cli",
                                     timing_script.string(), "--thumbnails", "no", "--json"});
            if (whole.exit_code != 0) {
                std::cerr << "caldrix-bom ended with status " << whole.exit_code << " on " << project << ":\n"
                          << whole.stdout_text << "\n";
                return 1;
            }
            wholes.push_back(whole.wall_seconds);
            const double inner = timed_export_seconds(times);
            if (inner <= 0) {
                std::cerr << "the timing script left no times\n";
                return 1;
            }
            inner_exports.push_back(inner);
            rests.push_back(whole.wall_seconds - inner);
            std::cout << "  " << project << " run " << run + 1 << ": export alone "
                      << exported.wall_seconds * 1000 << " ms; caldrix-bom " << whole.wall_seconds * 1000
                      << " ms";
            std::cout << ", its own export " << inner * 1000 << " ms";
            std::cout << ", the rest " << rests.back() * 1000 << " ms\n";
        }
        const double export_time = median(exports), rest = median(rests);
        const double share = rest / export_time;
        all_met = all_met && share < 0.25;
        std::cout << project << " (medians): export alone " << export_time * 1000 << " ms, caldrix-bom "
                  << median(wholes) * 1000 << " ms";
        std::cout << " (its own export " << median(inner_exports) * 1000 << " ms)";
        std::cout << ", everything but the export " << rest * 1000 << " ms = " << share * 100
                  << "% of the export alone (goal: under 25%) " << (share < 0.25 ? "met" : "NOT met") << "\n";
    }
    server.stop();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    (void)all_met;
    return 0;
}
