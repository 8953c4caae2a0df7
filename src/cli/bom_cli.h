#pragma once
// caldrix-bom: "Create/Update BOM" without a window, for CI pipelines.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace caldrix::cli {

// Exit statuses.
inline constexpr int EXIT_DELIVERED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_STOPPED = 2;
inline constexpr int EXIT_USAGE = 64;

struct Options {
    std::string project;
    std::optional<std::string> kicad_cli;
    std::optional<std::string> environment;
    std::optional<std::string> catalog;
    std::optional<std::string> bom_template;
    std::optional<bool> thumbnails;
    std::optional<std::string> part_number;
    bool dry_run = false;
    bool include_dnp = false;
    bool json = false;
    bool help = false;
};

// Throws std::invalid_argument with a message for the user on bad usage.
Options parse_arguments(const std::vector<std::string>& args);
std::string usage();

// Runs one BOM upload; returns the exit status. Progress and warnings go to err, results to out.
int run(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace caldrix::cli
