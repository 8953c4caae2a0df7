/*
 * Guards that run before work on documents: they check the configured default catalog and BOM
 * template, the user's permission and an item's permission. Each check returns true to go on, or
 * shows one warning through the notifier and returns false; administrators pass every check
 * without a lookup. Alongside them are readers that pick permissions and part list data out of
 * service JSON whose members may be absent or of another type. The checks share no state here and
 * can be called in any order.
 */
#include "caldrix_sdk/caldrix_helper.h"

#include <stdexcept>

#include "caldrix_sdk/caldrix_api.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/run_concurrently.h"

namespace caldrix {

namespace {

Logger& helper_log() {
    static Logger log = LoggerFactory::get_logger("caldrixAPI");
    return log;
}

struct Reference {
    Json id;  // null when the document does not exist yet (or the no-template entry)
    std::string name;
    // An empty text counts as no id, just like null; any other value, such as a number, counts as
    // one.
    bool has_id() const { return id.is_string() ? !id.get_ref<const std::string&>().empty() : !id.is_null(); }
};

// A missing record gives a null id, so has_id() is false and the check for that document is
// skipped. A name that is not text is written as JSON for the warning, so 12 becomes "12".
Reference read_reference(CaldrixAPI& api, const char* key) {
    const auto record = api.config().get_reference(key);
    if (!record) return {nullptr, ""};
    const Json name = record->get("name");
    return {record->get("id"),
            name.is_string() ? name.get<std::string>() : (name.is_null() ? "" : name.dump())};
}

std::string missing_document_warning(const char* kind, const std::string& name) {
    return std::string("You do not have access to the ") + kind + " " + name +
           " or it doesn't exist anymore.\nPlease verify the default option in Settings and ensure that it "
           "is "
           "up to date.";
}

// Compares JSON values including their type: the number 7 does not match the text "7". Anything
// that is not an array counts as a list without the template.
bool template_listed(const Json& templates, const Json& id) {
    if (!templates.is_array()) return false;
    for (const auto& entry : templates)
        if (entry.is_object() && entry.contains("id") && entry["id"] == id) return true;
    return false;
}

// A value that is not text, null included, matches no code; check_item_permission relies on this
// for items without a permission.
bool is_one_of(const Json& value, std::initializer_list<const char*> codes) {
    if (!value.is_string()) return false;
    for (const char* code : codes)
        if (value.get_ref<const std::string&>() == code) return true;
    return false;
}

}  // namespace

// When both members are present "userPermission" wins, whatever its value. Null stands for "no
// permission given".
Json CaldrixHelper::item_permission(const Json& item) {
    if (!item.is_object()) return nullptr;
    if (item.contains("userPermission")) return item["userPermission"];
    if (item.contains("permissionString")) return item["permissionString"];
    return nullptr;
}

namespace {

// A record's identifier or number as the service may write it: text, or a number.
std::optional<std::string> text_or_number(const Json& record, const char* member) {
    // The identifier 42 and the text "42" both come back as "42"; empty text, null and other types
    // give no value.
    const auto it = record.find(member);
    if (it == record.end()) return std::nullopt;
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

}  // namespace

CaldrixHelper::PartListRecord CaldrixHelper::find_part_list(const Json& documents) {
    if (!documents.is_array()) return {};
    for (const auto& document : documents) {
        if (!document.is_object()) continue;
        // Reading a member with a default needs an object, otherwise it throws; hence the test on
        // document before this line and the one on params after it.
        const Json params = document.value("generationParams", Json());
        if (!params.is_object() || params.value("bomType", Json()) != "PartList") continue;
        PartListRecord record{text_or_number(document, "id"), text_or_number(document, "bomPartNumber")};
        if (record.id && !record.part_number)
            CLOG_WARNING(helper_log(), "Part list {} came without \"bomPartNumber\"", *record.id);
        // The first matching document ends the search, even when its id could not be read; later
        // part lists are not considered.
        return record;
    }
    return {};
}

std::string CaldrixHelper::existing_part_list_text(const std::optional<std::string>& part_number,
                                                   const std::optional<std::string>& id) {
    // Without an id the result is empty, whatever the part number. With id "42" and part number
    // "7" it is "Part Number: 7; Id: 42".
    if (!id || id->empty()) return {};
    if (!part_number || part_number->empty())
        return "Id: " + *id + " (Caldrix did not say which part number this part list has)";
    return "Part Number: " + *part_number + "; Id: " + *id;
}

bool CaldrixHelper::check_default_documents(CaldrixAPI& api, Notifier& notifier) {
    if (api.is_admin()) return true;
    const Reference catalog = read_reference(api, ConfigKeys::DEFAULT_CATALOG);
    const Reference bom_template = read_reference(api, ConfigKeys::BOM_TEMPLATE);
    const std::string catalog_warning = missing_document_warning("default catalog", catalog.name);
    const std::string template_warning = missing_document_warning("bom template", bom_template.name);
    const auto catalog_id = catalog.has_id() ? catalog.id.get<std::string>() : std::string();

    // Both defaults are set, so the two lookups run side by side. The results are fetched by the
    // names given here, which must match the keys used below. The catalog is judged first, so the
    // user sees one warning even if both documents are gone.
    if (catalog.has_id() && bom_template.has_id()) {
        auto results = run_concurrently({
            {"get_catalog_document_by_id", [&] { return api.get_catalog_document_by_id(catalog_id); }},
            {"get_template_list", [&] { return api.get_template_list(); }},
        });
        if (results["get_catalog_document_by_id"].is_null()) {
            notifier.show_warning(catalog_warning);
            return false;
        }
        const Json& templates = results["get_template_list"];
        // A null list means the fetch gave nothing, which says nothing about the template, so this
        // is raised as an error and not shown as a missing template.
        if (templates.is_null()) throw std::runtime_error("The BOM template list could not be fetched.");
        if (!template_listed(templates, bom_template.id)) {
            notifier.show_warning(template_warning);
            return false;
        }
        return true;
    }
    if (catalog.has_id()) {
        Json found;
        // With only a catalog configured, a failed lookup is logged and leaves found null, so it
        // ends in the same warning as a document that does not exist.
        try {
            found = api.get_catalog_document_by_id(catalog_id);
        } catch (const std::exception& e) {
            CLOG_DEBUG(helper_log(), "Default catalog lookup failed: {}", e.what());
        }
        if (found.is_null()) {
            notifier.show_warning(catalog_warning);
            return false;
        }
        return true;
    }
    // Reached when no catalog is configured. With no template either, there is nothing to verify
    // and the check passes.
    if (bom_template.has_id() && !template_listed(api.get_template_list(), bom_template.id)) {
        notifier.show_warning(template_warning);
        return false;
    }
    return true;
}

bool CaldrixHelper::check_user_permission(CaldrixAPI& api, Notifier& notifier) {
    if (api.is_admin()) return true;
    const auto permission = api.user_permission();
    // Refuses only the two listed codes; an unknown permission passes here, whereas
    // check_edit_permission demands the edit code and refuses an absent one.
    if (permission &&
        (*permission == PermissionCodes::VIEW_ONLY || *permission == PermissionCodes::NO_ACCESS)) {
        notifier.show_warning(USER_PERMISSION_WARNING);
        return false;
    }
    return true;
}

bool CaldrixHelper::check_edit_permission(CaldrixAPI& api, Notifier& notifier) {
    if (api.is_admin()) return true;
    const auto permission = api.user_permission();
    if (permission && *permission == PermissionCodes::EDIT) return true;
    notifier.show_warning(EDIT_PERMISSION_WARNING);
    return false;
}

bool CaldrixHelper::check_item_permission(CaldrixAPI& api, const Json& item, Notifier& notifier) {
    if (api.is_admin()) return true;
    // "no_access" is refused too: a document the user has no access to must not be changed.
    if (is_one_of(item_permission(item),
                  {PermissionCodes::READ_ONLY, PermissionCodes::VIEW_ONLY, PermissionCodes::NO_ACCESS})) {
        notifier.show_warning(ITEM_PERMISSION_WARNING);
        return false;
    }
    return true;
}

}  // namespace caldrix
