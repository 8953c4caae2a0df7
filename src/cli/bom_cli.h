#pragma once
// caldrix-bom: "Create/Update BOM" without a window, for CI pipelines.
#include <iosfwd>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace caldrix::cli {

// Exit statuses.
inline constexpr int EXIT_DELIVERED = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_STOPPED = 2;
// --dry-run --fail-on-changes: the part list on the service is not what the schematic makes.
inline constexpr int EXIT_CHANGES = 3;
inline constexpr int EXIT_USAGE = 64;
// A run cancelled by a signal ends with 128 + the signal's number (130 SIGINT, 143 SIGTERM).
inline constexpr int EXIT_SIGNAL_BASE = 128;

struct Options {
    std::string project;
    std::optional<std::string> kicad_cli;
    std::optional<std::string> environment;
    std::optional<std::string> catalog;
    std::optional<std::string> bom_template;
    std::optional<bool> thumbnails;
    std::optional<std::string> part_number;
    // The file the tokens are kept in between runs (--token-file, else CALDRIX_TOKEN_FILE).
    std::optional<std::string> token_file;
    bool dry_run = false;
    bool fail_on_changes =
        false;  // with dry_run: exit EXIT_CHANGES when the upload would change the part list
    bool include_dnp = false;
    bool json = false;
    bool help = false;
    // "caldrix-bom sign-in": signs in and writes the token file; browser: with the second factor.
    bool sign_in = false;
    bool browser = false;
};

// Throws std::invalid_argument with a message for the user on bad usage.
Options parse_arguments(const std::vector<std::string>& args);
std::string usage();
// Bad usage (args: the program's arguments): the message and the usage text on err; with --json
// among the arguments also {"result": "usage", "error": message} on out.
void report_usage_error(const std::vector<std::string>& args, const std::string& message, std::ostream& out,
                        std::ostream& err);

// Runs one BOM upload; returns the exit status. Progress and warnings go to err, results to out.
// SIGINT and SIGTERM cancel it (see EXIT_SIGNAL_BASE); a second one ends the process at once.
int run(const Options& options, std::ostream& out, std::ostream& err);

// "caldrix-bom sign-in": asks for the e-mail address and the password (on the terminal without
// echo, or as two lines of standard input when that is no terminal), signs in, and writes the token
// file. Returns the exit status.
int sign_in(const Options& options, std::istream& in, std::ostream& err);

}  // namespace caldrix::cli
