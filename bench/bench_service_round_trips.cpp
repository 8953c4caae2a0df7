// The service round trips of one BOM run against the substitute service, over real HTTPS on loopback,
// with a latency injected into every API request: the catalog lookups, the catalog sends, the
// thumbnail batches and the part list with its links, each through the client's own code
// (process_catalog_parts, upload_thumbnails, send_part_list, link_part_list). The part list is built
// and the thumbnail PNGs are written beforehand, so only the requests are timed.
//
// The floor is what the requests cost at best with that latency: lookups ten at a time, one request
// per catalog send and per thumbnail batch, then the part list and its links one after the other:
//     floor = (distinct part numbers / 10 + catalogs + batches + 1 + links) x latency
//
//   bench_service_round_trips [--project bench_5k] [--latency-ms 50] [google-benchmark flags]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "caldrix_sdk/caldrix_api.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/notifier.h"
#include "extraction/catalog_assignment.h"
#include "extraction/extraction_driver.h"
#include "extraction/extractor.h"
#include "extraction/svg_raster.h"
#include "kicad_interface/bom_xml_parser.h"
#include "substitute/substitute_server.h"
#include "support/bench_support.h"

namespace {

using namespace caldrix;
namespace bench = caldrix::bench;
namespace fs = std::filesystem;

constexpr const char* USER = "alice@acme.example";  // demo fixture: administrator of Acme Electronics
constexpr const char* PASSWORD = "alice-demo-1";
constexpr const char* KNOWN_CATALOG_ID = "5f1e0000000000000000be01";
// Part numbers that an existing catalog already holds (the rest goes to the default catalog), so a
// run sends to two catalogs as a real one often does.
constexpr std::size_t KNOWN_PARTS = 25;

std::string g_project = "bench_5k";
int g_latency_ms = 50;

class QuietProgress : public ProgressReporter {
  public:
    void set_message(const std::string&) override {}
    void set_progress(int) override {}
    bool is_cancelled() const override { return false; }
};

struct Figures {
    std::size_t distinct = 0, lookups = 0, catalogs = 0, batches = 0, part_lists = 0, links = 0;
    double lookups_and_sends = 0, thumbnails = 0, part_list = 0;
    double total() const { return lookups_and_sends + thumbnails + part_list; }
    double floor(double latency) const {
        return (static_cast<double>(distinct) / 10.0 + static_cast<double>(catalogs + batches + 1 + links)) *
               latency;
    }
};
std::map<std::string, std::vector<Figures>> g_figures;  // by mode, every run's

// The service, one signed-in client and the parsed netlist, shared by every run.
struct World {
    fs::path dir = fs::temp_directory_path() / ("caldrix-bench-service-" + std::to_string(::getpid()));
    std::unique_ptr<substitute::SubstituteServer> server;
    std::unique_ptr<CaldrixAPI> api;
    std::unique_ptr<BomXmlParser> netlist;
    Json initial_state;
    std::string png;  // one real thumbnail's bytes

    World() {
        fs::create_directories(dir);
        substitute::ServerOptions options;
        options.output_dir = dir / "substitute";
        server = std::make_unique<substitute::SubstituteServer>(options);
        server->start();
        server->write_deployment(dir / "deployment.json");
        auto config = std::make_shared<ConfigManager>(Json::object(), dir / "settings.json");
        api = std::make_unique<CaldrixAPI>(Deployment::from_file(dir / "deployment.json"), config);
        api->get_access_token(USER, PASSWORD);
        if (!api->check_user_profile()) throw std::runtime_error("the demo user's profile is not readable");
        netlist = std::make_unique<BomXmlParser>(bench::exported_netlist(g_project));
        initial_state = server->state();
        // A thumbnail as the drawing step makes them: a symbol-sized SVG rasterised to 300x300.
        std::ofstream(dir / "symbol.svg")
            << "<svg xmlns='http://www.w3.org/2000/svg' width='40' height='20'><rect x='2' y='2' width='36' "
               "height='16' fill='none' stroke='#840000'/><text x='6' y='14' font-size='8'>U</text></svg>";
        svg_data_to_png(dir / "symbol.svg", dir / "symbol.png");
        std::ifstream in(dir / "symbol.png", std::ios::binary);
        png.assign(std::istreambuf_iterator<char>(in), {});
    }
    ~World() {
        api.reset();
        server.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};
World* g_world = nullptr;

Figures run_once(const std::string& field) {
    World& w = *g_world;
    w.server->clear_faults();
    w.server->load_state(w.initial_state);

    Extractor extractor(*w.netlist, fs::path("/bench") / (g_project + ".kicad_sch"), field, false,
                        {"kicad-cli", true});
    extractor.get_part_list();
    std::vector<std::string> distinct;  // the catalog list holds each part number once
    for (const auto& item : extractor.item_list) distinct.push_back(item.name.value_or(""));
    // Some part numbers already live in a catalog of the team.
    Json known_items = Json::array();
    for (std::size_t i = 1; i < distinct.size() && i <= KNOWN_PARTS; ++i)
        known_items.push_back({{"sourceId", distinct[i]},
                               {"name", distinct[i]},
                               {"itemLevel", 0},
                               {"type", "Part"},
                               {"quantity", 1}});
    w.server->merge_state({{"catalogs", Json::array({Json{{"id", KNOWN_CATALOG_ID},
                                                          {"name", "Known parts"},
                                                          {"team", "Acme Electronics"},
                                                          {"owner", USER},
                                                          {"sourceId", ""},
                                                          {"defaultPermission", "w"},
                                                          {"permissions", Json::object()},
                                                          {"items", known_items}}})}});
    // The PNGs under every thumbnail name, written before the clock starts.
    const fs::path thumbnails_folder = w.dir / "thumbnails";
    fs::remove_all(thumbnails_folder);
    fs::create_directories(thumbnails_folder);
    for (const auto& item : extractor.item_list)
        if (item.thumbnail) std::ofstream(thumbnails_folder / *item.thumbnail, std::ios::binary) << w.png;

    substitute::FaultRule latency;
    latency.path = "/v1/api/*";
    latency.latency = std::chrono::milliseconds(g_latency_ms);
    w.server->add_fault(latency);
    w.server->clear_journal();

    QuietProgress reporter;
    RunProgress progress(reporter);
    Figures figures;
    figures.distinct = distinct.size();
    const Json default_catalog{{"id", nullptr}, {"name", "KiCad Items"}};
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const auto catalogs = process_catalog_parts(*w.api, extractor, default_catalog, progress);
    const auto assigned = clock::now();
    if (!catalogs) throw std::runtime_error("catalog assignment was cancelled");
    CatalogThumbnails thumbnails;
    for (const auto& [catalog_id, images] : *catalogs) {
        auto& files = thumbnails.emplace_back(catalog_id, std::vector<fs::path>{}).second;
        for (const auto& [part_number, name] : images)
            if (name) files.push_back(thumbnails_folder / *name);
    }
    const auto failures = upload_thumbnails(*w.api, thumbnails);
    if (!failures.empty()) throw std::runtime_error(failures.front());
    const auto uploaded = clock::now();
    const Json stored = send_part_list(*w.api, *extractor.bom_document);
    link_part_list(*w.api, stored["id"].get<std::string>(), *catalogs);
    const auto finished = clock::now();
    w.server->clear_faults();

    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    figures.lookups_and_sends = seconds(start, assigned);
    figures.thumbnails = seconds(assigned, uploaded);
    figures.part_list = seconds(uploaded, finished);
    for (const auto& entry : w.server->journal()) {
        if (entry.method == "GET" && entry.path == "/v1/api/graph/part/inventories") ++figures.lookups;
        if (entry.method == "POST" && entry.path == "/v1/api/import/inventory") ++figures.catalogs;
        if (entry.method == "POST" && entry.path.ends_with("/image")) ++figures.batches;
        if (entry.method == "POST" && entry.path == "/v1/api/import/bom") ++figures.part_lists;
        if (entry.method == "PUT" && entry.path.find("/inventory/") != std::string::npos) ++figures.links;
    }
    return figures;
}

void BM_ServiceRoundTrips(benchmark::State& state, const std::string& mode, const std::string& field) {
    for (auto _ : state) {
        Figures figures;
        try {
            figures = run_once(field);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
        state.SetIterationTime(figures.total());
        g_figures[mode].push_back(figures);
    }
}

void report(std::ostream& out) {
    const double latency = g_latency_ms / 1000.0;
    out << "\nProject " << g_project << ", " << g_latency_ms << " ms injected into every API request\n";
    for (auto& [mode, runs] : g_figures) {
        // The run of median wall time (the first also pays for the connections it opens).
        std::sort(runs.begin(), runs.end(),
                  [](const Figures& a, const Figures& b) { return a.total() < b.total(); });
        const Figures& f = runs[runs.size() / 2];
        const double floor = f.floor(latency);
        const double ratio = f.total() / floor;
        out << "  " << mode << ": " << f.distinct << " distinct part numbers (" << f.lookups << " lookups), "
            << f.catalogs << " catalogs sent, " << f.batches << " thumbnail batches, " << f.part_lists
            << " part list, " << f.links << " links\n";
        out << "    lookups + catalog sends " << f.lookups_and_sends * 1000 << " ms, thumbnails "
            << f.thumbnails * 1000 << " ms, part list + links " << f.part_list * 1000 << " ms\n";
        out << "    wall time " << f.total() * 1000 << " ms, floor " << floor * 1000 << " ms, ratio " << ratio
            << " (goal: at most 1.5) " << (ratio <= 1.5 ? "met" : "NOT met") << "; median of " << runs.size()
            << " runs\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto log_folder = fs::temp_directory_path() / ("caldrix-bench-logs-" + std::to_string(::getpid()));
    LoggerFactory::use_stderr_console();
    LoggerFactory::initialize_in(log_folder);
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--project") == 0 && i + 1 < argc) {
            g_project = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--latency-ms") == 0 && i + 1 < argc) {
            g_latency_ms = std::atoi(argv[++i]);
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    World world;
    g_world = &world;
    benchmark::RegisterBenchmark("BM_ServiceRoundTrips/MPN", BM_ServiceRoundTrips, std::string("MPN"),
                                 std::string("MPN"))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_ServiceRoundTrips/default", BM_ServiceRoundTrips, std::string("default"),
                                 std::string(constants::DEFAULT_PART_NUMBER))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report(std::cout);
    g_world = nullptr;
    std::error_code ignored;
    fs::remove_all(log_folder, ignored);
    return 0;
}
