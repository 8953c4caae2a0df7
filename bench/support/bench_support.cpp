/*
 * Locates the benchmark data, turns a project into a cached netlist and runs child programs under
 * measurement. Folder lookups go through one environment helper, except the source folder, which
 * is fixed at build time. A netlist export works in a scratch folder inside the cache and moves
 * its result into place as the last step before cleaning up, so later calls return early.
 * Measuring a child follows a fixed order: spawn, close the write end, drain its output, then reap
 * it.
 */
#include "support/bench_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "kicad_interface/kicad_wrapper.h"

extern char** environ;

namespace caldrix::bench {
namespace fs = std::filesystem;

namespace {
// A variable set to an empty string counts as unset and gives the fallback.
fs::path from_env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value && *value ? fs::path(value) : fs::path(fallback);
}
}  // namespace

fs::path projects_dir() {
    return from_env("CALDRIX_BENCH_PROJECTS", CALDRIX_BENCH_PROJECTS);
}
fs::path cache_dir() {
    return from_env("CALDRIX_BENCH_CACHE", CALDRIX_BENCH_CACHE);
}
fs::path source_dir() {
    return CALDRIX_BENCH_SOURCE;
}
fs::path self_path() {
    return fs::read_symlink("/proc/self/exe");
}

fs::path exported_netlist(const std::string& project) {
    fs::path cached = cache_dir() / (project + ".xml");
    // Only existence is checked, so a changed project keeps its old netlist until the cached file
    // is deleted.
    if (fs::exists(cached)) return cached;
    fs::create_directories(cache_dir());
    fs::path work = cache_dir() / ("export-" + project);
    // Leftovers of an interrupted export would make the copy below fail on existing files.
    fs::remove_all(work);
    fs::create_directories(work / "home");
    fs::copy(projects_dir() / project, work / project, fs::copy_options::recursive);

    KiCadWrapper::Environment environment;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // Splits at the first equals sign: "A=b=c" gives name "A" and value "b=c".
        auto eq = entry.find('=');
        if (eq != std::string::npos) environment[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    environment["HOME"] = (work / "home").string();  // kicad-cli writes its settings there
    fs::path cli = from_env("CALDRIX_KICAD_CLI", "kicad-cli");
    fs::path partial = work / (project + ".xml");
    std::cerr << "Exporting " << project
              << " once with kicad-cli (a large project takes about a minute)...\n";
    // Far beyond the interactive limit: a 20,000-part schematic takes ~47 s here.
    KiCadWrapper::_run_cli(cli,
                           KiCadWrapper::legacy_bom_args(work / project / (project + ".kicad_sch"), partial),
                           std::nullopt, environment, std::chrono::minutes(15));
    // The final name appears only after the export returned, so a failed run that throws leaves no
    // half-written netlist to be reused.
    fs::rename(partial, cached);
    fs::remove_all(work);
    return cached;
}

double own_peak_rss_mb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The prefix is six characters long; 204800 kB gives 200.
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;  // kB
    }
    return 0;
}

ChildRun run_measured(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 stays
    // open across the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    // The pointers borrow from args, which must name at least the program.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    ChildRun run;
    char buffer[4096];
    // Draining before waiting matters: a child that fills the pipe would block and never exit.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.stdout_text.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child killed by a signal reports -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
    return run;
}

}  // namespace caldrix::bench
