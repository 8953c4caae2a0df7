// A stand-in for kicad-cli where none can be installed (Windows under Wine). It keeps a folder of
// recordings, named in kicad-cli.standin.json beside it:
//   {"mode": "record", "folder": F, "real": "/usr/bin/kicad-cli"}  runs the real kicad-cli and keeps
//       its printed text, its status and what it wrote (a file or a folder of files) under F;
//   {"mode": "replay", "folder": F}  gives back what was recorded for the same command;
//   {"mode": "hang", "folder": F}     writes F/hanging and waits ten minutes (a run to cancel).
// A command is known by its words, the file name of its input and its --symbol: the folders and
// names of a run's working files differ from one run to the next and from system to system. Every
// call is appended to F/calls.jsonl as the JSON array of its arguments, so a test sees what arrived.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using caldrix::platform::path_from_utf8;
using caldrix::platform::path_to_utf8;

namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct Command {
    std::string key;                 // words/input file name[/symbol]
    std::optional<fs::path> output;  // the -o argument
};

Command command_of(const std::vector<std::string>& args) {
    Command command;
    std::string words, input, symbol;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--version") words = "version";
        if (arg.rfind("-", 0) == 0) {
            // Options with a value: the value is not a word, nor the input.
            if (arg == "-o" || arg == "--output" || arg == "--symbol" || arg == "--pages" ||
                arg == "--theme" || arg == "--preset" || arg == "--format-preset" || arg == "--fields" ||
                arg == "--drawing-sheet" || arg == "--define-var" || arg == "--default-font") {
                if (i + 1 < args.size()) {
                    if (arg == "-o" || arg == "--output") command.output = path_from_utf8(args[i + 1]);
                    if (arg == "--symbol") symbol = args[i + 1];
                    ++i;
                }
            }
            continue;
        }
        if (i + 1 == args.size() && !words.empty() && words.find('_') != std::string::npos) {
            input = path_to_utf8(path_from_utf8(arg).filename());
            continue;
        }
        words += words.empty() ? arg : "_" + arg;
    }
    command.key = words + "/" + (input.empty() ? "-" : input) + (symbol.empty() ? "" : "/" + symbol);
    return command;
}

void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
        fs::copy(entry.path(), to / entry.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

int record(const Json& config, const fs::path& folder, const Command& command,
           const std::vector<std::string>& args) {
    std::vector<std::string> real{config.at("real").get<std::string>()};
    real.insert(real.end(), args.begin(), args.end());
    const auto result = caldrix::platform::run_process(real);
    const fs::path place = folder / "recordings" / command.key;
    fs::remove_all(place);
    fs::create_directories(place);
    write_text(place / "stdout", result.stdout_text);
    write_text(place / "stderr", result.stderr_text);
    write_text(place / "status", std::to_string(result.exit_code));
    if (command.output) {
        std::error_code ec;
        if (fs::is_directory(*command.output, ec))
            copy_tree(*command.output, place / "folder");
        else if (fs::is_regular_file(*command.output, ec))
            fs::copy_file(*command.output, place / "file", fs::copy_options::overwrite_existing);
    }
    std::cout << result.stdout_text;
    std::cerr << result.stderr_text;
    return result.exit_code;
}

int replay(const fs::path& folder, const Command& command) {
    const fs::path place = folder / "recordings" / command.key;
    if (!fs::is_directory(place)) {
        std::cerr << "kicad-cli stand-in: nothing recorded for " << command.key << "\n";
        return 1;
    }
    if (command.output) {
        if (fs::is_directory(place / "folder")) copy_tree(place / "folder", *command.output);
        if (fs::is_regular_file(place / "file")) {
            if (command.output->has_parent_path()) fs::create_directories(command.output->parent_path());
            fs::copy_file(place / "file", *command.output, fs::copy_options::overwrite_existing);
        }
    }
    std::cout << read_text(place / "stdout");
    std::cerr << read_text(place / "stderr");
    return std::stoi(read_text(place / "status"));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        std::vector<std::string> args = caldrix::platform::program_arguments(argc, argv);
        args.erase(args.begin());
        fs::path config_file = caldrix::platform::executable_path();
        config_file.replace_filename("kicad-cli.standin.json");
        const Json config = Json::parse(read_text(config_file));
        const fs::path folder = path_from_utf8(config.at("folder").get<std::string>());
        fs::create_directories(folder);
        std::ofstream(folder / "calls.jsonl", std::ios::binary | std::ios::app) << Json(args).dump() << "\n";

        const std::string mode = config.at("mode").get<std::string>();
        if (mode == "hang") {
            write_text(folder / "hanging", "");
            for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // until it is ended
        }
        const Command command = command_of(args);
        return mode == "record" ? record(config, folder, command, args) : replay(folder, command);
    } catch (const std::exception& error) {
        std::cerr << "kicad-cli stand-in: " << error.what() << "\n";
        return 1;
    }
}
