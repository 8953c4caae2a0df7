#pragma once
// The rules that turn the service's catalogs and templates and the stored references into the lists
// and selections the user chooses from, and back into the reference a save stores. Pure functions:
// the settings window and the command-line tool share them, and they are tested with tables.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/serializable.h"

namespace caldrix {

// The default catalog before the service has one: id null, name "KiCad Items".
Serializable kicad_items_placeholder();
// The entry for using no template: id null, name " ".
Serializable bom_template_none();

struct CatalogChoice {
    // The service's catalogs in the service's order, plus the placeholder at the end when no name
    // starts with "KiCad Items". Never empty.
    std::vector<Serializable> catalogs;
    // The default catalog: the first service catalog whose name starts with "KiCad Items", else the
    // placeholder.
    Serializable default_catalog;
    std::size_t index = 0;  // the selected entry of catalogs
};

// service_catalogs: the service's answer (null or not a list when the call failed); entries that are
// not objects are ignored. A catalog is identified by its "id", or by its "itemsId" when it has no
// "id": the listed entry then carries that identifier under "id", so a save stores it. stored: the stored "defaultCatalog" (none: the default catalog). A stored
// reference with an id selects the first catalog with that id, one without an id the first with its
// name; when nothing matches, the default catalog.
CatalogChoice choose_catalog(const Json& service_catalogs, const std::optional<Serializable>& stored);

// The default catalog a run sends new parts to, as a reference of exactly "id" and "name". The stored
// reference is resolved as choose_catalog selects it, with that identifier: by id when it has one,
// by name when its id is null; a reference the list no longer holds (a deleted catalog) gives the
// default catalog. requested_name, when given, is a name chosen for this run instead: none when no
// entry has that name.
std::optional<Serializable> resolve_catalog(const Json& service_catalogs, const std::optional<Serializable>& stored,
                                            const std::optional<std::string>& requested_name = std::nullopt);
// The names resolve_catalog accepts for requested_name, in the list's order.
std::vector<std::string> catalog_names(const Json& service_catalogs);

struct TemplateChoice {
    // bom_template_none() first, then the service's templates sorted by name (character-code order,
    // so upper-case names come before lower-case ones; equal names keep the service's order).
    std::vector<Serializable> templates;
    std::size_t index = 0;
};

// stored: the stored "bomTemplate" (none: the no-template entry). Selects the first entry whose id
// equals the stored id (a stored reference without id thus selects the no-template entry); when
// nothing matches, the no-template entry.
TemplateChoice choose_template(const Json& service_templates, const std::optional<Serializable>& stored);

// The text shown for an entry: its "name" when that is a text, else "".
std::string entry_name(const Serializable& entry);

// What a save stores for the selected name: a new record of exactly "id" and "name" taken from the
// first entry with that name (of two entries sharing a name, the first one's id). None when no
// entry has that name.
std::optional<Serializable> reference_for_name(const std::vector<Serializable>& entries, const std::string& name);

// Position of the stored "thumbnailMethod" in THUMBNAIL_OPTIONS; a missing or unknown text gives 0.
std::size_t thumbnail_index(const Json& stored);

struct PartNumberChoice {
    std::vector<std::string> fields;  // the selector's choices, sorted, holding the default entry once
    std::size_t index = 0;
};

// The part-number selector: fields plus "Symbol Full Name (Default)" (added when missing), sorted in
// character-code order; the index of stored, or of the default entry when stored is empty or not
// among them. Before the first schematic refresh fields is just the stored value.
PartNumberChoice choose_part_number(std::vector<std::string> fields, const std::string& stored);

}  // namespace caldrix
