/*
 * Takes a schematic from the first permission check to a part list stored on the service and
 * linked to its catalogs. Control runs down a chain: extract_schematic asks what already exists,
 * validate_part_number_attribute checks the chosen field, and create_bom does the work and fills
 * the RunSummary. Refusals the user can act on go to the notifier and return false, while failures
 * throw with a readable message. Catalogs go out first, then their thumbnails, the part list and
 * last the links, because a link needs both ids. The comparison and the preview sit just before
 * the first send.
 */
#include "extraction/extraction_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "caldrix_sdk/bom_document.h"
#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_helper.h"
#include "common/constants.h"
#include "common/logger.h"
#include "extraction/catalog_assignment.h"
#include "extraction/extraction_log.h"
#include "extraction/extractor.h"
#include "extraction/thumbnails.h"
#include "kicad_interface/kicad_helper.h"
#include "kicad_interface/kicad_wrapper.h"
#include "platform/environment.h"

namespace caldrix {

namespace fs = std::filesystem;

namespace {

constexpr const char* UNKNOWN_ERROR = "An unknown error occurred, please try again.";
constexpr unsigned THUMBNAIL_UPLOAD_THREADS = 5;

// A catalog or template reference from the settings as {"id", "name"}; none when not set.
std::optional<Json> reference_setting(CaldrixAPI& api, const char* key) {
    auto reference = api.config().get_reference(key);
    // Only an unset reference gives none. One whose id is null still counts, and the code that
    // compares or groups catalogs then goes by its name.
    if (!reference) return std::nullopt;
    return Json{{"id", reference->get("id")}, {"name", reference->get("name")}};
}

std::string setting_text(CaldrixAPI& api, const char* key, std::string fallback = {}) {
    const Json value = api.config().get(key);
    // Any value that is not a text gives the fallback. A stored empty text is returned as it is
    // and does not fall back.
    return value.is_string() ? value.get<std::string>() : fallback;
}

// The folder a run writes into: the one given, or a new one of its own under the output folder.
struct RunFolder {
    fs::path path;
    bool owned = false;

    explicit RunFolder(const fs::path& given) {
        // A folder given by the caller may hold other files, so owned stays false and the
        // destructor leaves it in place.
        if (!given.empty()) {
            path = given;
            fs::create_directories(path);
            return;
        }
        fs::create_directories(constants::OUTPUT_FOLDER());
        // create_directory returns false for a folder that already exists, so a name in use is
        // passed over and two runs do not share one. After 16 names without success the run stops.
        for (int attempt = 0; attempt < 16 && path.empty(); ++attempt) {
            std::string name = new_thumbnail_name();
            // Cuts the last four characters, so a name like "ab12.png" would become "run-ab12".
            name = "run-" + name.substr(0, name.size() - 4);
            const fs::path candidate = constants::OUTPUT_FOLDER() / name;
            if (fs::create_directory(candidate)) path = candidate;
        }
        if (path.empty())
            throw std::runtime_error("Unable to create a working folder in " +
                                     constants::OUTPUT_FOLDER().string());
        owned = true;
    }
    ~RunFolder() {
        if (!owned) return;
        // The error_code form reports a failure without throwing. An exception leaving a
        // destructor would terminate the program, so a folder that cannot be removed is left
        // behind.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // A copy would carry the owned flag too, and the first of the two objects to go would delete
    // the folder under the other.
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
};

// A failed removal is only logged: this also runs while another error is being handled, and it
// must not take that error's place. When the caller gave the work folder, this is what clears the
// pictures out of it, since RunFolder leaves such a folder alone.
void remove_thumbnails_folder(const fs::path& folder) {
    try {
        if (fs::exists(folder)) fs::remove_all(folder);
    } catch (const std::exception& folder_ex) {
        CLOG_WARNING(extractor_log(), "catch rmtree error. {}", folder_ex.what());
    }
}

// At most this many references are written out in one finding; the log has them all.
constexpr std::size_t LISTED_REFERENCES = 20;
// At most this many unannotated references are named in the stop warning.
constexpr std::size_t LISTED_UNANNOTATED = 5;

// Why a run stops when the part-number field is set on placed parts of symbols whose library symbol
// lacks it: the part number comes from the library symbol, so those parts would silently drop out of
// the part list (and an update would shrink the list already delivered).
std::string placed_parts_refusal(const std::string& attribute, const std::vector<std::string>& symbols) {
    return "The part-number field [" + attribute +
           "] is set on placed parts, not on their library symbols (" +
           listed_names(symbols, LISTED_REFERENCES) +
           "). Those parts would be left out of the part list, so nothing was sent. Set [" + attribute +
           "] on the symbols in their library and update the schematic from it, or choose another "
           "part-number field.";
}

// Checks of the exported design that stop the run before anything is asked or sent: parts that the
// export merged or dropped would silently be missing from the part list. The warning, or none.
std::optional<std::string> design_check(const BomXmlParser& schematic, const fs::path& schematic_path) {
    // kicad-cli writes all unannotated symbols of one prefix as a single "R?".
    std::vector<std::string> unannotated;
    for (const auto& component : schematic.components) {
        const std::string& ref = component.ref;
        // Each reference ending in "?" is kept once, in the order found: "R?", "R1", "C?", "R?"
        // gives "R?" and "C?".
        if (!ref.empty() && ref.back() == '?' &&
            std::find(unannotated.begin(), unannotated.end(), ref) == unannotated.end())
            unannotated.push_back(ref);
    }
    if (!unannotated.empty()) {
        CLOG_WARNING(extractor_log(), "Unannotated references: {}",
                     listed_names(unannotated, unannotated.size()));
        // The log gets the full list, while the warning names only the first few.
        std::string first;
        for (std::size_t i = 0; i < unannotated.size() && i < LISTED_UNANNOTATED; ++i)
            first += (i ? ", " : "") + unannotated[i];
        return "The schematic is not fully annotated (" + first + "). Annotate it in KiCad and try again.";
    }
    // A sheet whose file is gone is left out of the export without a word.
    const std::vector<std::string> missing = KiCadHelper::missing_sheet_files(schematic_path);
    if (!missing.empty()) {
        std::string names;
        for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
        return "The schematic refers to sheet files that are missing: " + names +
               ". Their parts would be left out of the part list; restore the files and try again.";
    }
    return std::nullopt;
}

// Runs the call on a thread of its own; get() gives its result or throws what it threw.
template <typename F>
auto in_parallel(F call) {
    // The launch policy forces a real thread; the default could put the call off until get(). The
    // future's destructor waits for the call to end, so whatever the call refers to must be
    // declared before the future.
    return std::async(std::launch::async, std::move(call));
}

// The changes of the part list about to be sent against the one the service holds (read by
// stored_call), or against none for a first upload; a list that cannot be read gives the reason.
void read_changes(std::future<Json>& stored_call, const BomDocument& part_list,
                  std::optional<PartListChanges>& changes, std::optional<std::string>& unreadable) {
    try {
        // An invalid future means that no stored list was asked for, so every line is compared
        // against an empty list. get() rethrows what the request threw and can be called only
        // once.
        const std::vector<PartListLine> stored =
            stored_call.valid() ? stored_part_list_lines(stored_call.get()) : std::vector<PartListLine>{};
        changes = compare_part_lists(stored, part_list_lines(part_list));
    } catch (const std::exception& error) {
        // The run goes on without a comparison. The caller passes both optionals empty, and
        // exactly one of them is set on return.
        std::string reason = describe_error(error);
        if (reason.empty()) reason = "unknown error";
        CLOG_WARNING(extractor_log(), "The part list on Caldrix could not be read: {}", reason);
        unreadable = "The part list on Caldrix could not be read: " + reason;
    }
}

// Draws every item's picture into the thumbnails folder under its thumbnail name; the part numbers
// left without one (named in the findings, the root assembly aside: its lost sheet is a finding of
// its own) are returned, so that their items name no image.
std::set<std::string> draw_thumbnails(Extractor& extractor, const ImageList& images, RunProgress& progress,
                                      const fs::path& folder, const RunOptions& options,
                                      std::vector<Finding>& findings, RunSummary* summary) {
    progress.set_progress("Drawing symbol thumbnails...");
    ThumbnailOptions thumbnail_options;
    thumbnail_options.folder = folder;
    thumbnail_options.drawing_jobs = options.drawing_jobs;
    thumbnail_options.drawing_timeout = options.drawing_timeout;
    std::vector<std::string> root_sheet;
    std::vector<std::pair<std::string, std::string>> not_drawn;
    // The two lists belong to this function and are filled through pointers during
    // prepare_thumbnails, so they have to be declared before that call and read after it.
    thumbnail_options.warnings = &root_sheet;
    thumbnail_options.not_drawn = &not_drawn;
    // Drawing happens before the catalogs are sent, when a new catalog has no id yet, so all
    // images go in under one blank catalog key.
    prepare_thumbnails(extractor, {{"", images}}, progress, thumbnail_options);
    for (auto& line : root_sheet) findings.push_back({FindingKind::root_sheet_not_drawn, std::move(line)});
    std::set<std::string> without;
    for (const auto& [part_number, why] : not_drawn) {
        // Entered before the root assembly is passed over, so its item loses the image name too,
        // although no no_thumbnail finding is added for it.
        without.insert(part_number);
        if (part_number == extractor.bom_name) continue;
        findings.push_back({FindingKind::no_thumbnail, "no thumbnail: " + part_number + " (" + why + ")"});
        if (summary != nullptr) summary->no_thumbnail.push_back(part_number);
    }
    return without;
}

// The pictures drawn for each delivered catalog's items, in image-list order.
CatalogThumbnails drawn_thumbnails(const CatalogImages& catalogs, const fs::path& folder) {
    CatalogThumbnails thumbnails;
    for (const auto& [catalog, images] : catalogs) {
        // Each catalog gets an entry even when no picture was drawn for it; upload_thumbnails
        // passes over entries without files.
        auto& files = thumbnails.emplace_back(catalog, std::vector<fs::path>{}).second;
        for (const auto& [part_number, thumbnail] : images) {
            std::error_code error;
            // A part without a thumbnail name, or whose file is absent or cannot be examined, is
            // left out. The error_code form keeps such a file from throwing and ending the run.
            if (thumbnail && fs::is_regular_file(folder / *thumbnail, error))
                files.push_back(folder / *thumbnail);
        }
    }
    return thumbnails;
}

bool same_catalog(const Json& catalog, const Json& reference) {
    if (!catalog.is_object()) return false;
    const std::string id = catalog_identifier(catalog);
    const std::string reference_id = record_text(reference.value("id", Json()));
    // An equal id settles it, but a different id does not rule the catalog out: the names are
    // compared next. A blank id or name in the reference is not compared at all, so two blank
    // values do not count as a match.
    if (!reference_id.empty() && id == reference_id) return true;
    const std::string reference_name = record_text(reference.value("name", Json()));
    return !reference_name.empty() && record_text(catalog.value("name", Json())) == reference_name;
}

}  // namespace

std::vector<std::string> finding_summary(const RunSummary& summary) {
    struct Wording {
        FindingKind kind;
        const char* one;   // for a count of 1
        const char* many;  // {} is the count
    };
    // The wording table keeps plain pointers into these strings, so they have to live as long as
    // the table does.
    const std::string blank = "skipped because [" + summary.part_number_attribute + "] was blank!";
    const std::string blank_one = "1 " + blank, blank_many = "{} " + blank;
    // The order of the rows is the order of the lines in the summary. A kind without a row here
    // would be left out of the summary without notice, so a new FindingKind needs one.
    const Wording wordings[] = {
        {FindingKind::merged_footprints, "1 part-list line names more than one footprint",
         "{} part-list lines name more than one footprint"},
        {FindingKind::left_out_dnp, "1 do-not-populate part left out", "{} do-not-populate parts left out"},
        {FindingKind::blank_part_number, blank_one.c_str(), blank_many.c_str()},
        {FindingKind::no_catalog, "1 part sent to no catalog: it is in several catalogs",
         "{} parts sent to no catalog: each is in several catalogs"},
        {FindingKind::catalog_not_sent, "1 catalog not sent", "{} catalogs not sent"},
        {FindingKind::thumbnails_not_sent, "Thumbnails of 1 catalog not sent",
         "Thumbnails of {} catalogs not sent"},
        {FindingKind::no_thumbnail, "1 part has no thumbnail: its symbol could not be drawn",
         "{} parts have no thumbnail: their symbols could not be drawn"},
        {FindingKind::root_sheet_not_drawn,
         "The root sheet was not drawn: the root assembly has no thumbnail",
         "The root sheet was not drawn: the root assembly has no thumbnail"},
    };
    std::vector<std::string> lines;
    for (const auto& wording : wordings) {
        // Adds up what the findings stand for, not how many there are: a single left_out_dnp
        // finding with a count of 7 gives "7 do-not-populate parts left out".
        std::size_t count = 0;
        for (const auto& finding : summary.findings)
            if (finding.kind == wording.kind) count += finding.count;
        if (count == 0) continue;
        lines.push_back(count == 1 ? std::string(wording.one)
                                   : fmt::format(fmt::runtime(wording.many), count));
    }
    return lines;
}

std::string cancelled_run_report(const RunSummary& summary) {
    const auto& names = summary.catalog_names_sent;
    // create_bom fills this field only after the service has confirmed the part list, so null
    // means that none was stored.
    const bool part_list_sent = !summary.part_list.is_null();
    if (names.empty() && !part_list_sent) return "Cancelled. Nothing was sent.";
    std::string catalogs;
    // Joins the names with commas and a final "and". Three names with no part list give
    // "Cancelled. The catalogs 'A', 'B' and 'C' were updated; the part list was not changed."
    for (std::size_t i = 0; i < names.size(); ++i)
        catalogs += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + ("'" + names[i] + "'");
    const std::string part_list = part_list_sent ? "the part list was sent" : "the part list was not changed";
    if (names.empty()) return "Cancelled. No catalog was changed; " + part_list + ".";
    return std::string("Cancelled. The catalog") + (names.size() == 1 ? " " : "s ") + catalogs +
           (names.size() == 1 ? " was" : " were") + " updated; " + part_list + ".";
}

std::vector<std::string> upload_thumbnails(CaldrixAPI& api, const CatalogThumbnails& thumbnails) {
    // The shared counter hands each index to one thread, so a thread that finishes a small catalog
    // goes straight on to the next one waiting.
    std::atomic<std::size_t> next{0};
    // One slot per catalog, sized before the threads start. Threads write to different elements
    // and need no lock, and the lines come out in catalog order whichever upload ended first.
    std::vector<std::optional<std::string>> failures(thumbnails.size());
    const auto worker = [&] {
        for (std::size_t i = next++; i < thumbnails.size(); i = next++) {
            const auto& [catalog_id, paths] = thumbnails[i];
            if (paths.empty()) continue;
            // A failed upload costs only that catalog's pictures. It is reported as a line, and
            // the thread carries on with the next catalog.
            try {
                api.send_thumbnails(catalog_id, paths);
            } catch (const std::exception& error) {
                CLOG_WARNING(extractor_log(), "Thumbnails of catalog '{}' not sent: {}", catalog_id,
                             error.what());
                failures[i] = "Thumbnails of catalog " + catalog_id + " not sent: " + describe_error(error);
            }
        }
    };
    // No more threads than catalogs: 2 catalogs start 2 threads, 12 start 5 and an empty list
    // starts none.
    const std::size_t count = std::min<std::size_t>(THUMBNAIL_UPLOAD_THREADS, thumbnails.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(worker);
    for (auto& thread : threads) thread.join();
    std::vector<std::string> lines;
    for (auto& failure : failures)
        if (failure) lines.push_back(std::move(*failure));
    return lines;
}

// create_bom reads the id of the returned record without testing for it, and the check here is
// what makes that possible.
Json send_part_list(CaldrixAPI& api, const BomDocument& part_list) {
    Json stored = api.send_bom_document(part_list.to_json());
    // Linking needs the stored part list's id; an answer without one is not a delivery.
    if (!stored.is_object() || record_text(stored.value("id", Json())).empty())
        throw std::runtime_error("Caldrix did not confirm that the part list was stored.");
    return stored;
}

void link_part_list(CaldrixAPI& api, const std::string& part_list_id, const CatalogImages& catalogs) {
    // One after the other: the service changes the part list for each link, and links that overlap
    // could overwrite each other or be refused. The first failure ends the run.
    for (const auto& [catalog_id, images] : catalogs) {
        try {
            api.link_bom_to_catalog(part_list_id, catalog_id);
        } catch (const std::exception& error) {
            // The part list is in the service by now: the user must know it lacks its links.
            CLOG_ERROR(extractor_log(), "Linking the part list {} to the catalog {} failed", part_list_id,
                       catalog_id);
            // Leaves the loop, so the catalogs after the failing one stay unlinked. The links made
            // before it are not undone.
            throw std::runtime_error(
                "The part list was stored, but it is not linked to every catalog it uses: " +
                describe_error(error));
        }
    }
}

BomXmlParser export_schematic(const std::string& kicad_cli, const fs::path& root_schematic,
                              const fs::path& folder, std::optional<std::chrono::milliseconds> timeout,
                              const StopRequest& stop) {
    // The sheet hierarchy is read only when the caller sets no limit, and the limit is then worked
    // out from it.
    const std::chrono::milliseconds limit =
        timeout ? *timeout : KiCadHelper::export_timeout(KiCadHelper::read_hierarchy(root_schematic));
    fs::create_directories(folder);
    std::string name = new_thumbnail_name();
    // A fresh name per export keeps runs that share a folder from writing to the same file.
    const fs::path xml = folder / ("bom-" + name.substr(0, name.size() - 4) + ".xml");
    // Declared before the export starts, so the file goes whether the export throws, the parser
    // throws or all is well. On success the parser has read the file by then, as the return value
    // is built before local objects are destroyed.
    struct Remove {
        const fs::path& file;
        ~Remove() {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
    } remove{xml};
    KiCadWrapper::export_legacy_bom(platform::path_from_utf8(kicad_cli), root_schematic, xml, limit, stop);
    return BomXmlParser(xml);
}

namespace {

// The team-settings check of check_team_settings, with a failed call a failure rather than "not
// enforced". A user without a team has no team settings.
bool check_team_settings_or_throw(CaldrixAPI& api) {
    // Settings from an earlier check are cleared as well, so that they do not linger for a user
    // who has no team now.
    if (!api.team_name()) {
        api.set_team_settings(std::nullopt);
        return false;
    }
    try {
        const Json enabled = api.is_team_settings_enabled();
        // Read as check_team_settings reads it: any value that is not false, 0, empty or null.
        const bool enforced = !(enabled.is_null() || enabled == false || enabled == 0 || enabled == "" ||
                                ((enabled.is_object() || enabled.is_array()) && enabled.empty()));
        const Json saved = enforced ? api.get_saved_team_settings() : Json();
        // Enforcement without saved settings still returns true, so the caller goes on to check
        // the default documents.
        if (!enforced || saved.is_null()) {
            api.set_team_settings(std::nullopt);
            return enforced;
        }
        Serializable settings(saved);
        api.set_team_settings(settings);
        // Writes the team's values into the configuration. The settings read later in the run,
        // such as the default catalog and the part-number field, depend on this having happened
        // first.
        api.config().apply_cloud_settings(settings);
        return true;
    } catch (const std::exception& error) {
        // The settings are dropped before the error goes out, so that a failed check leaves none
        // half applied in the api object.
        api.set_team_settings(std::nullopt);
        throw std::runtime_error(
            "Your team's settings could not be checked (" + describe_error(error) +
            "). Nothing was sent, so that no part list goes out without the settings your "
            "team may enforce; try again later.");
    }
}

}  // namespace

bool extract_schematic(CaldrixAPI& api, const BomXmlParser* schematic, const fs::path& schematic_path,
                       ProgressReporter& progress, Notifier& notifier, const RunOptions& options,
                       RunSummary* summary) {
    // The caller's option picks the strict check, which throws when the service cannot answer, or
    // the api's own. It comes first because it may change the settings read below.
    const bool enforced =
        options.team_check_required ? check_team_settings_or_throw(api) : api.check_team_settings();
    if (enforced && !CaldrixHelper::check_default_documents(api, notifier)) return false;

    // Only the file name identifies the source: "/work/amp/amp.kicad_sch" is looked up as
    // "amp.kicad_sch", whatever folder it lies in.
    const std::string source_id = schematic_path.filename().string();
    if (summary != nullptr) summary->source_id = source_id;
    const std::optional<Json> default_catalog = reference_setting(api, ConfigKeys::DEFAULT_CATALOG);

    // The two questions do not depend on each other and are asked at the same time. The lambdas
    // hold references to locals declared above the futures, which wait for their calls before
    // those locals go away.
    auto documents_call = in_parallel([&] { return api.get_bom_documents(source_id); });
    auto catalogs_call = in_parallel([&] { return api.get_catalog_list(); });
    Json documents;
    Json catalogs;
    // Both answers are collected before a failure is reported. When both calls fail, the message
    // of the first one is kept.
    std::optional<std::string> failure;
    try {
        documents = documents_call.get();
    } catch (const std::exception& error) {
        failure = describe_error(error);
    }
    try {
        catalogs = catalogs_call.get();
    } catch (const std::exception& error) {
        if (!failure) failure = describe_error(error);
    }
    if (failure) throw std::runtime_error(*failure);
    // A null is no answer, whereas an empty list is a valid one meaning that nothing exists yet.
    // Taking null for empty would treat an update as a first upload.
    if (documents.is_null() || catalogs.is_null())
        throw std::runtime_error("Caldrix gave no answer about the existing documents. Please try again.");

    // Points into catalogs, which must stay unchanged while the pointer is in use; the same goes
    // for existing_part_list and documents.
    const Json* existing_catalog = nullptr;
    if (default_catalog && catalogs.is_array())
        for (const auto& catalog : catalogs)
            if (same_catalog(catalog, *default_catalog)) {
                existing_catalog = &catalog;
                break;
            }
    if (existing_catalog != nullptr &&
        !CaldrixHelper::check_item_permission(api, *existing_catalog, notifier))
        return false;

    const Json* existing_part_list = nullptr;
    if (documents.is_array())
        for (const auto& document : documents) {
            if (!document.is_object()) continue;
            const Json params = document.value("generationParams", Json());
            // The first document marked as a part list is the one updated. Documents of other
            // types, or without generation parameters, are passed over.
            if (params.is_object() && params.value("bomType", Json()) == BomType::PART_LIST) {
                existing_part_list = &document;
                break;
            }
        }
    bool is_update_request = false;
    if (existing_part_list != nullptr) {
        if (!CaldrixHelper::check_item_permission(api, *existing_part_list, notifier)) return false;
        is_update_request = true;
        CLOG_DEBUG(extractor_log(),
                   "Update request detected for name: \"{}\". id: \"{}\". updatedVersion: \"{}\".",
                   record_text(existing_part_list->value("name", Json())),
                   record_text(existing_part_list->value("id", Json())),
                   existing_part_list->value("documentUpdatedVersion", Json()).dump());
    }
    // With neither document there is no item whose permissions could be checked, so the user's
    // general rights are checked instead. If one of the two exists, its own check above is enough.
    if (existing_part_list == nullptr && existing_catalog == nullptr) {
        if (!CaldrixHelper::check_user_permission(api, notifier)) return false;
        if (!CaldrixHelper::check_edit_permission(api, notifier)) return false;
    }

    if (schematic == nullptr || schematic->components.empty()) {
        notifier.show_warning("Unable to proceed: schematic data is missing");
        return false;
    }
    // These refusals depend only on the design, and at this point the run has only asked the
    // service questions, so the user can correct the schematic and start again.
    if (auto refusal = design_check(*schematic, schematic_path)) {
        notifier.show_warning(*refusal);
        return false;
    }
    // The caller's options are const, so what was learned here travels on in a copy.
    RunOptions run = options;
    run.team_enforced = enforced;
    if (existing_part_list != nullptr) {
        run.existing_part_list_id = record_text(existing_part_list->value("id", Json()));
        // This name is for display. The bomPartNumber is preferred and the record's name is used
        // when that is blank; create_bom falls back further to the id.
        run.existing_part_list_name = record_text(existing_part_list->value("bomPartNumber", Json()));
        if (run.existing_part_list_name.empty())
            run.existing_part_list_name = record_text(existing_part_list->value("name", Json()));
    }
    return validate_part_number_attribute(api, schematic, schematic_path, progress, notifier,
                                          is_update_request, run, summary);
}

bool validate_part_number_attribute(CaldrixAPI& api, const BomXmlParser* schematic,
                                    const fs::path& schematic_path, ProgressReporter& progress,
                                    Notifier& notifier, bool is_update_request, const RunOptions& options,
                                    RunSummary* summary) {
    // Tests the library symbols, not the placed components that extract_schematic tested, because
    // the part number is read from the symbols.
    if (schematic == nullptr || schematic->library_parts.empty()) {
        notifier.show_warning("Unable to proceed: schematic is empty!");
        return false;
    }
    const std::string part_number_attribute =
        setting_text(api, ConfigKeys::PART_NUMBER_SELECTOR, std::string(constants::DEFAULT_PART_NUMBER));
    const std::set<std::string> accepted =
        Extractor::collect_attribute_items(schematic->library_parts, part_number_attribute);
    // Any symbol whose placed parts carry the field while the symbol does not stops the run, not only
    // when no symbol has it: the library symbol decides the part number, and the user who filled the
    // field in means those parts to be listed.
    const auto placed_only = Extractor::symbols_with_field_only_on_instances(
        schematic->components, schematic->library_parts, part_number_attribute, options.include_dnp);
    // Comes before the test for no accepted values. When the field is filled in on placed parts
    // only, both conditions can hold, and this message tells the user more precisely what to
    // change.
    if (!placed_only.empty()) {
        CLOG_WARNING(extractor_log(), "[{}] set on placed parts only, for symbols: {}", part_number_attribute,
                     listed_names(placed_only, placed_only.size()));
        notifier.show_warning(placed_parts_refusal(part_number_attribute, placed_only));
        return false;
    }
    if (accepted.empty()) {
        notifier.show_warning(
            "We have detected that the [" + part_number_attribute +
            "] attribute value is missing in all schematic components.\nBOM creation cannot "
            "proceed. Please ensure that components have a value assigned to the configured "
            "part number attribute.");
        return false;
    }
    return create_bom(api, *schematic, schematic_path, progress, notifier, part_number_attribute, accepted,
                      is_update_request, options, summary);
}

bool create_bom(CaldrixAPI& api, const BomXmlParser& schematic, const fs::path& schematic_path,
                ProgressReporter& reporter, Notifier& notifier, const std::string& part_number_attribute,
                const std::set<std::string>& attribute_items, bool is_update_request,
                const RunOptions& options, RunSummary* summary) {
    // Leaves before the work folder is made or the request for the stored list is started, so
    // there is nothing to clean up.
    if (reporter.is_cancelled()) {
        CLOG_WARNING(extractor_log(), "Cancelation requested");
        return false;
    }
    ExtractorSettings settings;
    settings.kicad_cli = setting_text(api, ConfigKeys::KICAD_CLI, std::string(constants::KICAD_CLI));
    settings.is_thumbnail_mode =
        setting_text(api, ConfigKeys::THUMBNAIL_METHOD) == constants::THUMBNAIL_WITH_IMAGES;
    settings.include_dnp = options.include_dnp;
    Extractor extractor(schematic, schematic_path, part_number_attribute, is_update_request, settings);
    extractor.attributeItems = attribute_items;
    RunProgress progress(reporter);
    if (summary != nullptr) summary->source_id = extractor.bom_id;

    // The part list on the service, read while the catalogs are looked up (and symbols drawn).
    std::future<Json> stored_call;
    // A preview needs the comparison, and a caller may ask for it without one. In a dry run the
    // preview alone does not count, as it is not called there.
    const bool compare = options.compare_with_stored || (options.preview && !options.dry_run);
    if (compare && !options.existing_part_list_id.empty())
        stored_call = in_parallel(
            [&api, id = options.existing_part_list_id] { return api.get_bom_document_by_id(id); });

    // Declared outside the try block so that the folder outlasts both the sending and the error
    // handlers. A folder of the run's own goes when this function is left, by return or by
    // exception.
    const RunFolder run_folder(options.work_folder);
    const fs::path thumbnails_folder = run_folder.path / constants::THUMBNAILS_FOLDER_NAME;
    const bool dry_run = options.dry_run;
    bool result = false;
    std::vector<std::string> part_list_findings;  // shown at the end unless findings_in_summary_only
    std::vector<Finding> findings;                // everything for the summary
    std::vector<std::pair<std::string, std::string>> delivered;  // catalogs sent: {id, name}
    // Called on each way out from here on, so that a cancelled or failed run still reports its
    // findings and the catalogs already changed. The lists are rebuilt from scratch each time, so
    // a second call adds nothing twice.
    const auto keep_findings = [&] {
        if (summary == nullptr) return;
        summary->findings = findings;
        summary->warnings.clear();
        for (const auto& finding : findings) summary->warnings.push_back(finding.line);
        summary->catalogs_sent.clear();
        summary->catalog_names_sent.clear();
        for (const auto& [id, name] : delivered) {
            summary->catalogs_sent.push_back(id);
            summary->catalog_names_sent.push_back(name);
        }
    };
    if (summary != nullptr) summary->part_number_attribute = part_number_attribute;
    try {
        const std::string bom_type_name = BomType::display_name(BomType::PART_LIST);
        CLOG_DEBUG(extractor_log(), "Creating \"{}\" for \"{}\"", bom_type_name, extractor.bom_name);
        // The skipped symbols, the left-out parts and the merged footprints are read from the
        // extractor only after this call.
        extractor.get_part_list();
        if (summary != nullptr) summary->skipped_symbols = extractor.invalid_items;
        if (summary != nullptr) summary->left_out_dnp = extractor.left_out_dnp;
        // What the user must know about the part list; shown once at the end.
        for (const auto& group : extractor.merged_footprints) {
            std::string footprints;
            for (const auto& footprint : group.footprints)
                footprints += (footprints.empty() ? "" : ", ") + footprint;
            findings.push_back(
                {FindingKind::merged_footprints,
                 "Parts " + group.part_number + " of value " + group.value +
                     " have different footprints; the part list names them all: " + footprints});
        }
        if (!extractor.left_out_dnp.empty())
            findings.push_back({FindingKind::left_out_dnp,
                                std::to_string(extractor.left_out_dnp.size()) +
                                    " do-not-populate parts were left out of the part list: " +
                                    listed_names(extractor.left_out_dnp, LISTED_REFERENCES),
                                extractor.left_out_dnp.size()});
        // Copied at this point on purpose of order: only the findings so far, about footprints and
        // left-out parts, go into the closing message. Later ones about catalogs and thumbnails
        // reach the caller through the summary.
        for (const auto& finding : findings) part_list_findings.push_back(finding.line);
        // Without a separate box, the skip count is one of the run's findings.
        if (options.findings_in_summary_only && !dry_run && !extractor.invalid_items.empty())
            findings.push_back({FindingKind::blank_part_number,
                                std::to_string(extractor.invalid_items.size()) + " skipped because [" +
                                    part_number_attribute + "] was blank: " +
                                    listed_names(extractor.invalid_items, LISTED_REFERENCES),
                                extractor.invalid_items.size()});
        if (progress.is_cancelled()) {
            CLOG_WARNING(extractor_log(), "Cancelation requested");
            keep_findings();
            remove_thumbnails_folder(thumbnails_folder);
            return false;
        }
        const std::optional<Json> default_catalog = reference_setting(api, ConfigKeys::DEFAULT_CATALOG);
        const std::optional<Json> bom_template = reference_setting(api, ConfigKeys::BOM_TEMPLATE);
        BomDocument& part_list = *extractor.bom_document;
        // Without a template in the settings the part list carries a null template id.
        part_list.templateId = bom_template ? bom_template->value("id", Json()) : Json();

        std::optional<CatalogImages> catalogs;
        std::vector<Json> dry_run_documents;
        const bool draw = extractor.is_thumbnail_mode && !dry_run;
        // The last look before anything is sent: the changes are read, and the caller's preview
        // may still decline. Once per run.
        bool looked = false;
        const auto approve = [&](const std::vector<std::pair<std::string, BomDocument>>* documents) {
            looked = true;
            if (!compare) return true;
            RunPreview preview;
            preview.schematic = schematic_path.filename().string();
            // The preview points to live documents and does not own them, so these pointers are
            // good only during the call to options.preview.
            preview.part_list = &part_list;
            std::set<std::string> in_catalogs;
            if (documents != nullptr)
                for (const auto& [key, document] : *documents) {
                    // A document without a merge id belongs to a catalog that the service will
                    // create, and the preview marks it as new.
                    preview.catalogs.push_back(
                        {document.name, !document.mergeDocumentId.has_value(), &document});
                    for (const auto& item : document.items()) in_catalogs.insert(item.name.value_or(""));
                }
            // Items missing from all the documents are those found in several catalogs; without
            // this list they would not show up in the preview as left out.
            for (const auto& item : extractor.item_list)
                if (!in_catalogs.contains(item.name.value_or("")))
                    preview.no_catalog.push_back(item.name.value_or(""));
            preview.thumbnails = extractor.is_thumbnail_mode;
            preview.part_number_attribute = part_number_attribute;
            if (default_catalog)
                preview.default_catalog = record_text(default_catalog->value("name", Json()));
            if (bom_template) preview.bom_template = record_text(bom_template->value("name", Json()));
            preview.skipped_symbols = extractor.invalid_items;
            preview.left_out_dnp = extractor.left_out_dnp;
            preview.team_enforced = options.team_enforced;
            if (!options.existing_part_list_id.empty())
                preview.existing_part_list = options.existing_part_list_name.empty()
                                                 ? options.existing_part_list_id
                                                 : options.existing_part_list_name;
            // The request was started early and may be finished already. If not, read_changes
            // blocks on it, and the message says what the wait is for.
            if (stored_call.valid()) progress.set_message("Reading the part list on Caldrix...");
            read_changes(stored_call, part_list, preview.changes, preview.changes_unreadable);
            // A Cancel while the part list was read: no preview for a run that has stopped.
            if (progress.is_cancelled()) return false;
            // Stored before the preview is asked, so the summary has the changes even when the
            // user declines.
            if (summary != nullptr) {
                summary->changes = preview.changes;
                summary->changes_unreadable = preview.changes_unreadable;
                summary->existing_part_list = preview.existing_part_list;
            }
            // A dry run, or one without a preview callback, has nobody to ask; the comparison then
            // serves the summary only.
            if (dry_run || !options.preview) return true;
            return options.preview(preview);
        };
        if (!extractor.item_list.empty()) {
            CatalogAssignmentOptions assignment;
            if (dry_run) assignment.dry_run_documents = &dry_run_documents;
            assignment.findings = &findings;
            assignment.delivered = &delivered;
            // Drawn before the catalogs go out, so that an item whose picture could not be made
            // names no image.
            if (draw)
                assignment.prepare_images = [&](const ImageList& images) {
                    return draw_thumbnails(extractor, images, progress, thumbnails_folder, options, findings,
                                           summary);
                };
            assignment.before_send = [&](const std::vector<std::pair<std::string, BomDocument>>& documents) {
                return approve(&documents);
            };
            // With no default catalog set, the null passed here makes process_catalog_parts throw
            // its message about choosing one.
            catalogs =
                process_catalog_parts(api, extractor, default_catalog.value_or(Json()), progress, assignment);
            // No value means cancelled or declined. An empty list means that every part sits in
            // several catalogs; no part list is sent then either, and the findings tell why.
            if (!catalogs || catalogs->empty()) {
                keep_findings();
                remove_thumbnails_folder(thumbnails_folder);
                return false;
            }
        }

        // Only reached without a look when there were no items for catalogs. The part list still
        // needs the approval before it goes out.
        if (!looked && !approve(nullptr)) {
            keep_findings();
            remove_thumbnails_folder(thumbnails_folder);
            return false;
        }

        if (dry_run) {
            BomStructure structure;
            structure.add_bom(part_list);
            if (summary != nullptr) {
                summary->documents = Json::array();
                // The part list comes first, followed by the catalog documents in the order they
                // were created.
                summary->documents.push_back(structure.to_json());
                for (auto& document : dry_run_documents) summary->documents.push_back(std::move(document));
            }
            result = true;
        } else {
            // The pictures are uploaded under the catalog ids the service returned, so this has to
            // follow the catalogs. A failed upload becomes a finding and does not hold back the
            // part list.
            if (draw && catalogs && !progress.is_cancelled()) {
                progress.set_progress("Sending thumbnails to Caldrix");
                for (auto& failure : upload_thumbnails(api, drawn_thumbnails(*catalogs, thumbnails_folder)))
                    findings.push_back({FindingKind::thumbnails_not_sent, std::move(failure)});
            }
            // The last point at which a cancel takes effect: once the part list is on its way,
            // storing and linking run to the end. Catalogs already sent stay changed and are
            // listed in the summary.
            if (progress.is_cancelled()) {
                CLOG_WARNING(extractor_log(), "Cancelation requested");
                keep_findings();
                remove_thumbnails_folder(thumbnails_folder);
                return false;
            }
            progress.set_progress("Sending " + bom_type_name + " to Caldrix");
            // An empty part list is not sent, and the run still counts as successful.
            if (!part_list.items().empty()) {
                const Json stored = send_part_list(api, part_list);
                // Recorded before linking, so that after a failed link the summary still shows
                // that the part list was stored.
                if (summary != nullptr) summary->part_list = stored;
                if (catalogs) link_part_list(api, record_text(stored["id"]), *catalogs);
            }
            result = true;
        }
    } catch (const std::exception& ex) {
        // Findings go into the summary before the throw, as the caller gets no return value from a
        // failed run.
        keep_findings();
        CLOG_ERROR(extractor_log(), "catch error. {}", ex.what());
        remove_thumbnails_folder(thumbnails_folder);
        std::string message = describe_error(ex);
        // The new exception carries the described text, or the general message when the
        // description is blank, so the caller has something to show.
        throw std::runtime_error(message.empty() ? UNKNOWN_ERROR : message);
    } catch (...) {
        keep_findings();
        CLOG_ERROR(extractor_log(), "catch error. {}", UNKNOWN_ERROR);
        remove_thumbnails_folder(thumbnails_folder);
        throw std::runtime_error(UNKNOWN_ERROR);
    }
    remove_thumbnails_folder(thumbnails_folder);
    keep_findings();

    // One message at the end: the skip count first, then what else the user must know. With the
    // findings in the summary only, the caller reports them all together.
    if (options.findings_in_summary_only) return result;
    std::string message;
    // With 3 blank symbols and the field MPN this reads "Part list has been successfully
    // delivered! 3 skipped because [MPN] was blank!". A dry run delivers nothing, so it shows no
    // such message.
    if (!extractor.invalid_items.empty() && !dry_run)
        message = "Part list has been successfully delivered! " +
                  std::to_string(extractor.invalid_items.size()) + " skipped because [" +
                  part_number_attribute + "] was blank!";
    if (!dry_run && !part_list_findings.empty()) {
        // The skip message already opens with this sentence, so it is added only when no symbol
        // was skipped. Each finding then follows on a line of its own.
        if (message.empty()) message = "Part list has been successfully delivered!";
        for (const auto& finding : part_list_findings) message += "\n" + finding;
    }
    if (!message.empty()) notifier.show_warning(message);
    return result;
}

}  // namespace caldrix

namespace caldrix {

// The names A, B and C with a limit of 2 give "A, B and 1 more". Callers that want the full list,
// as for the log, pass the list's own size as the limit.
std::string listed_names(const std::vector<std::string>& names, std::size_t limit) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < limit; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > limit) text += " and " + std::to_string(names.size() - limit) + " more";
    return text;
}

std::vector<PreviewRow> preview_rows(const RunPreview& preview) {
    std::vector<PreviewRow> rows;
    if (preview.part_list == nullptr) return rows;
    // Part number -> its catalog's name and whether its item names a picture.
    std::unordered_map<std::string, std::pair<std::string, bool>> catalog_of;
    for (const auto& catalog : preview.catalogs)
        if (catalog.document != nullptr)
            for (const auto& item : catalog.document->items())
                catalog_of.try_emplace(item.name.value_or(""), catalog.name, item.thumbnail.has_value());
    rows.reserve(preview.part_list->items().size());
    // One row per part-list line. A line whose part number is in none of the catalogs, such as a
    // part found in several, keeps a blank catalog cell.
    for (const auto& line : part_list_lines(*preview.part_list)) {
        PreviewRow row;
        row.quantity = line.quantity;
        for (const auto& reference : line.references)
            row.references += (row.references.empty() ? "" : ", ") + reference;
        row.value = line.value;
        row.footprint = line.footprint;
        row.part_number = line.part_number;
        const auto catalog = catalog_of.find(line.part_number);
        if (catalog != catalog_of.end()) row.catalog = catalog->second.first;
        // With thumbnails off the cell stays blank. With them on, "no" stands both for an item
        // without a picture and for a part that goes to no catalog.
        if (preview.thumbnails)
            row.thumbnail = catalog != catalog_of.end() && catalog->second.second ? "yes" : "no";
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string preview_csv(const std::vector<PreviewRow>& rows) {
    const auto field = [](const std::string& text) {
        // A text is quoted only when a comma, a quote or a line break would otherwise split the
        // cell. The references C1, C2 become "C1, C2" in quotes, so they stay in one column.
        if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
        std::string quoted = "\"";
        // A quote inside the text is doubled, so 3" pipe is written as "3"" pipe".
        for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        return quoted + "\"";
    };
    // The header and the row below must list the same columns in the same order. No rows give the
    // header line alone, and each line ends in CR LF.
    std::string csv = "Quantity,References,Value,Footprint,Part number,Catalog,Thumbnail\r\n";
    for (const auto& row : rows)
        csv += std::to_string(row.quantity) + "," + field(row.references) + "," + field(row.value) + "," +
               field(row.footprint) + "," + field(row.part_number) + "," + field(row.catalog) + "," +
               field(row.thumbnail) + "\r\n";
    return csv;
}

}  // namespace caldrix
