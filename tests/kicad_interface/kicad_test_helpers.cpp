#include "kicad_test_helpers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/constants.h"

namespace caldrix::test {

FakeKiCadCli::FakeKiCadCli(const std::string& name) : path_(dir_.path() / name) {
    std::filesystem::copy_file(source_dir() / "tests/kicad_interface/data/fake_kicad_cli.sh", path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

void FakeKiCadCli::set_mode(const std::string& line) const {
    write_file(path_.string() + ".mode", line + "\n");
}

std::vector<std::string> FakeKiCadCli::received_args() const {
    std::string records = read_file(path_.string() + ".args");
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = records.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(records.substr(start, end - start));
    }
    return args;
}

int FakeKiCadCli::child_pid() const {
    std::string text = read_file(path_.string() + ".child");
    return text.empty() ? 0 : std::stoi(text);
}

std::vector<std::string> log_lines_containing(const std::string& text) {
    std::istringstream log(read_file(constants::LOG_FOLDER() / constants::LOG_FILE_NAME));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

namespace {
bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
}  // namespace

bool await_process_end(int pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::filesystem::path real_kicad_cli() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = std::filesystem::path(folder) / "kicad-cli";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("kicad-cli is not installed (not found in PATH)");
}

std::filesystem::path copy_demo(const std::string& demo, const std::filesystem::path& into) {
    auto source = std::filesystem::path("/usr/share/kicad/demos") / demo;
    auto target = into / demo;
    std::filesystem::copy(source, target, std::filesystem::copy_options::recursive);
    // The installed demos are read-only; kicad-cli writes beside the schematic.
    for (auto& entry : std::filesystem::recursive_directory_iterator(target)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
    std::filesystem::permissions(target, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    return target;
}

}  // namespace caldrix::test
