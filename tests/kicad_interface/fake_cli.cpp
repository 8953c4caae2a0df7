/*
 * Copies a shell script into a temp folder and exchanges files with it that are named after the
 * copy: set_mode writes ".mode" before a run, while received_args and child_pid read ".args" and
 * ".child" after it.
 */
#include "fake_cli.h"

#include <sstream>

#include "common/constants.h"

namespace caldrix::test {

FakeKiCadCli::FakeKiCadCli(const std::string& name) : path_(dir_.path() / name) {
    std::filesystem::copy_file(source_dir() / "tests/kicad_interface/data/fake_kicad_cli.sh", path_);
    // Replaces the copied permissions, so the owner can run the script whatever rights the source
    // file has.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

void FakeKiCadCli::set_mode(const std::string& line) const {
    write_file(path_.string() + ".mode", line + "\n");
}

std::vector<std::string> FakeKiCadCli::received_args() const {
    std::string records = read_file(path_.string() + ".args");
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends in a NUL, so empty arguments are kept and text after the last NUL is
    // dropped.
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

}  // namespace caldrix::test
