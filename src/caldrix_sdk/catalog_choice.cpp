/*
 * Turns the service's loosely typed JSON lists into lists that are ready to choose from, each with
 * an index that is valid in it. A raw list is first reduced to its objects, then a built-in entry
 * is added where needed, and last the stored reference is looked up, with a default selection when
 * nothing matches. resolve_catalog and catalog_names both build on choose_catalog, so the names on
 * offer and the names accepted come from one list in one order. Nothing is kept between calls: the
 * same arguments give the same answer.
 */
#include "caldrix_sdk/catalog_choice.h"

#include <algorithm>

#include "common/constants.h"

namespace caldrix {

namespace {

// Entries of a service list that can be shown: objects only.
std::vector<Serializable> objects_of(const Json& list) {
    std::vector<Serializable> entries;
    if (!list.is_array()) return entries;
    for (const auto& entry : list)
        if (entry.is_object()) entries.emplace_back(entry);
    return entries;
}

// The list with each catalog's identifier under "id" ("itemsId" when it has no "id").
Json with_identifiers(const Json& service_catalogs) {
    Json list = Json::array();
    if (!service_catalogs.is_array()) return list;
    for (const auto& entry : service_catalogs) {
        if (!entry.is_object()) continue;
        Json copy = entry;
        // Only the presence of the key counts: an entry whose "id" is present but null keeps the
        // null, and its "itemsId" is not consulted. An entry {"itemsId": 7, "name": "A"} gets "id"
        // 7 and keeps "itemsId" as well.
        if (!copy.contains("id") && copy.contains("itemsId")) copy["id"] = copy["itemsId"];
        list.push_back(std::move(copy));
    }
    return list;
}

// Null and the empty text both count as no identifier, which makes choose_catalog match by name
// instead; a number counts as one, even 0.
bool has_id(const Serializable& entry) {
    const Json id = entry.get("id");
    return !id.is_null() && !(id.is_string() && id.get<std::string>().empty());
}

}  // namespace

Serializable kicad_items_placeholder() {
    return Serializable{{"id", nullptr}, {"name", std::string(constants::CATALOG_DEFAULT)}};
}

Serializable bom_template_none() {
    return Serializable{{"id", nullptr}, {"name", std::string(constants::TEMPLATE_DEFAULT)}};
}

std::string entry_name(const Serializable& entry) {
    const Json name = entry.get("name");
    return name.is_string() ? name.get<std::string>() : std::string();
}

CatalogChoice choose_catalog(const Json& service_catalogs, const std::optional<Serializable>& stored) {
    CatalogChoice choice{objects_of(with_identifiers(service_catalogs)), kicad_items_placeholder(), 0};
    std::size_t default_index = 0;
    if (choice.catalogs.empty()) {
        choice.catalogs.push_back(choice.default_catalog);
    } else {
        // Searching backwards from position 0 can match only at the start of the name, so "KiCad
        // Items 2" qualifies and "My KiCad Items" does not.
        const auto found = std::find_if(choice.catalogs.begin(), choice.catalogs.end(), [](const Serializable& c) {
            return entry_name(c).rfind(constants::CATALOG_DEFAULT, 0) == 0;
        });
        if (found != choice.catalogs.end()) {
            choice.default_catalog = *found;
            default_index = static_cast<std::size_t>(found - choice.catalogs.begin());
        } else {
            // The size is read before the append, so it is the position the placeholder is about
            // to take: 3 after three service catalogs.
            default_index = choice.catalogs.size();
            choice.catalogs.push_back(choice.default_catalog);
        }
    }

    const Serializable wanted = stored.value_or(choice.default_catalog);
    // Set before the search, so a reference that matches nothing leaves the default selected.
    choice.index = default_index;
    for (std::size_t i = 0; i < choice.catalogs.size(); ++i) {
        // A reference without id needs the exact name, unlike the prefix test above. A stored
        // "KiCad Items" with null id finds a catalog of just that name; if the service only has
        // "KiCad Items Main", nothing matches and the default index already points there.
        const bool match = has_id(wanted) ? choice.catalogs[i].get("id") == wanted.get("id")
                                          : entry_name(choice.catalogs[i]) == entry_name(wanted);
        if (match) {
            choice.index = i;
            break;
        }
    }
    return choice;
}

std::optional<Serializable> resolve_catalog(const Json& service_catalogs, const std::optional<Serializable>& stored,
                                            const std::optional<std::string>& requested_name) {
    const CatalogChoice choice = choose_catalog(service_catalogs, stored);
    // A requested name bypasses the stored selection entirely, and this is the one path that can
    // answer none: the index used below always has an entry.
    if (requested_name) return reference_for_name(choice.catalogs, *requested_name);
    const Serializable& selected = choice.catalogs[choice.index];
    return Serializable{{"id", selected.get("id")}, {"name", entry_name(selected)}};
}

std::vector<std::string> catalog_names(const Json& service_catalogs) {
    std::vector<std::string> names;
    // The loop runs over a member of the returned temporary, which keeps the whole result alive
    // until the loop ends. Entries without a text name appear as "".
    for (const auto& entry : choose_catalog(service_catalogs, std::nullopt).catalogs) names.push_back(entry_name(entry));
    return names;
}

TemplateChoice choose_template(const Json& service_templates, const std::optional<Serializable>& stored) {
    TemplateChoice choice{objects_of(service_templates), 0};
    // std::string's operator< compares bytes: upper-case before lower-case, as the service's own order.
    std::stable_sort(choice.templates.begin(), choice.templates.end(),
                     [](const Serializable& a, const Serializable& b) { return entry_name(a) < entry_name(b); });
    // Inserted after the sort, because a template with an empty name would otherwise be placed
    // ahead of the " " entry.
    choice.templates.insert(choice.templates.begin(), bom_template_none());

    // Only ids are compared, so a template renamed in the service stays selected. A null id stops
    // at index 0, the no-template entry.
    const Json wanted_id = stored.value_or(bom_template_none()).get("id");
    for (std::size_t i = 0; i < choice.templates.size(); ++i)
        if (choice.templates[i].get("id") == wanted_id) {
            choice.index = i;
            break;
        }
    return choice;
}

std::optional<Serializable> reference_for_name(const std::vector<Serializable>& entries,
                                               const std::string& name) {
    for (const auto& entry : entries)
        if (entry_name(entry) == name) return Serializable{{"id", entry.get("id")}, {"name", name}};
    return std::nullopt;
}

std::size_t thumbnail_index(const Json& stored) {
    const auto& options = constants::THUMBNAIL_OPTIONS();
    // The type is tested first because reading a non-text value as a string would throw.
    if (stored.is_string()) {
        const auto found = std::find(options.begin(), options.end(), stored.get<std::string>());
        if (found != options.end()) return static_cast<std::size_t>(found - options.begin());
    }
    return 0;
}

PartNumberChoice choose_part_number(std::vector<std::string> fields, const std::string& stored) {
    const std::string default_entry(constants::DEFAULT_PART_NUMBER);
    // Blank field names are dropped, so an empty stored value can never select one.
    std::erase(fields, std::string());
    if (std::find(fields.begin(), fields.end(), default_entry) == fields.end()) fields.push_back(default_entry);
    std::sort(fields.begin(), fields.end());
    const std::string& wanted = stored.empty() ? default_entry : stored;
    auto found = std::find(fields.begin(), fields.end(), wanted);
    // This second search cannot fail, since the default entry was added above. With fields "Value"
    // and "MPN" the sorted list is "MPN", "Symbol Full Name (Default)", "Value": a stored "MPN"
    // gives 0, a stored "Gone" gives 1.
    if (found == fields.end()) found = std::find(fields.begin(), fields.end(), default_entry);
    // fields is copied, not moved, because the second value still measures from its begin().
    return {fields, static_cast<std::size_t>(found - fields.begin())};
}

}  // namespace caldrix
