// The catalog, template, thumbnail and part-number choices: lists, selections and what a save stores.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "caldrix_sdk/catalog_choice.h"

namespace caldrix {
namespace {

// Tests how a service's answer and a stored reference become a list with one selected entry, and
// how a chosen name becomes the reference to store. Each test runs a table of cases through one
// function, with the case text attached to a failure. A reference is an id and a name, where a
// null id means that just the name is known, as with the built-in placeholders. The last test
// applies the same matching to a run, where a catalog may also be requested by name.
Json entry(Json id, const std::string& name) { return Json{{"id", std::move(id)}, {"name", name}}; }
Serializable ref(Json id, const std::string& name) { return Serializable(entry(std::move(id), name)); }

// Reducing a list to names lets the tables check order and repeated entries without spelling out
// ids.
std::vector<std::string> names(const std::vector<Serializable>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries) result.push_back(entry_name(e));
    return result;
}

TEST(CatalogChoice, ListsDefaultAndSelection) {
    // Two entries share the name Passives and two begin with "KiCad Items". The longer of these
    // comes first, so it shows whether the default is taken by prefix or by full name.
    const Json service = Json::array({entry("c1", "Passives"), entry("c2", "KiCad Items Archive"),
                                      entry("c3", "Connectors"), entry("c4", "KiCad Items"),
                                      entry("c5", "Passives")});
    const Json no_default = Json::array({entry("c1", "Passives"), entry("c3", "Connectors"),
                                         entry("c6", "kicad items")});
    // A null expected_default_id means that the placeholder is the default. The expected_index
    // counts in the resulting list, after skipped entries are gone and a placeholder has been
    // appended.
    struct Case {
        const char* what;
        Json catalogs;
        std::optional<Serializable> stored;
        std::vector<std::string> expected_names;
        Json expected_default_id;
        std::size_t expected_index;
    };
    // A stored id is tried first, and the name counts only when there is no stored id. So the id
    // "gone" with the name Connectors selects the default at 1, not Connectors at 2. Without
    // either match the default is selected.
    const std::vector<Case> cases = {
        {"no answer", nullptr, std::nullopt, {"KiCad Items"}, nullptr, 0},
        {"empty answer", Json::array(), ref("c1", "Passives"), {"KiCad Items"}, nullptr, 0},
        {"not a list", Json::object(), std::nullopt, {"KiCad Items"}, nullptr, 0},
        {"first name with the prefix is the default, nothing appended", service, std::nullopt,
         {"Passives", "KiCad Items Archive", "Connectors", "KiCad Items", "Passives"}, "c2", 1},
        {"prefix is case-sensitive: placeholder appended", no_default, std::nullopt,
         {"Passives", "Connectors", "kicad items", "KiCad Items"}, nullptr, 3},
        {"stored id wins over a renamed entry", service, ref("c3", "Old name"),
         {"Passives", "KiCad Items Archive", "Connectors", "KiCad Items", "Passives"}, "c2", 2},
        {"stored id that is gone falls back to the default", service, ref("gone", "Connectors"),
         {"Passives", "KiCad Items Archive", "Connectors", "KiCad Items", "Passives"}, "c2", 1},
        {"stored without id: first entry with that name", service, ref(nullptr, "Passives"),
         {"Passives", "KiCad Items Archive", "Connectors", "KiCad Items", "Passives"}, "c2", 0},
        {"stored placeholder selects the appended placeholder", no_default, ref(nullptr, "KiCad Items"),
         {"Passives", "Connectors", "kicad items", "KiCad Items"}, nullptr, 3},
        {"stored name unknown, no id: the default", no_default, ref(nullptr, "Resistors"),
         {"Passives", "Connectors", "kicad items", "KiCad Items"}, nullptr, 3},
        {"entries that are not objects are skipped", Json::array({"junk", entry("c1", "Passives"), 3}),
         std::nullopt, {"Passives", "KiCad Items"}, nullptr, 1},
        {"a catalog known only by itemsId is selected by that id",
         Json::array({entry("c1", "Passives"), Json{{"itemsId", "i7"}, {"name", "Legacy Parts"}}}),
         ref("i7", "Renamed"), {"Passives", "Legacy Parts", "KiCad Items"}, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CatalogChoice choice = choose_catalog(c.catalogs, c.stored);
        EXPECT_EQ(names(choice.catalogs), c.expected_names);
        EXPECT_EQ(choice.default_catalog.get("id"), c.expected_default_id);
        EXPECT_EQ(choice.index, c.expected_index);
        // The index must be usable even for a null, empty or malformed answer, which works because
        // the list then still holds the placeholder.
        ASSERT_LT(choice.index, choice.catalogs.size());
    }
}

TEST(TemplateChoice, BlankFirstThenSortedByCharacterCode) {
    const Json service = Json::array({entry("t1", "standard"), entry("t2", "Assembly BOM"),
                                      entry("t3", "Zeta"), entry("t4", "assembly"), entry("t5", "Zeta")});
    struct Case {
        const char* what;
        Json templates;
        std::optional<Serializable> stored;
        std::vector<std::string> expected_names;
        std::size_t expected_index;
    };
    // Capitals sort before small letters, so "Zeta" precedes "assembly". The blank entry is put in
    // front of the sorted ones and shifts their indexes by one.
    const std::vector<std::string> sorted = {" ", "Assembly BOM", "Zeta", "Zeta", "assembly", "standard"};
    // The two Zeta entries keep their order, t3 at 2 and t5 at 3, which the id then tells apart.
    // Unlike a catalog, a stored template without an id is not searched for by name and gives the
    // blank entry.
    const std::vector<Case> cases = {
        {"no answer", nullptr, ref("t1", "standard"), {" "}, 0},
        {"nothing stored", service, std::nullopt, sorted, 0},
        {"stored by id", service, ref("t4", "renamed"), sorted, 4},
        {"equal names keep the service order", service, ref("t5", "Zeta"), sorted, 3},
        {"stored without id selects the blank entry", service, ref(nullptr, "Zeta"), sorted, 0},
        {"stored id that is gone", service, ref("t9", "standard"), sorted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TemplateChoice choice = choose_template(c.templates, c.stored);
        EXPECT_EQ(names(choice.templates), c.expected_names);
        EXPECT_EQ(choice.index, c.expected_index);
        // The null id at the front makes index 0 mean that no template is chosen, also when the
        // service gave no answer.
        EXPECT_TRUE(choice.templates.front().get("id").is_null());
    }
}

TEST(ReferenceForName, TakesTheFirstEntryWithThatName) {
    Serializable with_extra = ref("c4", "Cables");
    with_extra.set("team", "Acme");  // a service record carries more than id and name
    // Passives occurs with c1 and c3, so the result shows which of two equal names is taken.
    const std::vector<Serializable> all = {ref("c1", "Passives"), ref("c2", "Connectors"), ref("c3", "Passives"),
                                           kicad_items_placeholder(), with_extra};

    struct Case {
        std::string name;
        // No value means that the name isn't in the list. That differs from a reference with a
        // null id, which is what the placeholder yields.
        std::optional<Json> expected;  // the stored reference's JSON
    };
    const std::vector<Case> cases = {
        {"Passives", entry("c1", "Passives")},
        {"KiCad Items", entry(nullptr, "KiCad Items")},
        {"Cables", entry("c4", "Cables")},  // only id and name are stored
        {"Unknown", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stored = reference_for_name(all, c.name);
        // Presence is compared first and stops the test on a mismatch, so the dereference of the
        // expected value below cannot meet an empty optional.
        ASSERT_EQ(stored.has_value(), c.expected.has_value());
        if (stored) {
            EXPECT_EQ(stored->json(), *c.expected);
        }
    }
    // The blank template is a real entry, so its single space is found and stored with a null id,
    // whereas an empty name finds nothing.
    EXPECT_EQ(reference_for_name({bom_template_none()}, " ")->json(), entry(nullptr, " "));

    // The settings window stores what its list holds: a catalog the service names only by its
    // "itemsId" is saved with that identifier, not with a null id.
    const CatalogChoice listed =
        choose_catalog(Json::array({Json{{"itemsId", "i7"}, {"name", "Legacy Parts"}}}), std::nullopt);
    EXPECT_EQ(reference_for_name(listed.catalogs, "Legacy Parts")->json(), entry("i7", "Legacy Parts"));
}

TEST(ThumbnailIndex, KnownTextsOnly) {
    // The match is exact. A difference in case, an unknown text, null or a number all select index
    // 0, so malformed settings still give a valid choice.
    const std::vector<std::pair<Json, std::size_t>> cases = {
        {"Schematic Library Images", 0}, {"Do not create thumbnails", 1}, {"do not create thumbnails", 0},
        {"Something else", 0},           {nullptr, 0},                    {1, 0},
    };
    for (const auto& [stored, expected] : cases) EXPECT_EQ(thumbnail_index(stored), expected) << stored;
}

TEST(PartNumberChoice, SortedWithDefaultAndFallback) {
    const std::string def = "Symbol Full Name (Default)";
    // The field index is a position in the sorted result, not in the fields passed in.
    struct Case {
        const char* what;
        std::vector<std::string> fields;
        std::string stored;
        std::vector<std::string> expected;
        std::size_t index;
    };
    // The default label is sorted in among the fields by character code: MPN, then the label, then
    // Value, then footprint. A stored field that isn't in the list is not added to it, so
    // Manufacturer selects the label at index 1.
    const std::vector<Case> cases = {
        {"before any refresh: the stored field and the default", {"MPN"}, "MPN", {"MPN", def}, 0},
        {"before any refresh: nothing stored", {def}, "", {def}, 0},
        {"refresh keeps a stored field the schematic has", {"Value", "MPN", "footprint"}, "Value",
         {"MPN", def, "Value", "footprint"}, 2},
        {"stored field the schematic lacks falls back to the default", {"Value", "MPN"}, "Manufacturer",
         {"MPN", def, "Value"}, 1},
        {"schematic without fields", {}, "MPN", {def}, 0},
        {"the default is never listed twice", {def, "MPN"}, def, {"MPN", def}, 1},
        {"empty names are dropped", {"", "MPN"}, "", {"MPN", def}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PartNumberChoice choice = choose_part_number(c.fields, c.stored);
        EXPECT_EQ(choice.fields, c.expected);
        EXPECT_EQ(choice.index, c.index);
    }
}

TEST(CatalogChoice, ARunResolvesTheStoredCatalogAgainstTheServiceList) {
    // This record has no "id" member at all. A match by id or by name must still yield a reference
    // whose id is "i7".
    Json by_items_id = Json{{"itemsId", "i7"}, {"name", "Legacy Parts"}};
    const Json service = Json::array({entry("c1", "Passives"), entry("c4", "KiCad Items"), by_items_id});
    const Json without_default = Json::array({entry("c1", "Passives")});
    // A requested name takes precedence over the stored reference. When it is unknown the result
    // is empty instead of the default, whereas a stale stored id does fall back to the default or
    // the placeholder.
    struct Case {
        const char* what;
        Json catalogs;
        std::optional<Serializable> stored;
        std::optional<std::string> requested;
        std::optional<Json> expected;  // the reference, or none
    };
    const std::vector<Case> cases = {
        {"nothing stored: the default catalog", service, std::nullopt, std::nullopt, entry("c4", "KiCad Items")},
        {"stored by id", service, ref("c1", "Old name"), std::nullopt, entry("c1", "Passives")},
        {"null id found by name", service, ref(nullptr, "KiCad Items"), std::nullopt, entry("c4", "KiCad Items")},
        {"stale id falls back to the default", service, ref("gone", "Deleted"), std::nullopt,
         entry("c4", "KiCad Items")},
        {"stale id without a default catalog: the placeholder", without_default, ref("gone", "Deleted"),
         std::nullopt, entry(nullptr, "KiCad Items")},
        {"a catalog known by itemsId, stored by that id", service, ref("i7", "Legacy Parts"), std::nullopt,
         entry("i7", "Legacy Parts")},
        {"a catalog known by itemsId, stored by name", service, ref(nullptr, "Legacy Parts"), std::nullopt,
         entry("i7", "Legacy Parts")},
        {"requested by name", service, ref("c4", "KiCad Items"), "Legacy Parts", entry("i7", "Legacy Parts")},
        {"requested placeholder", without_default, std::nullopt, "KiCad Items", entry(nullptr, "KiCad Items")},
        {"requested name unknown", service, std::nullopt, "Brand New", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto resolved = resolve_catalog(c.catalogs, c.stored, c.requested);
        ASSERT_EQ(resolved.has_value(), c.expected.has_value());
        if (resolved) {
            EXPECT_EQ(resolved->json(), *c.expected);
        }
    }
    // The placeholder's name is added at the end only when no default exists. The first list has
    // "KiCad Items" already, so it is neither repeated nor moved.
    EXPECT_EQ(catalog_names(service), (std::vector<std::string>{"Passives", "KiCad Items", "Legacy Parts"}));
    EXPECT_EQ(catalog_names(without_default), (std::vector<std::string>{"Passives", "KiCad Items"}));
}

}  // namespace
}  // namespace caldrix
