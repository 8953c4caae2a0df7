#pragma once
// KiCadWrapper: the one place that starts kicad-cli. Builds each export's argument list, runs the
// tool with a time limit and turns failures into errors with fixed texts.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace caldrix {

// Options of `kicad-cli sch export bom`; an empty text or a false flag adds nothing.
struct ExportBomOptions {
    std::string output_file;
    std::string preset;
    std::string format_preset;
    std::string fields;
    std::string labels;
    std::string group_by;
    std::string sort_field;
    std::optional<bool> sort_asc;  // true: --sort-asc, false: --sort-desc, absent: neither
    std::string filter;
    bool exclude_dnp = false;
    bool include_excluded_from_bom = false;
    std::string field_delimiter;
    std::string string_delimiter;
    std::string ref_delimiter;
    std::string ref_range_delimiter;
    bool keep_tabs = false;
    bool keep_line_breaks = false;
};

// Options of `kicad-cli sch export svg`.
struct ExportSchematicSvgOptions {
    std::string drawing_sheet;
    // Written as --define-var KEY=VALUE in this order.
    std::vector<std::pair<std::string, std::string>> define_vars;
    std::string theme;
    bool black_and_white = false;
    bool exclude_drawing_sheet = false;
    std::string default_font;
    bool no_background_color = false;
    std::string pages;
};

// Options of `kicad-cli sym export svg`.
struct ExportSymbolSvgOptions {
    std::string theme;
    std::string symbol;
    bool black_and_white = false;
    bool include_hidden_pins = false;
    bool include_hidden_fields = false;
};

// kicad-cli ran past its limit and was killed: "kicad-cli did not finish in {N} s and was stopped."
class KiCadCliTimeout : public std::runtime_error {
  public:
    explicit KiCadCliTimeout(std::chrono::milliseconds limit);
    std::chrono::milliseconds limit;
};

// The caller asked for the end of the run (the user's Cancel) and kicad-cli was killed.
class KiCadCliStopped : public std::runtime_error {
  public:
    KiCadCliStopped() : std::runtime_error("kicad-cli was stopped on request.") {}
};

// Asked while kicad-cli runs; true ends the run (see KiCadCliStopped).
using StopRequest = std::function<bool()>;

class KiCadWrapper {
  public:
    using Environment = std::map<std::string, std::string>;
    // Limit of a run that does not load the whole design: the version, one symbol library (the
    // largest of KiCad's own, STM32F4, takes 4.3 s whole on a quiet machine, several times that on a
    // loaded one). Exports of the whole design take KiCadHelper::export_timeout.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{60000};

    // Runs `cli args...` and returns its standard output, trimmed. Throws KiCadCliTimeout,
    // KiCadCliStopped or std::runtime_error "KiCad CLI failed ({returncode}):\n{stderr}"; a program
    // that cannot be started throws std::system_error naming it and the cause ("Permission denied").
    static std::string _run_cli(const std::filesystem::path& cli, const std::vector<std::string>& args,
                                const std::optional<std::filesystem::path>& working_dir = std::nullopt,
                                const std::optional<Environment>& environment = std::nullopt,
                                std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                                const StopRequest& stop = {});

    // "9.0.8" from "9.0.8" or from "KiCad 9.0.8 release"; throws when the tool prints nothing.
    static std::string get_version(const std::filesystem::path& cli,
                                   std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    // `sch export python-bom [-o output_file] schematic`: the XML netlist read by BomXmlParser.
    static void export_legacy_bom(const std::filesystem::path& cli, const std::filesystem::path& schematic,
                                  const std::filesystem::path& output_file = {},
                                  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                                  const StopRequest& stop = {});
    static void export_bom(const std::filesystem::path& cli, const std::filesystem::path& schematic,
                           const ExportBomOptions& options = {},
                           std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);
    // Writes <project>.svg (root sheet) and <project>-<sheet>.svg per sub-sheet into output_folder.
    // stop ends a drawing the run no longer needs (KiCadCliStopped), as for the exports.
    static void export_schematic_svg(const std::filesystem::path& cli, const std::filesystem::path& schematic,
                                     const std::filesystem::path& output_folder,
                                     const ExportSchematicSvgOptions& options = {},
                                     std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                                     const StopRequest& stop = {});
    // Writes <SYMBOL>_unit<N>.svg per unit into output_folder.
    static void export_symbol_svg(const std::filesystem::path& cli,
                                  const std::filesystem::path& symbol_library,
                                  const std::filesystem::path& output_folder,
                                  const ExportSymbolSvgOptions& options = {},
                                  std::chrono::milliseconds timeout = DEFAULT_TIMEOUT,
                                  const StopRequest& stop = {});

    // Argument lists after the program path, in the tool's expected order.
    static std::vector<std::string> legacy_bom_args(const std::filesystem::path& schematic,
                                                    const std::filesystem::path& output_file = {});
    static std::vector<std::string> bom_args(const std::filesystem::path& schematic,
                                             const ExportBomOptions& options);
    static std::vector<std::string> schematic_svg_args(const std::filesystem::path& schematic,
                                                       const std::filesystem::path& output_folder,
                                                       const ExportSchematicSvgOptions& options);
    static std::vector<std::string> symbol_svg_args(const std::filesystem::path& symbol_library,
                                                    const std::filesystem::path& output_folder,
                                                    const ExportSymbolSvgOptions& options);

    // POSIX shell quoting, as shown in the "Running: ..." log line.
    static std::string shell_quote(const std::string& argument);
    static std::string shell_join(const std::vector<std::string>& command);
};

}  // namespace caldrix
