#pragma once
// Catalog assignment: every catalog item goes back to the one catalog of the service that already
// holds its part number, or to the default catalog when none does; a part number held by several
// catalogs goes nowhere. One catalog document is sent per target catalog.
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/notifier.h"
#include "common/serializable.h"

namespace caldrix {

class CaldrixAPI;
class Extractor;

// The run's progress: the message and the step index the dialog's bar shows.
class RunProgress {
  public:
    explicit RunProgress(ProgressReporter& reporter) : reporter_(reporter) {}
    void set_message(const std::string& message) { reporter_.set_message(message); }
    // Shows the message and advances the bar by one step.
    void set_progress(const std::string& message) {
        reporter_.set_message(message);
        reporter_.set_progress(++progress_index_);
    }
    bool is_cancelled() const { return reporter_.is_cancelled(); }
    int progress_index() const { return progress_index_; }
    // "{what} ({done} of {total})..." for work counted piece by piece, from any thread. Shown when the
    // share done reaches a new percent (and at the end), so a long list never floods the dialog.
    void set_count(const std::string& what, std::size_t done, std::size_t total);

  private:
    ProgressReporter& reporter_;
    int progress_index_ = 0;
    std::mutex count_mutex_;  // guards count_what_ and count_percent_
    std::string count_what_;
    int count_percent_ = -1;
};

// What a run found that did not stop it, with its kind, so that a summary can count by kind without
// reading the words.
enum class FindingKind {
    merged_footprints,     // a part-list line whose members have different footprints
    left_out_dnp,          // do-not-populate parts left out of the part list
    blank_part_number,     // symbols skipped for a blank part-number field
    no_catalog,            // a part in several catalogs, sent to none
    catalog_not_sent,      // a catalog the service did not take
    thumbnails_not_sent,   // a catalog's thumbnails the service did not take
    root_sheet_not_drawn,  // the root assembly's thumbnail is missing
    no_thumbnail,          // a part whose symbol could not be drawn: its item names no image
};

struct Finding {
    FindingKind kind;
    std::string line;       // the finding in words, one line
    std::size_t count = 1;  // the parts, lines or symbols it stands for
    bool operator==(const Finding&) const = default;
};

// Part number -> thumbnail file name (none for an item without one), in item order.
using ImageList = std::vector<std::pair<std::string, std::optional<std::string>>>;
// Catalog id -> its image list, in the order the catalogs were sent.
using CatalogImages = std::vector<std::pair<std::string, ImageList>>;

struct CatalogAssignmentOptions {
    unsigned lookup_threads = 10;  // lookups in flight at once
    // Dry run: no catalog is sent; each document is appended here (as its import body) instead and
    // the result is keyed by the catalog's identifier, or its name when it has none.
    std::vector<Json>* dry_run_documents = nullptr;
    // When set, each part no catalog takes and each catalog that could not be sent adds a finding here.
    std::vector<Finding>* findings = nullptr;
    // When set, each catalog the service confirmed, as {id, name}, added at once: a run that is
    // cancelled later can still say which catalogs it changed.
    std::vector<std::pair<std::string, std::string>>* delivered = nullptr;
    // When set, called once the lookups are done and before any catalog is sent, with the items the
    // catalogs will hold; the part numbers it returns are sent without a thumbnail name (their
    // pictures could not be made).
    std::function<std::set<std::string>(const ImageList&)> prepare_images;
    // When set, called with the documents (keyed by catalog id, or name for a catalog still to be
    // made) after prepare_images and before the first is sent; false sends nothing and ends the
    // assignment as a cancellation does.
    std::function<bool(const std::vector<std::pair<std::string, BomDocument>>&)> before_send;
};

// Looks up the catalogs of every part number of extractor.item_list, builds one document per
// target catalog and sends them one after the other. Returns the catalogs delivered with their image
// lists, or none when the run was cancelled (or before_send declined). Throws, before anything is sent, when
// a lookup fails (the message names the part and the cause), and when no catalog could be sent at all (with
// the reasons). default_catalog: a record with "id" (null for a catalog still to be created) and "name".
std::optional<CatalogImages> process_catalog_parts(CaldrixAPI& api, Extractor& extractor,
                                                   const Json& default_catalog, RunProgress& progress,
                                                   const CatalogAssignmentOptions& options = {});

// The catalogs that hold the part number, or null when the run is cancelled.
Json get_catalog_list_by_part_number(CaldrixAPI& api, const RunProgress& progress,
                                     const std::string& part_number);

// The image list of a catalog document's items, in item order.
ImageList get_image_list(const BomDocument& document);

// A member of a service record as text: a text as it is, a number written out, anything else "".
std::string record_text(const Json& value);

// A catalog record's identifier: "id" when the record has that member, otherwise "itemsId"; "" when
// neither holds a text.
std::string catalog_identifier(const Json& catalog);

}  // namespace caldrix
