// API routes of documents: the documents of a product, a document by id, catalog and part-list
// imports, and links between a part list and a catalog.

#include <algorithm>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "substitute/crypto.h"
#include "substitute/server_impl.h"

namespace caldrix::substitute {

namespace {

// Lists and reads documents, imports catalogs and part lists, and links the one to the other. Both
// imports take their body through import_body, which runs import_fault and sends the 400 itself,
// and then work in two passes: permissions for the whole import first, changes to the store
// second. A handler that has altered the store sets c.changed before it answers. begin_link stands
// apart from the handlers and counts the running links of a part list under its own mutex.
Json error_list(const std::string& message) {
    return Json::array({{{"metadata", {{"error", message}}}, {"data", nullptr}}});
}

// Validates the documents of an import; the message names the first fault.
std::optional<std::string> import_fault(const Json& body, const char* member, const char* other,
                                        bool needs_source) {
    if (!body.is_object()) return "The import must be a JSON object.";
    // The one-document form: the document in a list of one, the other member present and null.
    if (!body.contains(member) || !body[member].is_array() || body[member].empty())
        return std::string("The import holds no document in \"") + member + "\".";
    if (body[member].size() > 1)
        return std::string("The import holds ") + std::to_string(body[member].size()) + " documents in \"" +
               member + "\"; it takes one.";
    // Counts from 1 for the messages; as the list holds exactly one document here, the text reads
    // "Document 1".
    int index = 0;
    for (const auto& doc : body[member]) {
        ++index;
        const std::string where = "Document " + std::to_string(index);
        if (!doc.is_object()) return where + " is not an object.";
        // A null mergeDocumentId counts as absent, so such a document is treated as a new one and
        // needs a name.
        const bool merging = doc.contains("mergeDocumentId") && !doc["mergeDocumentId"].is_null();
        if (merging && !doc["mergeDocumentId"].is_string())
            return where + ": \"mergeDocumentId\" must be a text.";
        if (!merging &&
            (!doc.contains("name") || !doc["name"].is_string() || doc["name"].get<std::string>().empty()))
            return where + " has no \"name\".";
        // Part-list imports ask for the source because it is the key by which import_bom finds the
        // list to update; catalog imports do not.
        if (needs_source && (!doc.contains("sourceId") || !doc["sourceId"].is_string() ||
                             doc["sourceId"].get<std::string>().empty()))
            return where + " has no \"sourceId\".";
        // The list must be present but may be empty.
        if (!doc.contains("items") || !doc["items"].is_array()) return where + " has no \"items\" list.";
        int item_index = 0;
        for (const auto& item : doc["items"]) {
            ++item_index;
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
                item["name"].get<std::string>().empty())
                return where + ": item " + std::to_string(item_index) + " has no part number (\"name\").";
            // The quantity is optional; 3 passes, while 2.5 and "3" are refused.
            if (item.contains("quantity") && !item["quantity"].is_number_integer())
                return where + ": item " + std::to_string(item_index) +
                       " has a \"quantity\" that is not an integer.";
        }
    }
    // Tested last, so a fault in the document itself is named first. Leaving the member out is
    // refused just like giving it a value.
    if (!body.contains(other) || !body[other].is_null())
        return std::string("\"") + other + "\" must be null in this import (present, with the value null).";
    return std::nullopt;
}

// The body of an import once it is JSON and well formed; otherwise nothing, after the 400 answer.
std::optional<Json> import_body(Impl::Ctx& c, const char* member, const char* other, bool needs_source) {
    bool ok = false;
    Json body = Impl::parse_body(c, ok);
    if (!ok) {
        // Format faults use the list form of error_list, whereas the permission faults found later
        // go through reply_error.
        Impl::reply_json(c.res, 400, error_list("The import is not valid JSON."));
        return std::nullopt;
    }
    if (auto fault = import_fault(body, member, other, needs_source)) {
        Impl::reply_json(c.res, 400, error_list(*fault));
        return std::nullopt;
    }
    return body;
}

}  // namespace

// A link of a part list while another of the same part list is being answered, when the fixture
// asks to refuse those: a service that reads, changes and writes the part list would lose one.
// The returned guard ends this link's turn.
std::shared_ptr<void> Impl::begin_link(const httplib::Request& req, bool& overlapping) {
    // Set before the early returns, so a request that is not a tracked link reports no overlap.
    overlapping = false;
    // Compiled once, on first use. regex_match needs the whole path to fit, and the first group is
    // the id of the part list.
    static const std::regex link_path("/v1/api/document/([^/]+)/inventory/[^/]+");
    std::smatch m;
    if (req.method != "PUT" || !std::regex_match(req.path, m, link_path)) return nullptr;
    {
        // Held just for reading the setting and released before links_mutex is taken.
        std::lock_guard lock(mutex);
        if (!store.answer_forms.refuse_overlapping_links) return nullptr;
    }
    const std::string part_list = m[1].str();
    std::lock_guard lock(links_mutex);
    // The old count decides: the first link sees 0 and does not overlap, a second one meanwhile
    // sees 1 and does. The overlapping link is counted too, so it also needs a guard.
    overlapping = links_running[part_list]++ > 0;
    // The pointer is null but still owns a deleter, which runs when the last copy goes away and
    // lowers the count. Testing the guard for null therefore tells nothing; overlapping carries
    // the result. The deleter uses this object, so the guard must not outlive it.
    return std::shared_ptr<void>(nullptr, [this, part_list](void*) {
        std::lock_guard lock(links_mutex);
        --links_running[part_list];
    });
}

void Impl::documents_of_product(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    // Presence is asked separately from the value, so a sourceId given with an empty value still
    // filters.
    const bool filtered = http::has(c.params, "sourceId");
    const std::string source = c.param("sourceId");
    const bool catalogs_only = c.match[1].str() == "inventory";
    reply_json(c.res, 200, visible_documents(*user, [&](const Document& d) {
                   return (!filtered || d.source_id == source) && (!catalogs_only || d.type == kCatalogType);
               }));
}

void Impl::document_by_id(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    // Passes no type, where the import and link handlers name the one they need, so this route
    // serves catalogs and part lists alike.
    Document* d = visible_document(c, *user, c.match[1].str(), nullptr);
    if (d == nullptr) return;
    Json j = store.summary(user, *d);
    j["items"] = d->items;
    reply_json(c.res, 200, j);
}

// Governs new documents only; changing an existing one depends on Store::permission. A team
// administrator may create whatever perm says.
bool Impl::may_create(const User& user) const {
    return user.team_admin || user.perm == "w";
}

// Fills in identity, ownership and times; items, and for part lists the template and kind, are
// left to the caller. A missing sourceId becomes an empty text.
Document Impl::new_document(const User& user, const Json& doc, const char* type) {
    Document d;
    d.id = crypto::random_hex(12);
    d.type = type;
    d.name = doc.value("name", std::string());
    d.source_id = doc.value("sourceId", std::string());
    d.team = user.team;
    d.owner = user.username;
    // One reading of the clock serves both, so a new document starts with equal times.
    d.created = d.updated = now_iso8601();
    return d;
}

void Impl::import_inventory(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    const auto parsed = import_body(c, "inventorydocument", "bomdocument", false);
    if (!parsed) return;
    const Json& body = *parsed;
    // Check every document before changing any.
    for (const auto& doc : body["inventorydocument"]) {
        if (doc.contains("mergeDocumentId") && !doc["mergeDocumentId"].is_null()) {
            Document* target =
                visible_document(c, *user, doc["mergeDocumentId"].get<std::string>(), kCatalogType);
            if (target == nullptr) return;
            if (Store::permission(*user, *target) != "w") {
                reply_error(c.res, 403, "You cannot change catalog " + target->name + ".");
                return;
            }
        } else if (!may_create(*user)) {
            reply_error(c.res, 403, "You cannot create catalogs.");
            return;
        }
    }
    Json answer = Json::array();
    for (const auto& doc : body["inventorydocument"]) {
        Document* target = nullptr;
        if (doc.contains("mergeDocumentId") && !doc["mergeDocumentId"].is_null()) {
            // Relies on the first pass having resolved this id, so the result is not tested again.
            target = store.document(doc["mergeDocumentId"].get<std::string>());
            target->version += 1;
        } else {
            store.documents.push_back(new_document(*user, doc, kCatalogType));
            // Points at the stored copy, so the items added below land in the store.
            target = &store.documents.back();
        }
        // Items are keyed by part number: an imported item replaces the one with its name.
        for (const auto& item : doc["items"]) {
            // The whole item is exchanged, not merged field by field. A catalog with A and B that
            // receives B and C ends as A, the new B, C. A name repeated within one import keeps
            // its last item.
            bool replaced = false;
            for (auto& existing : target->items)
                if (existing.value("name", "") == item["name"].get<std::string>()) {
                    existing = item;
                    replaced = true;
                    break;
                }
            if (!replaced) target->items.push_back(item);
        }
        target->updated = now_iso8601();
        // Taken after the changes, so the answer shows the updated document.
        answer.push_back(store.summary(user, *target));
    }
    c.changed = true;
    reply_json(c.res, 200, answer);
}

void Impl::import_bom(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    const auto parsed = import_body(c, "bomdocument", "inventorydocument", true);
    if (!parsed) return;
    const Json& body = *parsed;
    // An earlier part list of the same schematic and team is updated; other documents of that
    // source (catalogs, other kinds of list, another team's) are left alone.
    const auto existing_for = [&](const std::string& source) -> Document* {
        for (auto& d : store.documents)
            if (d.type == kPartListType && d.bom_type == kPartListType && d.source_id == source &&
                !user->team.empty() && d.team == user->team && Store::visible(*user, d))
                return &d;
        return nullptr;
    };
    for (const auto& doc : body["bomdocument"]) {
        // A user without a team never matches an existing list, so the import counts as a creation
        // and needs that right.
        if (Document* existing = existing_for(doc["sourceId"].get<std::string>())) {
            if (Store::permission(*user, *existing) != "w") {
                reply_error(c.res, 403, "You cannot change part list " + existing->name + ".");
                return;
            }
        } else if (!may_create(*user)) {
            reply_error(c.res, 403, "You cannot create part lists.");
            return;
        }
        if (doc.contains("templateId") && doc["templateId"].is_string()) {
            const std::string id = doc["templateId"].get<std::string>();
            bool found = false;
            // A template without a team is open to users of any team.
            for (const auto& t : store.templates)
                if (t.id == id && (t.team.empty() || t.team == user->team)) found = true;
            if (!found) {
                reply_error(c.res, 404, "Template " + id + " not found.");
                return;
            }
        }
    }
    Json answer = Json::array();
    for (const auto& doc : body["bomdocument"]) {
        // Looked up again with the same rule as in the first pass, so the document changed is the
        // one whose permission was checked.
        Document* target = existing_for(doc["sourceId"].get<std::string>());
        if (target != nullptr) {
            target->version += 1;
            target->name = doc["name"].get<std::string>();
        } else {
            store.documents.push_back(new_document(*user, doc, kPartListType));
            target = &store.documents.back();
        }
        // Replaces the whole list, unlike a catalog import, which keeps items the import does not
        // name.
        target->items = doc["items"];
        // An import without templateId clears the template set by an earlier one.
        target->template_id = doc.contains("templateId") ? doc["templateId"] : Json();
        // Reset first, so an update without a bomType returns to the default. A list given another
        // kind is no longer found by existing_for, and the next import of that source creates a
        // new document.
        target->bom_type = kPartListType;
        if (doc.contains("generationParams") && doc["generationParams"].is_object() &&
            doc["generationParams"].contains("bomType") && doc["generationParams"]["bomType"].is_string())
            target->bom_type = doc["generationParams"]["bomType"].get<std::string>();
        target->updated = now_iso8601();
        answer.push_back(store.summary(user, *target));
    }
    c.changed = true;
    reply_json(c.res, 200, answer);
}

void Impl::link(Ctx& c) {
    User* user = authenticate(c);
    if (user == nullptr) return;
    Document* bom = visible_document(c, *user, c.match[1].str(), kPartListType);
    if (bom == nullptr) return;
    Document* catalog = visible_document(c, *user, c.match[2].str(), kCatalogType);
    if (catalog == nullptr) return;
    // Write permission is needed on the part list alone, since it stores the link; the catalog
    // just has to be visible.
    if (Store::permission(*user, *bom) != "w") {
        reply_error(c.res, 403, "You cannot change part list " + bom->name + ".");
        return;
    }
    // Linking the same catalog again adds nothing and leaves c.changed alone, yet still answers
    // 200 with the part list.
    if (std::find(bom->inventories.begin(), bom->inventories.end(), catalog->id) == bom->inventories.end()) {
        bom->inventories.push_back(catalog->id);
        c.changed = true;
    }
    reply_json(c.res, 200, store.summary(user, *bom));
}

}  // namespace caldrix::substitute
