#pragma once
// The upload of one schematic: checks, part-number validation, item building, catalog assignment,
// thumbnails, the part list and its links. Runs on one worker thread; talks to the user only through
// the Notifier (warnings) and the ProgressReporter (messages, steps, cancellation).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/notifier.h"
#include "common/serializable.h"
#include "extraction/catalog_assignment.h"
#include "extraction/part_list_changes.h"
#include "extraction/thumbnails.h"
#include "kicad_interface/bom_xml_parser.h"
#include "kicad_interface/kicad_wrapper.h"

namespace caldrix {

class CaldrixAPI;

// What a run is about to send, once every document is built and before anything goes out.
struct RunPreview {
    std::string schematic;                   // the schematic's file name
    const BomDocument* part_list = nullptr;  // the part list as it will be sent
    // The catalog documents in the order they will be sent, each with its catalog's name and whether
    // that catalog is still to be created.
    struct Catalog {
        std::string name;
        bool created = false;
        const BomDocument* document = nullptr;
    };
    std::vector<Catalog> catalogs;
    bool thumbnails = false;      // symbols are drawn and sent with their items
    std::string default_catalog;  // where parts no catalog holds yet go (its name)
    std::string bom_template;     // the template's name; "" for none
    std::string part_number_attribute;
    std::vector<std::string> skipped_symbols;       // left out: their part-number field is blank
    std::vector<std::string> left_out_dnp;          // references of do-not-populate parts left out
    std::vector<std::string> no_catalog;            // part numbers in several catalogs, sent to none
    bool team_enforced = false;                     // the team's settings apply and cannot be changed
    std::optional<std::string> existing_part_list;  // the part list an update replaces (its name)
    // Against the part list now on the service: the changes, or why they could not be read.
    std::optional<PartListChanges> changes;
    std::optional<std::string> changes_unreadable;
};

// The first names, ", "-separated, then " and N more" for those past the limit.
std::string listed_names(const std::vector<std::string>& names, std::size_t limit);

// One row of a preview: a part-list line as the user reads it.
struct PreviewRow {
    std::int64_t quantity = 0;
    std::string references;
    std::string value;
    std::string footprint;
    std::string part_number;
    std::string catalog;    // the catalog it goes to; "" when none takes it
    std::string thumbnail;  // "yes", "no" (could not be drawn) or "" (thumbnails off)
};
std::vector<PreviewRow> preview_rows(const RunPreview& preview);
// The rows as CSV (RFC 4180: a header line, fields quoted where needed, CRLF line ends).
std::string preview_csv(const std::vector<PreviewRow>& rows);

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
    // Called on the run's thread once every document is built (and thumbnails drawn) and before
    // anything is sent; false ends the run with nothing sent (the run returns false). Not called
    // in a dry run.
    std::function<bool(const RunPreview&)> preview;
    // A dry run (or a run with a preview) compares its part list with the one on the service; the
    // summary carries the result.
    bool compare_with_stored = false;
    // Filled in by extract_schematic from its checks: the part list an update replaces and whether
    // the team's settings are enforced.
    std::string existing_part_list_id;
    std::string existing_part_list_name;
    bool team_enforced = false;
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
    // With compare_with_stored: the changes against the part list on the service (none for a first
    // upload), or why that list could not be read.
    std::optional<PartListChanges> changes;
    std::optional<std::string> changes_unreadable;
    std::optional<std::string> existing_part_list;  // the part list an update replaces (its name)
};

// The findings counted by kind, one line per kind found, in a fixed order ("38 part-list lines name
// more than one footprint", "12 do-not-populate parts left out").
std::vector<std::string> finding_summary(const RunSummary& summary);

// What a cancelled run had already sent, from what it completed: "Cancelled. The catalog 'Passives'
// was updated; the part list was not changed." or "Cancelled. Nothing was sent."
std::string cancelled_run_report(const RunSummary& summary);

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
