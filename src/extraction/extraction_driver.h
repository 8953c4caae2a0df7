#pragma once
// The upload of one schematic: checks, part-number validation, item building, catalog assignment,
// thumbnails, the part list and its links. Runs on one worker thread; talks to the user only through
// the Notifier (warnings) and the ProgressReporter (messages, steps, cancellation).
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/notifier.h"
#include "common/serializable.h"
#include "extraction/catalog_assignment.h"
#include "extraction/thumbnails.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_wrapper.h"

namespace caldrix {

class CaldrixAPI;

struct RunOptions {
    std::filesystem::path work_folder;  // the run's own folder; thumbnails go to work_folder/"thumbnails";
                                        // empty: a fresh unique folder under constants::OUTPUT_FOLDER()
    bool dry_run = false;               // checks, builds and read-only lookups; sends nothing
    unsigned drawing_jobs = 0;          // kicad-cli runs (and rasterisations) at once; 0 = see effective_jobs
    // Limit of each kicad-cli drawing; the default is the program's usual limit for kicad-cli. The
    // root sheet's grows with the schematic's size (root_drawing_timeout).
    std::chrono::milliseconds drawing_timeout = KiCadWrapper::DEFAULT_TIMEOUT;
    bool include_dnp = false;  // do-not-populate parts stay in the part list
    // The run's findings that do not stop it (merged footprints, left-out do-not-populate parts, parts
    // skipped for a blank part number, parts no catalog could take, failed uploads, a root sheet or
    // symbols that could not be drawn) go to the RunSummary only, for the caller to report together.
    // Otherwise the ones a person must know about are also shown at the end of a delivered run, in one
    // Notifier warning.
    bool findings_in_summary_only = false;
    // A team-settings check that cannot be made (the team calls fail) fails the run instead of
    // counting as "not enforced": nobody is there to notice the team's settings were not applied.
    bool team_check_required = false;
};

struct RunSummary {
    std::string source_id;              // the part list's sourceId (schematic file name)
    std::string part_number_attribute;  // the part-number field the run used
    Json part_list = nullptr;           // the stored part list record (null when none was sent)
    // Catalog ids the service returned and the catalogs' names, in order; also those a cancelled or
    // failed run had sent before it stopped.
    std::vector<std::string> catalogs_sent;
    std::vector<std::string> catalog_names_sent;
    std::vector<std::string> skipped_symbols;  // invalid_items
    Json documents = Json::array();            // dry run: the built documents (part list, catalogs) as JSON
    std::vector<std::string> warnings;         // findings that did not stop the run, one line each
    std::vector<Finding> findings;             // the same findings with their kinds
    std::vector<std::string> left_out_dnp;     // references of do-not-populate parts left out
    std::vector<std::string> no_thumbnail;     // part numbers whose symbols could not be drawn
};

// The findings counted by kind, one line per kind found, in a fixed order ("38 part-list lines name
// more than one footprint", "12 do-not-populate parts left out").
std::vector<std::string> finding_summary(const RunSummary& summary);

// What a cancelled run had already sent, from what it completed: "Cancelled. The catalog 'Passives'
// was updated; the part list was not changed." or "Cancelled. Nothing was sent."
std::string cancelled_run_report(const RunSummary& summary);

// The size of the part list a run would build from this netlist: the placed parts and the
// part-list lines they make (do-not-populate parts left out unless include_dnp).
struct PartListSize {
    std::size_t parts = 0;
    std::size_t lines = 0;
};
PartListSize part_list_size(const BomXmlParser& schematic, const std::filesystem::path& schematic_path,
                            const std::string& part_number_attribute, bool include_dnp = false);

// The extraction's entry point: true when delivered (or the dry run completed), false when stopped
// (a warning was shown, or cancelled), throws on failures (the message is what the user sees).
bool extract_schematic(CaldrixAPI& api, const BomXmlParser* schematic,
                       const std::filesystem::path& schematic_path, ProgressReporter& progress,
                       Notifier& notifier, const RunOptions& options = {}, RunSummary* summary = nullptr);

// Checks the configured part-number field against the schematic's library parts, then runs create_bom.
bool validate_part_number_attribute(CaldrixAPI& api, const BomXmlParser* schematic,
                                    const std::filesystem::path& schematic_path, ProgressReporter& progress,
                                    Notifier& notifier, bool is_update_request,
                                    const RunOptions& options = {}, RunSummary* summary = nullptr);

// Builds and sends everything for accepted symbols attribute_items (symbol full names).
bool create_bom(CaldrixAPI& api, const BomXmlParser& schematic, const std::filesystem::path& schematic_path,
                ProgressReporter& progress, Notifier& notifier, const std::string& part_number_attribute,
                const std::set<std::string>& attribute_items, bool is_update_request,
                const RunOptions& options = {}, RunSummary* summary = nullptr);

// Sends each catalog's thumbnails (catalog id -> PNG files), one catalog per task on a pool of a few
// threads; a catalog's batches go one after the other. A failure does not stop the others: each one
// is logged and returned as a line for the run's findings, in catalog order.
std::vector<std::string> upload_thumbnails(CaldrixAPI& api, const CatalogThumbnails& thumbnails);

// Sends the part list; returns the stored record. Throws when the service does not confirm it with an id.
Json send_part_list(CaldrixAPI& api, const BomDocument& part_list);
// Links the stored part list to every catalog delivered, one after the other in catalog order; the
// first failure is thrown and the links after it are not asked for.
void link_part_list(CaldrixAPI& api, const std::string& part_list_id, const CatalogImages& catalogs);

// Exports the root schematic's netlist into its own file in folder and parses it (kicad-cli python-bom).
// The file has a name of its own, so exports that overlap never share one; it is removed once read
// (xml_path of the result names it). The limit, when not given, grows with the design
// (KiCadHelper::export_timeout); stop ends kicad-cli early (KiCadCliStopped). Throws kicad-cli's and
// the reader's errors.
BomXmlParser export_schematic(const std::string& kicad_cli, const std::filesystem::path& root_schematic,
                              const std::filesystem::path& folder,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                              const StopRequest& stop = {});

}  // namespace caldrix
