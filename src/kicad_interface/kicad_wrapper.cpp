/*
 * Runs kicad-cli as a child process and turns the way it ends into returned text or an exception.
 * An export makes its input and output paths absolute, lets a builder lay out the argument list
 * and passes that to _run_cli, the single point where the process starts. The builders only
 * assemble text: the sub-command first, then the options, the input file last. They take paths as
 * given, so whoever calls one directly must make them absolute first. No state is kept between
 * runs apart from the logger.
 */
#include "kicad_interface/kicad_wrapper.h"

#include <fmt/format.h>

#include <cctype>
#include <sstream>
#include <stdexcept>

#include "common/logger.h"
#include "platform/process.h"

namespace caldrix {
namespace {

// Created on first use, so it does not depend on the order in which static objects of different
// source files are set up.
Logger& wrapper_log() {
    static Logger log = LoggerFactory::get_logger("kicadWrapper");
    return log;
}

// Text of blanks alone gives an empty result, which callers use as the test for "nothing printed".
// For "  9.0.8\n" begin is 2 and end is 6, so 5 characters are kept; end is the last kept
// position, hence the + 1.
std::string trim(const std::string& text) {
    const char* blanks = " \t\n\r\f\v";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return "";
    auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

// Seconds as a person writes them: 10, 0.5.
std::string seconds_text(std::chrono::milliseconds timeout) {
    // Dividing as double keeps fractions: 500 ms gives 0.5, where whole-number division would give
    // 0.
    return fmt::format("{}", static_cast<double>(timeout.count()) / 1000.0);
}

// Leaves out the option together with its empty value; an option left alone would take the next
// argument as its value. Option and value are separate list elements, so a value with spaces needs
// no quoting.
void add_option(std::vector<std::string>& args, const char* option, const std::string& value) {
    if (value.empty()) return;
    args.emplace_back(option);
    args.push_back(value);
}

void add_flag(std::vector<std::string>& args, const char* option, bool set) {
    if (set) args.emplace_back(option);
}

// kicad-cli reads any argument that starts with "-" as an option, so a relative path such as
// "-rev2/board.kicad_sch" would never reach it as a file: every path is handed over absolute.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
    // An empty path must stay empty, because add_option then drops the -o. A relative path is
    // resolved against this process's working directory: in /work, "rev2/a.kicad_sch" becomes
    // "/work/rev2/a.kicad_sch".
    if (path.empty() || path.is_absolute()) return path;
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute;
}

}  // namespace

// Inside the initializers limit means the parameter, so the text can be built before the member of
// the same name exists. A limit of 60000 ms reads "60 s".
KiCadCliTimeout::KiCadCliTimeout(std::chrono::milliseconds limit)
    : std::runtime_error("kicad-cli did not finish in " + seconds_text(limit) + " s and was stopped."),
      limit(limit) {}

std::string KiCadWrapper::shell_quote(const std::string& argument) {
    // An empty argument is never bare: it is written as '' so that it stays visible in the line.
    bool bare = !argument.empty();
    for (unsigned char c : argument) {
        // The test below 0x80 keeps non-ASCII bytes out whatever the locale says, and the unsigned
        // type keeps isalnum within its allowed range.
        bool safe = (c < 0x80 && std::isalnum(c)) || c == '_' || c == '@' || c == '%' || c == '+' ||
                    c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
        if (!safe) {
            bare = false;
            break;
        }
    }
    if (bare) return argument;
    std::string quoted = "'";
    for (char c : argument) {
        // A single quote cannot stand inside single quotes, so the quoting is closed, the quote is
        // added in double quotes, and the quoting is opened again: it's becomes 'it'"'"'s'.
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::string KiCadWrapper::shell_join(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& argument : command) {
        // An empty line means that no argument has been written yet. This holds even when the
        // first argument is empty, since shell_quote then returns two quote characters.
        if (!line.empty()) line += ' ';
        line += shell_quote(argument);
    }
    return line;
}

std::string KiCadWrapper::_run_cli(const std::filesystem::path& cli, const std::vector<std::string>& args,
                                   const std::optional<std::filesystem::path>& working_dir,
                                   const std::optional<Environment>& environment,
                                   std::chrono::milliseconds timeout, const StopRequest& stop) {
    std::vector<std::string> command;
    command.reserve(args.size() + 1);
    // The program is element 0 and the arguments follow. The process is started from this list;
    // the joined line is only for the log.
    command.push_back(cli.string());
    command.insert(command.end(), args.begin(), args.end());
    CLOG_INFO(wrapper_log(), "Running: {}", shell_join(command));

    platform::ProcessOptions options;
    options.working_dir = working_dir;
    options.environment = environment;
    options.timeout = timeout;
    options.should_stop = stop;
    platform::ProcessResult result = platform::run_process(command, options);

    // Both forced ends are tested before the exit code, so that a killed run gets its own
    // exception type and is not reported as a failure of kicad-cli.
    if (result.timed_out) {
        KiCadCliTimeout error(timeout);
        CLOG_ERROR(wrapper_log(), "{}", error.what());
        throw error;
    }
    if (result.stopped) {
        CLOG_WARNING(wrapper_log(), "kicad-cli stopped on request");
        throw KiCadCliStopped();
    }
    if (result.exit_code != 0) {
        // Usage errors ("Unknown argument: ...") go to standard output, with nothing on standard error.
        std::string reason = trim(result.stderr_text);
        // The choice is made after trimming, so a lone line break on standard error does not hide
        // the real message. Exit code 1 with "Unknown argument: -x" on standard output gives
        // "KiCad CLI failed (1):" and that text on the next line.
        if (reason.empty()) reason = trim(result.stdout_text);
        throw std::runtime_error(fmt::format("KiCad CLI failed ({}):\n{}", result.exit_code, reason));
    }
    std::string output = trim(result.stdout_text);
    CLOG_DEBUG(wrapper_log(), "Result: {}", output);
    return output;
}

// Takes the first word on the first line that starts with a digit: in "KiCad 9.0.8 release" the
// word "KiCad" is passed over and "9.0.8" returned.
std::string KiCadWrapper::get_version(const std::filesystem::path& cli, std::chrono::milliseconds timeout) {
    std::string output = _run_cli(cli, {"--version"}, std::nullopt, std::nullopt, timeout);
    if (output.empty()) throw std::runtime_error("KiCad CLI printed no version information");
    std::string first_line = output.substr(0, output.find('\n'));
    // The word search skips a carriage return by itself; removing it matters for the whole-line
    // result at the end.
    if (!first_line.empty() && first_line.back() == '\r') first_line.pop_back();
    std::istringstream pieces(first_line);
    std::string piece;
    while (pieces >> piece) {
        // Reading with >> yields no empty words, so piece[0] exists.
        if (std::isdigit(static_cast<unsigned char>(piece[0]))) return piece;
    }
    // Without such a word the line is returned as it stands, for example "v9.0.8", so callers
    // cannot count on a leading digit.
    return first_line;
}

std::vector<std::string> KiCadWrapper::legacy_bom_args(const std::filesystem::path& schematic,
                                                       const std::filesystem::path& output_file) {
    std::vector<std::string> args{"sch", "export", "python-bom"};
    // With an empty output_file no -o is written, and the choice of file is left to kicad-cli.
    add_option(args, "-o", output_file.string());
    args.push_back(schematic.string());
    return args;
}

std::vector<std::string> KiCadWrapper::bom_args(const std::filesystem::path& schematic,
                                                const ExportBomOptions& o) {
    std::vector<std::string> args{"sch", "export", "bom"};
    add_option(args, "-o", o.output_file);
    add_option(args, "--preset", o.preset);
    add_option(args, "--format-preset", o.format_preset);
    add_option(args, "--fields", o.fields);
    add_option(args, "--labels", o.labels);
    add_option(args, "--group-by", o.group_by);
    add_option(args, "--sort-field", o.sort_field);
    // The condition tests whether a direction was given, not which one: a stored false still
    // enters and adds --sort-desc.
    if (o.sort_asc) args.emplace_back(*o.sort_asc ? "--sort-asc" : "--sort-desc");
    add_option(args, "--filter", o.filter);
    add_flag(args, "--exclude-dnp", o.exclude_dnp);
    add_flag(args, "--include-excluded-from-bom", o.include_excluded_from_bom);
    // Only a truly empty delimiter is left out; a single space is a value and is passed on
    // untrimmed.
    add_option(args, "--field-delimiter", o.field_delimiter);
    add_option(args, "--string-delimiter", o.string_delimiter);
    add_option(args, "--ref-delimiter", o.ref_delimiter);
    add_option(args, "--ref-range-delimiter", o.ref_range_delimiter);
    add_flag(args, "--keep-tabs", o.keep_tabs);
    add_flag(args, "--keep-line-breaks", o.keep_line_breaks);
    args.push_back(schematic.string());
    return args;
}

std::vector<std::string> KiCadWrapper::schematic_svg_args(const std::filesystem::path& schematic,
                                                          const std::filesystem::path& output_folder,
                                                          const ExportSchematicSvgOptions& o) {
    std::vector<std::string> args{"sch", "export", "svg"};
    add_option(args, "-o", output_folder.string());
    add_option(args, "--drawing-sheet", o.drawing_sheet);
    // Each pair gets its own --define-var. An empty value is still written, as "REV=", and
    // repeated keys are all passed on in their given order.
    for (const auto& [key, value] : o.define_vars) {
        args.emplace_back("--define-var");
        args.push_back(key + "=" + value);
    }
    add_option(args, "--theme", o.theme);
    add_flag(args, "--black-and-white", o.black_and_white);
    add_flag(args, "--exclude-drawing-sheet", o.exclude_drawing_sheet);
    add_option(args, "--default-font", o.default_font);
    add_flag(args, "--no-background-color", o.no_background_color);
    add_option(args, "--pages", o.pages);
    args.push_back(schematic.string());
    return args;
}

std::vector<std::string> KiCadWrapper::symbol_svg_args(const std::filesystem::path& symbol_library,
                                                       const std::filesystem::path& output_folder,
                                                       const ExportSymbolSvgOptions& o) {
    std::vector<std::string> args{"sym", "export", "svg"};
    add_option(args, "-o", output_folder.string());
    add_option(args, "--theme", o.theme);
    // An empty symbol leaves the option out, so the request names the library as a whole.
    add_option(args, "--symbol", o.symbol);
    add_flag(args, "--black-and-white", o.black_and_white);
    add_flag(args, "--include-hidden-pins", o.include_hidden_pins);
    add_flag(args, "--include-hidden-fields", o.include_hidden_fields);
    args.push_back(symbol_library.string());
    return args;
}

// The text returned by _run_cli is dropped: the result is the file written, and failure shows only
// as an exception.
void KiCadWrapper::export_legacy_bom(const std::filesystem::path& cli, const std::filesystem::path& schematic,
                                     const std::filesystem::path& output_file,
                                     std::chrono::milliseconds timeout, const StopRequest& stop) {
    _run_cli(cli, legacy_bom_args(absolute_path(schematic), absolute_path(output_file)), std::nullopt,
             std::nullopt, timeout, stop);
}

void KiCadWrapper::export_bom(const std::filesystem::path& cli, const std::filesystem::path& schematic,
                              const ExportBomOptions& options, std::chrono::milliseconds timeout) {
    // The caller's options are const and hold the output path as plain text, so a copy takes the
    // absolute form. This export accepts no stop request; a run that hangs ends at the time limit.
    ExportBomOptions absolute_options = options;
    absolute_options.output_file = absolute_path(options.output_file).string();
    _run_cli(cli, bom_args(absolute_path(schematic), absolute_options), std::nullopt, std::nullopt, timeout);
}

void KiCadWrapper::export_schematic_svg(const std::filesystem::path& cli,
                                        const std::filesystem::path& schematic,
                                        const std::filesystem::path& output_folder,
                                        const ExportSchematicSvgOptions& options,
                                        std::chrono::milliseconds timeout, const StopRequest& stop) {
    // The folder is made absolute before the builder sees it, so a name starting with "-" cannot
    // be read as an option.
    _run_cli(cli, schematic_svg_args(absolute_path(schematic), absolute_path(output_folder), options),
             std::nullopt, std::nullopt, timeout, stop);
}

void KiCadWrapper::export_symbol_svg(const std::filesystem::path& cli,
                                     const std::filesystem::path& symbol_library,
                                     const std::filesystem::path& output_folder,
                                     const ExportSymbolSvgOptions& options, std::chrono::milliseconds timeout,
                                     const StopRequest& stop) {
    // The stop request goes through to _run_cli, so a cancelled drawing leaves here as
    // KiCadCliStopped, which callers can tell apart from a failed one.
    _run_cli(cli, symbol_svg_args(absolute_path(symbol_library), absolute_path(output_folder), options),
             std::nullopt, std::nullopt, timeout, stop);
}

}  // namespace caldrix
