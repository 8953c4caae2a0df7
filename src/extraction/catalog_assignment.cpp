/*
 * Finds the catalog each extracted item belongs to, groups the items into one document per target
 * catalog and sends those documents one after the other. The lookups run on worker threads, while
 * grouping, the caller's hooks and sending stay on the calling thread, which takes results in the
 * order they finish. Each result carries the index of its part number, the only link back to the
 * item. The order of steps matters: lookups first, then pictures, then the caller's approval, then
 * the first send. A cancel ends the run with an empty optional, while failures become exceptions
 * or findings.
 */
#include "extraction/catalog_assignment.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "caldrix_sdk/caldrix_api.h"
#include "common/logger.h"
#include "extraction/extraction_log.h"
#include "extraction/extractor.h"

namespace caldrix {

namespace {

// Used for the log line only. An entry that is not an object adds an empty name but still gets its
// comma, so "A", a null and "B" give "A,,B".
std::string joined_names(const Json& catalogs) {
    std::string names;
    for (const auto& catalog : catalogs) {
        if (!names.empty()) names += ",";
        names += catalog.is_object() ? record_text(catalog.value("name", Json())) : std::string();
    }
    return names;
}

// Results arrive out of order, so index tells which part number this one answers. A null in
// catalogs can mean a cancelled or a failed lookup; only error tells the two apart.
struct Lookup {
    std::size_t index = 0;
    Json catalogs;
    std::string error;  // non-empty when the lookup threw
};

// A fixed pool that runs one lookup per part number and hands the results over as they finish.
class LookupPool {
  public:
    LookupPool(CaldrixAPI& api, const RunProgress& progress, std::vector<std::string> part_numbers,
               unsigned threads)
        : api_(api), progress_(progress), part_numbers_(std::move(part_numbers)) {
        // At least one worker and at most one per part number: 3 part numbers with 10 threads give
        // 3 workers, and a thread setting of 0 still gives 1. For an empty list the count is 1,
        // but the loop condition then starts none.
        const unsigned count = std::max(1u, std::min<unsigned>(threads, unsigned(part_numbers_.size())));
        for (unsigned i = 0; i < count && !part_numbers_.empty(); ++i)
            workers_.emplace_back([this] { work(); });
    }
    // Also runs when an exception unwinds the caller. The workers use the members and the two
    // references, and destroying a std::thread that is still joinable would terminate the program.
    ~LookupPool() { join(); }

    // The next finished lookup; blocks until one is there.
    Lookup take() {
        // Each part number yields one result, so take() may be called at most once per part
        // number; a further call would wait forever. The same holds after stop(), when part
        // numbers not yet claimed yield nothing.
        std::unique_lock<std::mutex> lock(mutex_);
        finished_cv_.wait(lock, [this] { return !finished_.empty(); });
        Lookup lookup = std::move(finished_.front());
        finished_.pop_front();
        return lookup;
    }

    // No lookup starts after this; those running finish.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }

    // Waits for every submitted lookup; those not yet started see the cancellation and end at once.
    void join() {
        // The joinable test lets this run twice, once by an explicit call and again from the
        // destructor.
        for (auto& worker : workers_)
            if (worker.joinable()) worker.join();
    }

  private:
    void work() {
        for (;;) {
            std::size_t index;
            {
                // The index is claimed under the lock so that no two workers get the same part
                // number. The lock is released before the request, which lets the lookups overlap.
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopped_ || next_ >= part_numbers_.size()) return;
                index = next_++;
            }
            Lookup lookup{index, nullptr, {}};
            // Whatever is thrown becomes a result. An exception leaving the thread function would
            // terminate the program, and a result left out would keep take() waiting.
            try {
                lookup.catalogs = get_catalog_list_by_part_number(api_, progress_, part_numbers_[index]);
            } catch (const std::exception& error) {
                lookup.catalogs = nullptr;
                lookup.error = describe_error(error);  // names the part, the status and the service's words
                // The receiver reads an empty error as success, so a failure without a description
                // needs some text.
                if (lookup.error.empty()) lookup.error = "unknown error";
            } catch (...) {
                lookup.catalogs = nullptr;
                lookup.error = "unknown error";
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                finished_.push_back(std::move(lookup));
            }
            finished_cv_.notify_one();
        }
    }

    CaldrixAPI& api_;
    const RunProgress& progress_;
    // Const after construction, which is why the workers read it without holding the mutex.
    const std::vector<std::string> part_numbers_;
    std::mutex mutex_;  // guards next_, stopped_ and finished_
    std::condition_variable finished_cv_;
    std::size_t next_ = 0;
    bool stopped_ = false;
    std::deque<Lookup> finished_;
    std::vector<std::thread> workers_;
};

// A part number already present keeps its place and takes the newer thumbnail; a new one goes to
// the end. Merging {A: y, B: z} into {A: x} gives {A: y, B: z}.
void merge_image_list(ImageList& into, const ImageList& from) {
    for (const auto& [part_number, thumbnail] : from) {
        auto found = std::find_if(into.begin(), into.end(),
                                  [&](const auto& entry) { return entry.first == part_number; });
        if (found != into.end())
            found->second = thumbnail;
        else
            into.emplace_back(part_number, thumbnail);
    }
}

}  // namespace

void RunProgress::set_count(const std::string& what, std::size_t done, std::size_t total) {
    // Done is capped at total and the division rounds down: 2 of 250 gives 0 and 3 of 250 gives 1.
    // A total of 0 counts as complete, which also avoids dividing by zero.
    const int percent = total == 0 ? 100 : static_cast<int>(std::min(done, total) * 100 / total);
    // Under the lock, so that counts from several threads reach the dialog in rising order.
    std::lock_guard lock(count_mutex_);
    // The same text with an equal or lower percent is dropped, which covers a slower thread
    // arriving late with an older count. A new text is shown whatever its percent, so the next
    // kind of work can start again from 0.
    if (what == count_what_ && percent <= count_percent_) return;
    count_what_ = what;
    count_percent_ = percent;
    reporter_.set_message(what + " (" + std::to_string(done) + " of " + std::to_string(total) + ")...");
}

std::string record_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return value.dump();
    return {};
}

std::string catalog_identifier(const Json& catalog) {
    if (!catalog.is_object()) return {};
    // An id that is present but null gives "" and itemsId is not consulted. That is how a catalog
    // still to be created shows up as having no identifier.
    if (catalog.contains("id")) return record_text(catalog["id"]);
    return record_text(catalog.value("itemsId", Json()));
}

Json get_catalog_list_by_part_number(CaldrixAPI& api, const RunProgress& progress,
                                     const std::string& part_number) {
    // After a cancel the remaining part numbers are used up without a request, yet each still
    // yields a result. The null says nothing about the part, so a caller has to check for
    // cancellation before reading it as "in no catalog".
    if (progress.is_cancelled()) {
        CLOG_WARNING(extractor_log(), "Cancelation requested");
        return nullptr;
    }
    return api.get_catalog_list_by_part_number(part_number);
}

ImageList get_image_list(const BomDocument& document) {
    ImageList images;
    for (const auto& item : document.items()) images.emplace_back(item.name.value_or(""), item.thumbnail);
    return images;
}

std::optional<CatalogImages> process_catalog_parts(CaldrixAPI& api, Extractor& extractor,
                                                   const Json& default_catalog, RunProgress& progress,
                                                   const CatalogAssignmentOptions& options) {
    // Parts that no catalog holds need this target, so the check comes before any lookup is
    // started.
    if (!default_catalog.is_object())
        throw std::runtime_error("The default catalog is not set. Please choose one in Settings.");
    progress.set_progress("Checking part numbers and assembling catalog data...");

    // The catalog list holds each part number once.
    const std::vector<BomItem>& items = extractor.item_list;
    std::vector<std::string> part_numbers;
    part_numbers.reserve(items.size());
    for (const auto& item : items) part_numbers.push_back(item.name.value_or(""));

    // Documents in order of creation, keyed by catalog id (or name for a catalog still to be made).
    std::vector<std::pair<std::string, BomDocument>> documents;
    // Finds the document for a target or creates it. The returned reference is valid only until
    // the next call, because a new entry may move the vector's contents; the loop below finishes
    // with it before asking again.
    const auto document_for = [&](const Json& target) -> std::pair<std::string, BomDocument>& {
        const std::string id = catalog_identifier(target);
        const std::string name = record_text(target.value("name", Json()));
        const std::string key = id.empty() ? name : id;
        for (auto& entry : documents)
            if (entry.first == key) return entry;
        BomDocument document(name, name);
        // Only a catalog with an identifier gets a merge id. A target with id 7 is keyed "7" and
        // merges into 7; one with a null id and the name "New" is keyed "New" and carries no merge
        // id.
        if (!id.empty()) document.mergeDocumentId = id;
        documents.emplace_back(key, std::move(document));
        return documents.back();
    };

    {
        LookupPool pool(api, progress, part_numbers, options.lookup_threads);
        for (std::size_t taken = 0; taken < items.size(); ++taken) {
            Lookup lookup = pool.take();
            if (!lookup.error.empty()) CLOG_WARNING(extractor_log(), "Thread ERROR: {}", lookup.error);
            // Checked before the result is read: the null of a cancelled lookup would otherwise
            // send the part to the default catalog.
            if (progress.is_cancelled()) break;
            const BomItem& item = items[lookup.index];
            const std::string& name = part_numbers[lookup.index];
            // Sent to the default catalog on a guess, a part known elsewhere would then sit in two
            // catalogs and be skipped on every later run: without an answer nothing is sent.
            if (!lookup.error.empty()) {
                // Keeps the workers from starting further requests. The throw then unwinds the
                // pool, whose destructor waits for the lookups still running.
                pool.stop();
                throw std::runtime_error(lookup.error + ". Nothing was sent; please try again.");
            }
            const Json& catalogs = lookup.catalogs;
            if (catalogs.is_array() && catalogs.size() >= 2) {
                CLOG_WARNING(extractor_log(), "SKIP Item '{}'. Multiple Catalogs detected: {}", name,
                             joined_names(catalogs));
                if (options.findings != nullptr) {
                    std::string names;
                    for (const auto& catalog : catalogs)
                        names += (names.empty() ? "" : ", ") +
                                 (catalog.is_object() ? record_text(catalog.value("name", Json()))
                                                      : std::string());
                    options.findings->push_back(
                        {FindingKind::no_catalog, "Part " + name +
                                                      " was sent to no catalog: it is in several catalogs (" +
                                                      names + ")"});
                }
                continue;
            }
            // A null answer, an empty list or a single entry that is not an object all lead to the
            // default catalog.
            const Json& target = catalogs.is_array() && catalogs.size() == 1 && catalogs[0].is_object()
                                     ? catalogs[0]
                                     : default_catalog;
            auto& [key, document] = document_for(target);
            CLOG_DEBUG(extractor_log(), "Item '{}' has been add to catalog: {}", name, key);
            document.add_item(item.clone());
        }
        // After a cancel has broken the loop, this waits for the requests still under way, so no
        // worker runs past this block.
        pool.join();
    }
    // Covers the early break above as well as a cancel that arrived after the last result was
    // taken.
    if (progress.is_cancelled()) {
        CLOG_WARNING(extractor_log(), "Cancelation requested");
        return std::nullopt;
    }
    if (options.prepare_images && !documents.empty()) {
        ImageList images;
        // The items of all documents go into one list so that the hook is called once for the
        // whole run.
        for (const auto& entry : documents) {
            const ImageList some = get_image_list(entry.second);
            images.insert(images.end(), some.begin(), some.end());
        }
        const std::set<std::string> without = options.prepare_images(images);
        if (progress.is_cancelled()) {
            CLOG_WARNING(extractor_log(), "Cancelation requested");
            return std::nullopt;
        }
        // The match is by part number. Clearing the name here also removes it from the image lists
        // built further down, as they are read from these same documents.
        for (auto& entry : documents)
            for (auto& item : entry.second.mutable_items())
                if (without.contains(item.name.value_or(""))) item.thumbnail.reset();
    }

    // Asked even when there are no documents, for instance when every part sits in several
    // catalogs.
    if (options.before_send && !options.before_send(documents)) {
        CLOG_INFO(extractor_log(), "Nothing sent: the documents were declined before sending");
        return std::nullopt;
    }

    CatalogImages result;
    std::vector<std::string> send_failures;  // "{catalog}: {reason}"
    for (const auto& [key, document] : documents) {
        if (progress.is_cancelled()) {
            CLOG_WARNING(extractor_log(), "Cancelation requested");
            return std::nullopt;
        }
        std::string catalog_id;
        if (options.dry_run_documents != nullptr) {
            BomStructure structure;
            structure.add_part_catalog(document);
            options.dry_run_documents->push_back(structure.to_json());
            // Nothing is stored in a dry run, so the grouping key stands where the service's id
            // would be.
            catalog_id = key;
        } else {
            try {
                const Json stored = api.send_catalog(document.to_json());
                catalog_id = stored.is_object() ? record_text(stored.value("id", Json())) : std::string();
                // Without an id the images and the part list could not be tied to the catalog.
                if (catalog_id.empty()) throw std::runtime_error("the service answered without a catalog id");
            } catch (const std::exception& error) {
                CLOG_ERROR(extractor_log(), "Catalog sending ERROR : {}", error.what());
                // The service's refusals name the catalog, the status and the service's words.
                const bool said_by_service = dynamic_cast<const CaldrixAPIError*>(&error) != nullptr ||
                                             dynamic_cast<const CaldrixTransportError*>(&error) != nullptr;
                // Other errors do not say which catalog they concern, so the document's name is
                // put in front.
                send_failures.push_back(said_by_service ? describe_error(error)
                                                        : document.name + ": " + error.what());
                continue;
            }
        }
        const ImageList images = get_image_list(document);
        // Two documents can be answered with the same id, such as one keyed "7" and one keyed by
        // the name of that same catalog. Their image lists are then merged, and the catalog is
        // listed as delivered once.
        auto found = std::find_if(result.begin(), result.end(),
                                  [&](const auto& entry) { return entry.first == catalog_id; });
        if (found != result.end()) {
            merge_image_list(found->second, images);
            CLOG_DEBUG(extractor_log(), "Img list extended. catalog id: '{}'. listLen: '{}'", catalog_id,
                       found->second.size());
        } else {
            result.emplace_back(catalog_id, images);
            if (options.delivered != nullptr && options.dry_run_documents == nullptr)
                options.delivered->emplace_back(catalog_id, document.name);
            CLOG_DEBUG(extractor_log(), "Img list initialized. catalog id: '{}'. listLen: '{}'", catalog_id,
                       images.size());
        }
    }
    CLOG_DEBUG(extractor_log(), "Catalog items processed. dictLen: {}", result.size());
    // Thrown only when there was something to send and none of it arrived. With no documents at
    // all the empty result is returned, and the caller decides what that means.
    if (!documents.empty() && result.empty()) {
        std::string reasons;
        for (const auto& failure : send_failures) reasons += (reasons.empty() ? "" : "; ") + failure;
        throw std::runtime_error("No catalog could be sent: " + reasons);
    }
    // Reached when at least one catalog went out, or none was due; failures of single catalogs
    // then end as findings and do not stop the run.
    if (options.findings != nullptr)
        for (const auto& failure : send_failures)
            options.findings->push_back({FindingKind::catalog_not_sent, "Catalog not sent: " + failure});
    return result;
}

}  // namespace caldrix
