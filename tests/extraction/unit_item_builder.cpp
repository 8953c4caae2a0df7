// The item builder on hand-made parsed-schematic records and on a small netlist fixture.
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "extraction/extractor.h"
#include "one_by_one.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// Captured log lines as the message alone, each ending in "\n" on every system.
std::unique_ptr<spdlog::formatter> line_only() {
    // The explicit line ending takes the place of spdlog's platform default, so tests that compare
    // whole captured lines hold everywhere. The time type has no effect here, because "%v" prints
    // no time.
    return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n");
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Entries go in one by one in the order written. Tests that compare property_names() rely on that
// order coming out again.
NamedTexts named_texts(const Fields& entries) {
    NamedTexts out;
    for (const auto& [name, value] : entries) out.set(name, value);
    return out;
}

// A component record as the netlist reader makes it; an empty lib leaves it without libsource.
NetlistComponent component(const std::string& ref, const std::string& value, const std::string& lib,
                           const std::string& part, const Fields& properties = {},
                           const std::string& footprint = "", const std::string& description = "") {
    NetlistComponent entry;
    entry.ref = ref;
    entry.value = value;
    entry.footprint = footprint;
    entry.description = description;
    // "Instance only" is a marker: a later test looks it up on the finished items to prove that
    // this map is not copied into them.
    entry.fields = {{"Footprint", footprint}, {"Instance only", "ignored"}};
    if (!lib.empty()) entry.libsource = NetlistLibSource{lib, part, ""};
    entry.properties = named_texts(properties);
    // Every component carries the same stamp, so nothing expected in these tests can depend on
    // telling components apart by it.
    entry.tstamps = "/00000000-0000-0000-0000-000000000001";
    return entry;
}

// The two members given as empty play no part in these tests. Only library, part and the named
// fields vary, and "Device" with "R" is what the results show as "Device:R".
NetlistLibraryPart library_part(const std::string& lib, const std::string& part, const Fields& fields = {}) {
    return {lib, part, "", named_texts(fields), {}};
}

NetlistLibrary library(const std::string& logical, const std::string& uri) {
    return {logical, uri};
}

// Bundles the three lists that the Extractor constructor takes one by one. Each test keeps it in a
// variable made before the extractor, so the lists outlive the extractor that was given them.
struct Schematic {
    std::vector<NetlistComponent> components;
    std::vector<NetlistLibraryPart> library_parts;
    std::vector<NetlistLibrary> libraries;
};

// With this field every symbol is accepted and the part number is library and part joined by a
// colon: Device and R with value 10k give part number "Device:R" and sourceId "Device:R_10k".
const std::string DEFAULT_FIELD = "Symbol Full Name (Default)";

// An item without a property list gives the same empty result as one whose list is empty. The
// order of the list is kept, since callers compare it too.
std::vector<std::string> property_names(const BomItem& item) {
    std::vector<std::string> names;
    if (item.properties)
        for (const auto& property : *item.properties) names.push_back(property.name);
    return names;
}

// The marker text keeps a property that is not there apart from one that is there with an empty
// value, which a plain "" could not do.
std::string property_value(const BomItem& item, const std::string& name) {
    const BomProperty* property = item.find_property(name);
    return property ? property->value : "<absent>";
}

// One row of the grouping table: a schematic, the part-number field, and what the part list must hold.
struct GroupingCase {
    // Shown by SCOPED_TRACE on failure, as every row runs through the same assertions.
    std::string title;
    Schematic schematic;
    std::string field;
    // sourceId -> (designators, quantity), in part-list order
    std::vector<std::tuple<std::string, std::string, int>> part_list;
    std::vector<std::string> catalog_names;  // after the root item: one per part number, first seen first
    // Symbols, as "library:part", whose part number came out blank. Each is named once and in the
    // order first met, however many components use it.
    std::vector<std::string> invalid_items;
    std::optional<std::set<std::string>> accepted = std::nullopt;  // replaces the field's own validation
};

// A part-list line is keyed by part number, underscore and value, while the catalog is keyed by
// part number alone. So RC0603-10K with 10k and with 22k gives two lines, RC0603-10K_10k and
// RC0603-10K_22k, but one catalog item named RC0603-10K.
TEST(ItemBuilder, GroupsInstancesByPartNumberAndValue) {
    // The four symbols give the rows what they need: a filled MPN, a blank one, and two different
    // symbols that share the part number RC0603-10K.
    const auto device_r = library_part("Device", "R", {{"Footprint", ""}, {"MPN", "RC0603-10K"}});
    const auto device_c = library_part("Device", "C", {{"MPN", ""}});
    const auto regulator = library_part("Regulator", "LM7805", {{"MPN", "LM7805CT"}});
    const auto other_r = library_part("Other", "R", {{"MPN", "RC0603-10K"}});
    // Take the blank part number row: C1, C2 and C3 use Device:C, whose MPN is empty, so all three
    // are dropped and Device:C is listed once, leaving R1 alone. X1 without libsource and U2 with
    // an unknown symbol are dropped too, but there is no library symbol to list for them.
    const std::vector<GroupingCase> cases = {
        {"same symbol and value merge",
         {{component("R1", "10k", "Device", "R"), component("R2", "10k", "Device", "R")}, {device_r}, {}},
         DEFAULT_FIELD,
         {{"Device:R_10k", "R1, R2", 2}},
         {"Device:R"},
         {}},
        {"same part number, different values stay apart",
         {{component("R1", "10k", "Device", "R"), component("R2", "22k", "Device", "R"),
           component("R3", "10k", "Device", "R")},
          {device_r},
          {}},
         "MPN",
         {{"RC0603-10K_10k", "R1, R3", 2}, {"RC0603-10K_22k", "R2", 1}},
         {"RC0603-10K"},
         {}},
        {"two symbols with one part number and value share an item",
         {{component("R1", "10k", "Device", "R"), component("R9", "10k", "Other", "R")},
          {device_r, other_r},
          {}},
         "MPN",
         {{"RC0603-10K_10k", "R1, R9", 2}},
         {"RC0603-10K"},
         {}},
        {"blank part number skips the component and lists its symbol once",
         {{component("C1", "100n", "Device", "C"), component("R1", "10k", "Device", "R"),
           component("C2", "1u", "Device", "C"), component("C3", "100n", "Device", "C")},
          {device_c, device_r},
          {}},
         "MPN",
         {{"RC0603-10K_10k", "R1", 1}},
         {"RC0603-10K"},
         {"Device:C"}},
        {"no libsource or unknown symbol: skipped, not listed",
         {{component("X1", "?", "", ""), component("U1", "7805", "Regulator", "LM7805"),
           component("U2", "7805", "Regulator", "Missing")},
          {regulator},
          {}},
         "MPN",
         {{"LM7805CT_7805", "U1", 1}},
         {"LM7805CT"},
         {}},
        {"a field missing from the symbol counts as blank",
         {{component("U1", "7805", "Regulator", "LM7805"), component("R1", "10k", "Device", "R")},
          {regulator, library_part("Device", "R")},
          {}},
         "MPN",
         {{"LM7805CT_7805", "U1", 1}},
         {"LM7805CT"},
         {"Device:R"}},
        {"default field: every symbol accepted, part number is the symbol full name",
         {{component("C1", "100n", "Device", "C"), component("U1", "7805", "Regulator", "LM7805"),
           component("C2", "100n", "Device", "C")},
          {device_c, regulator},
          {}},
         DEFAULT_FIELD,
         {{"Device:C_100n", "C1, C2", 2}, {"Regulator:LM7805_7805", "U1", 1}},
         {"Device:C", "Regulator:LM7805"},
         {}},
        {"designators in KiCad's natural order, whatever the netlist's",
         {{component("R10", "10k", "Device", "R"), component("R2", "10k", "Device", "R"),
           component("R1A", "10k", "Device", "R"), component("r3", "10k", "Device", "R"),
           component("R1", "10k", "Device", "R")},
          {device_r},
          {}},
         DEFAULT_FIELD,
         {{"Device:R_10k", "R1, R1A, R2, r3, R10", 5}},
         {"Device:R"},
         {}},
        {"an instance property can serve as part-number field",
         {{component("R1", "10k", "Device", "R"), component("R2", "22k", "Device", "R")}, {device_r}, {}},
         "Schematic Value",
         {{"10k_10k", "R1", 1}, {"22k_22k", "R2", 1}},
         {"10k", "22k"},
         {},
         std::set<std::string>{"Device:R"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Extractor extractor(c.schematic.components, c.schematic.library_parts, c.schematic.libraries,
                            "/work/boards/amp.kicad_sch", c.field, false);
        // This has to happen before get_part_list(). Device:R has no library field named
        // "Schematic Value", so by the rule of collect_attribute_items() it would not be accepted,
        // and both resistors would be skipped.
        if (c.accepted) extractor.attributeItems = *c.accepted;
        extractor.get_part_list();
        // ASSERT, not EXPECT, because the next line dereferences the document. A failure here ends
        // the whole test, so the rows after it do not run.
        ASSERT_TRUE(extractor.bom_document);
        const auto& items = extractor.bom_document->items();
        // The sizes must agree before the loop, which uses the index of one list to read the
        // other.
        ASSERT_EQ(items.size(), c.part_list.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& [source_id, designators, quantity] = c.part_list[i];
            EXPECT_EQ(items[i].sourceId, source_id);
            EXPECT_EQ(property_value(items[i], "Reference Designator"), designators);
            EXPECT_EQ(items[i].quantity, quantity);
        }
        // The extra one is the root item for the schematic itself. It sits at index 0, which is
        // why the catalog names are compared from index 1.
        ASSERT_EQ(extractor.item_list.size(), c.catalog_names.size() + 1);
        // The root takes its name from the schematic's file name without the extension:
        // /work/boards/amp.kicad_sch gives "amp".
        EXPECT_EQ(extractor.item_list[0].name, "amp");
        for (std::size_t i = 0; i < c.catalog_names.size(); ++i)
            EXPECT_EQ(extractor.item_list[i + 1].name, c.catalog_names[i]);
        // Compared as a vector, so both the order and the absence of repeats are checked.
        EXPECT_EQ(extractor.invalid_items, c.invalid_items);
    }
}

// This order decides how designators are joined in a part-list line, so a change here also changes
// the text of "Reference Designator" in the documents.
TEST(ItemBuilder, NaturalOrderComparesDigitRunsAsNumbers) {
    // Each pair in increasing order; the reverse must compare the other way.
    const std::vector<std::pair<std::string, std::string>> ordered = {
        {"C1", "C2"}, {"C2", "C10"},   {"C9", "C10"},    {"R1", "R1A"},  {"R1A", "R2"},  {"C100", "R1"},
        {"r1", "R2"}, {"R2", "r10"},   {"U1.1", "U1.2"}, {"U2", "U10A"}, {"R01", "R1"},  {"R007", "R8"},
        {"J", "J1"},  {"SW1", "SW10"}, {"TP9", "TP10"},  {"C1", "CP1"},  {"D1", "D1_1"}, {"R", "R0"},
    };
    for (const auto& [low, high] : ordered) {
        SCOPED_TRACE(low + " < " + high);
        EXPECT_TRUE(Extractor::natural_less(low, high));
        EXPECT_FALSE(Extractor::natural_less(high, low));
    }
    // Equal names must compare false in both directions. std::sort requires a strict ordering, and
    // its behaviour is undefined with a comparison that says an element is less than itself.
    EXPECT_FALSE(Extractor::natural_less("R1", "R1"));
    // Plain text order would put C10, C100 and C11 before C2. The natural order reads the digits
    // as 2, 10, 11 and 100.
    std::vector<std::string> references = {"C10", "C2", "C1", "C20", "C3", "C100", "C11"};
    std::sort(references.begin(), references.end(),
              [](const std::string& a, const std::string& b) { return Extractor::natural_less(a, b); });
    EXPECT_EQ(references, (std::vector<std::string>{"C1", "C2", "C3", "C10", "C11", "C20", "C100"}));
}

TEST(ItemBuilder, AttributeItemsFollowTheConfiguredField) {
    // R holds both "MPN" and "mpn" with different values to show that the field name is matched by
    // exact case. D holds a single space, which counts as filled because only an empty value is
    // blank.
    const std::vector<NetlistLibraryPart> parts = {
        library_part("Device", "R", {{"MPN", "X"}, {"mpn", ""}}),
        library_part("Device", "C", {{"MPN", ""}}),
        library_part("Device", "L", {{"Manufacturer", "Y"}}),
        library_part("Device", "D", {{"MPN", " "}}),
    };
    // For "MPN", R has X and D has a space, so both pass. C is empty and L lacks the field, so
    // both fail. For "mpn" the one symbol that has it holds an empty value, so the set is empty.
    const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
        {DEFAULT_FIELD, {"Device:R", "Device:C", "Device:L", "Device:D"}},
        {"MPN", {"Device:R", "Device:D"}},
        {"mpn", {}},
        {"Manufacturer", {"Device:L"}},
        {"Nothing", {}},
    };
    for (const auto& [field, expected] : cases)
        EXPECT_EQ(Extractor::collect_attribute_items(parts, field), expected) << field;
}

// The part-list item describes the placed component, the catalog item describes the library
// symbol. The same record feeds both, so the test checks that each property lands on the right
// side and in a fixed order.
TEST(ItemBuilder, PartListAndCatalogItemsSplitTheProperties) {
    // "Sheetname" is expected to come through under another name, while "ki_keywords" is expected
    // to be dropped. Both are component properties, so the pair shows that only chosen ones are
    // taken over.
    Schematic s{
        {component("R1", "10k", "Device", "R", {{"Sheetname", "Power"}, {"ki_keywords", "R res"}}, "R_0603",
                   "Resistor")},
        {library_part("Device", "R",
                      {{"Reference", "R"}, {"Value", "R"}, {"Datasheet", "~"}, {"MPN", "RC0603-10K"}})},
        {library("Device", "/usr/share/kicad/symbols/Device.kicad_sym")}};
    Extractor extractor(s.components, s.library_parts, s.libraries, "amp.kicad_sch", "MPN", false);
    extractor.get_part_list();
    // This is a reference into the extractor's document, so it holds only until the document is
    // built anew.
    const BomItem& listed = extractor.bom_document->items().at(0);
    // The exact list also proves what is missing: no "ki_keywords", and none of the symbol's own
    // fields such as "Datasheet" or "MPN".
    EXPECT_EQ(property_names(listed),
              (std::vector<std::string>{"Schematic Value", "Reference Designator", "Schematic Footprint",
                                        "Schematic Description", "Sheet Name"}));
    EXPECT_EQ(property_value(listed, "Sheet Name"), "Power");
    // The identity of the property is the name shown in the document, not the netlist's spelling
    // "Sheetname".
    EXPECT_EQ(listed.find_property("Sheet Name")->sourcePropertyId, "Sheet Name");
    EXPECT_EQ(property_value(listed, "Schematic Footprint"), "R_0603");
    EXPECT_EQ(property_value(listed, "Schematic Description"), "Resistor");
    EXPECT_EQ(listed.type, "Part");

    // Index 0 is the root, so the first catalog item is at 1.
    const BomItem& catalog = extractor.item_list.at(1);
    // The three fixed properties come first, then the library symbol's fields in their own order.
    // The "Value" here is the symbol's R, not the component's 10k.
    EXPECT_EQ(property_names(catalog), (std::vector<std::string>{"Type", "Name", "Library Reference",
                                                                 "Reference", "Value", "Datasheet", "MPN"}));
    EXPECT_EQ(property_value(catalog, "Type"), "Part");
    EXPECT_EQ(property_value(catalog, "Name"), "R");
    EXPECT_EQ(property_value(catalog, "Library Reference"), "Device");
    // The catalog item keeps the sourceId with the value of the component that made it, while its
    // name is the bare part number. Code that matches the two documents must not mix them up.
    EXPECT_EQ(catalog.sourceId, "RC0603-10K_10k");
    EXPECT_EQ(catalog.name, "RC0603-10K");
    // The component's own fields map never reaches an item.
    for (const auto& item : {listed, catalog}) EXPECT_EQ(item.find_property("Instance only"), nullptr);

    // The root's sourceId keeps the file extension, unlike its name. It carries only its type,
    // since no library symbol stands behind it.
    const BomItem& root = extractor.item_list.at(0);
    EXPECT_EQ(root.sourceId, "amp.kicad_sch");
    EXPECT_EQ(root.type, "Assembly");
    EXPECT_EQ(property_names(root), (std::vector<std::string>{"Type"}));
    EXPECT_EQ(property_value(root, "Type"), "Assembly");
}

// A component without a sheet name still gets an empty "Sheet Name" entry in a new part list, but
// an update request must not mention it. Each mode is run on the same two resistors.
TEST(ItemBuilder, SheetNamePlaceholderOnlyInANewPartList) {
    // R1 has no sheet name at all and R2 has an empty one. R1 comes first, so R1 makes the merged
    // item and decides whether the property is there.
    Schematic s{
        {component("R1", "10k", "Device", "R"), component("R2", "10k", "Device", "R", {{"Sheetname", ""}})},
        {library_part("Device", "R")},
        {}};
    for (bool update : {false, true}) {
        SCOPED_TRACE(update ? "update request" : "new part list");
        Extractor extractor(s.components, s.library_parts, s.libraries, "a.kicad_sch", DEFAULT_FIELD, update);
        extractor.get_part_list();
        const auto& items = extractor.bom_document->items();
        ASSERT_EQ(items.size(), 1u);  // R2's real, empty sheet name merges into R1's item
        const BomProperty* sheet = items[0].find_property("Sheet Name");
        // In an update the item made from R1 lacks the property, and merging R2 into it does not
        // bring it in.
        if (update) {
            EXPECT_EQ(sheet, nullptr);
        } else {
            ASSERT_NE(sheet, nullptr);
            EXPECT_EQ(sheet->value, "");
            // The missing sourcePropertyId is what marks a placeholder. An empty value alone does
            // not, since R2's real sheet name is empty as well.
            EXPECT_FALSE(sheet->sourcePropertyId.has_value());
            // The null is written out as a key of its own instead of being left out, and the order
            // of the keys is part of what is checked.
            EXPECT_EQ(sheet->to_json().dump(),
                      R"({"sourcePropertyId":null,"name":"Sheet Name","value":"","type":"string"})");
        }
        // The component that has the netlist property gets it in both modes.
        Extractor second(s.components, s.library_parts, s.libraries, "a.kicad_sch", DEFAULT_FIELD, update);
        // Called directly, without get_part_list(), so that R2 builds an item of its own instead
        // of merging into R1's. That shows the real property being added in an update as well.
        auto item = second.get_bom_item_from_schematic(&s.components[1], &s.library_parts[0]);
        ASSERT_TRUE(item);
        ASSERT_NE(item->find_property("Sheet Name"), nullptr);
        EXPECT_EQ(item->find_property("Sheet Name")->sourcePropertyId, "Sheet Name");
    }
}

// Runs assign_template() alone on hand-made items. It changes the item in place: the name list
// decides order, spelling and which properties stay, and the extractor's update flag decides
// whether names that match nothing become placeholders.
TEST(ItemBuilder, TemplateRules) {
    struct Case {
        std::string title;
        Fields properties;  // name, value of the item before
        std::vector<std::string> names;
        bool update;
        Fields expected;  // name, value after; "~" marks a placeholder
    };
    // In the "later property" row, "Type" and "type" fold to one key and the lookup keeps the last
    // value, resistor. Both list entries therefore find the same property, and both end up with
    // the last spelling, "type". "Part" is gone. In the reserved row, names are dropped in any
    // case spelling, even when the list asks for them.
    const std::vector<Case> cases = {
        {"empty list leaves the item alone", {{"B", "1"}, {"A", "2"}}, {}, false, {{"B", "1"}, {"A", "2"}}},
        {"reorders, filters and takes the list's spelling",
         {{"b", "1"}, {"A", "2"}, {"C", "3"}},
         {"a", "B"},
         false,
         {{"a", "2"}, {"B", "1"}}},
        {"missing names become placeholders", {{"A", "1"}}, {"A", "Z"}, false, {{"A", "1"}, {"Z", "~"}}},
        {"no placeholders in an update request", {{"A", "1"}}, {"A", "Z"}, true, {{"A", "1"}}},
        {"reserved names never pass",
         {{"Part Number", "1"}, {"QUANTITY", "2"}, {"Thumbnail", "3"}, {"A", "4"}},
         {"Part Number", "QUANTITY", "thumbnail", "A", "quantity"},
         false,
         {{"A", "4"}}},
        {"a later property with the same folded name wins the lookup",
         {{"Type", "Part"}, {"Name", "R"}, {"type", "resistor"}},
         {"Type", "Name", "type"},
         false,
         {{"type", "resistor"}, {"Name", "R"}, {"type", "resistor"}}},
        {"folding covers accented capitals",
         {{"ÄRA", "1"}, {"Ära", "2"}, {"ΦΑΣΗ", "3"}, {"Żółw", "4"}},
         {"ära", "φαση", "ŻÓŁW"},
         false,
         {{"ära", "2"}, {"φαση", "3"}, {"ŻÓŁW", "4"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The lists can stay empty because assign_template() works on the item it is given. Of the
        // constructor arguments only the update flag changes from case to case.
        Schematic none;
        Extractor extractor(none.components, none.library_parts, none.libraries, "a.kicad_sch", DEFAULT_FIELD,
                            c.update);
        BomItem item(std::nullopt, std::nullopt, 0);
        // A property added by name and value takes that name as its sourcePropertyId too, which
        // the identity check below relies on.
        for (const auto& [name, value] : c.properties) item.add_property(name, value);
        extractor.assign_template(item, c.names);
        Fields after;
        // Dereferenced without a test: every case adds at least one property, so the list exists.
        for (const auto& property : *item.properties) {
            // A placeholder is known by its missing sourcePropertyId. No case uses "~" as a real
            // value, so the marker can't be mistaken for one.
            after.emplace_back(property.name, property.sourcePropertyId ? property.value : "~");
            if (property.sourcePropertyId) {
                // A kept property keeps its original identity whatever it is now called.
                bool original = false;
                // The id is compared with the names from before the template. In the reorder row
                // the property now called "a" must still carry the id "A". This check only asks
                // that the id is one of the old names, not which one.
                for (const auto& [name, value] : c.properties) original |= *property.sourcePropertyId == name;
                EXPECT_TRUE(original) << property.name;
            }
        }
        // Order and repeats count, since both sides are vectors of pairs.
        EXPECT_EQ(after, c.expected);
    }
}

TEST(ItemBuilder, LibraryFieldsNamedLikeFixedOrReservedProperties) {
    // The four fields each meet a special rule: "Part Number", "Thumbnail" and "Quantity" are
    // reserved, and "name" differs from the fixed "Name" only in case.
    Schematic s{{component("Q1", "BC547", "Transistor", "BC547")},
                {library_part(
                    "Transistor", "BC547",
                    {{"Part Number", "BC547B"}, {"name", "npn"}, {"Thumbnail", "x.png"}, {"Quantity", "9"}})},
                {}};
    // The part-number field is itself a reserved name here, so the value has to be taken before
    // the properties are filtered. Otherwise the item would have no part number to be named by.
    Extractor extractor(s.components, s.library_parts, s.libraries, "a.kicad_sch", "Part Number", false);
    extractor.get_part_list();
    const BomItem& catalog = extractor.item_list.at(1);
    // The part number is read before the template drops the reserved name.
    EXPECT_EQ(catalog.name, "BC547B");
    // The same value reaches the part list: part number BC547B, underscore, component value BC547.
    EXPECT_EQ(extractor.bom_document->items().at(0).sourceId, "BC547B_BC547");
    // "Name" and "name" both find the library field: it appears twice, named as the later one, and
    // the fixed "Name" property is gone.
    std::vector<std::pair<std::string, std::string>> props;
    for (const auto& p : *catalog.properties) props.emplace_back(p.name, p.value);
    EXPECT_EQ(
        props,
        (Fields{{"Type", "Part"}, {"name", "npn"}, {"Library Reference", "Transistor"}, {"name", "npn"}}));
}

// Thumbnail mode touches three things together: the thumbnail on each catalog item, the map from
// part number to symbol name, and the map from part number to library file. With the mode off, all
// three stay empty.
TEST(ItemBuilder, ThumbnailsOnlyOnCatalogItemsInThumbnailMode) {
    // The library list covers the lookups: Device is there twice with different files,
    // Amplifier_Operational has an empty address, and Local is not listed.
    Schematic s{
        {component("R1", "10k", "Device", "R"), component("U1", "LM358", "Amplifier_Operational", "LM358"),
         component("U2", "LM358", "Amplifier_Operational", "LM358"), component("J1", "Conn", "Local", "J")},
        {library_part("Device", "R"), library_part("Amplifier_Operational", "LM358"),
         library_part("Local", "J")},
        {library("Device", "/lib/Device.kicad_sym"), library("Amplifier_Operational", ""),
         library("Device", "/other/Device.kicad_sym")}};
    for (bool thumbnail_mode : {false, true}) {
        SCOPED_TRACE(thumbnail_mode ? "thumbnail mode" : "no thumbnails");
        Extractor extractor(s.components, s.library_parts, s.libraries, "/p/amp.kicad_sch", DEFAULT_FIELD,
                            false, {"/usr/bin/kicad-cli", thumbnail_mode});
        extractor.get_part_list();
        for (const auto& item : extractor.bom_document->items()) {
            // Part-list items carry no thumbnail in either mode, and the key is left out of their
            // JSON instead of being written as null.
            EXPECT_FALSE(item.thumbnail.has_value());
            EXPECT_FALSE(item.to_json().contains("thumbnail"));
        }
        // The root item is included in this rule, so a thumbnail is expected at index 0 as well.
        for (const auto& item : extractor.item_list) EXPECT_EQ(item.thumbnail.has_value(), thumbnail_mode);
        if (!thumbnail_mode) {
            EXPECT_TRUE(extractor.thumbnails.empty());
            EXPECT_TRUE(extractor.library_references.empty());
            continue;
        }
        // U1 and U2 are two catalog items with their own thumbnail names.
        EXPECT_NE(extractor.item_list[2].thumbnail, extractor.item_list[3].thumbnail);
        // Keys are part numbers, which with the default field are the full symbol names. Values
        // are the bare symbol names, and the root is entered under its own name.
        const std::map<std::string, std::string> expected_thumbnails = {
            {"amp", "amp"}, {"Device:R", "R"}, {"Amplifier_Operational:LM358", "LM358"}, {"Local:J", "J"}};
        EXPECT_EQ(extractor.thumbnails, expected_thumbnails);
        // Three results are kept apart: a file, an empty address taken over as it is, and no value
        // for a library that isn't listed. For Device the first of the two entries counts. The
        // root has no entry, as it comes from no library.
        const std::map<std::string, std::optional<std::string>> expected_references = {
            {"Device:R", "/lib/Device.kicad_sym"},
            {"Amplifier_Operational:LM358", ""},
            {"Local:J", std::nullopt}};
        EXPECT_EQ(extractor.library_references, expected_references);
    }
}

// Both maps are keyed by part number, and two different symbols may share one. R1 writes R and
// /d.kicad_sym under X, then R2 replaces them with R_Small and /o.kicad_sym, so the maps describe
// the last component.
TEST(ItemBuilder, LaterComponentWithTheSamePartNumberOverwritesThumbnailBookkeeping) {
    Schematic s{
        {component("R1", "10k", "Device", "R"), component("R2", "10k", "Other", "R_Small")},
        {library_part("Device", "R", {{"MPN", "X"}}), library_part("Other", "R_Small", {{"MPN", "X"}})},
        {library("Device", "/d.kicad_sym"), library("Other", "/o.kicad_sym")}};
    Extractor extractor(s.components, s.library_parts, s.libraries, "a.kicad_sch", "MPN", false, {"", true});
    extractor.get_part_list();
    EXPECT_EQ(extractor.thumbnails.at("X"), "R_Small");
    EXPECT_EQ(extractor.library_references.at("X"), "/o.kicad_sym");
}

TEST(ItemBuilder, RepeatedComponentsGiveTheSameDocumentsAsBuildingEachOne) {
    // Resistors with and without a sheet name, one symbol whose field takes the designator's name, two
    // symbols sharing a part number (each taking the catalog item over in turn), a part without footprint.
    const auto device_r = library_part("Device", "R", {{"MPN", "RC-10K"}, {"Datasheet", "d"}});
    // "Extra" exists only on this symbol, so a catalog item made from the wrong one of the two
    // would show in the comparison.
    const auto other_r = library_part("Other", "R", {{"MPN", "RC-10K"}, {"Extra", "x"}});
    const auto odd = library_part("Odd", "J", {{"MPN", "J-1"}, {"reference designator", "lib"}});
    // R4 and R8 repeat R1 exactly, and R6 repeats R5, because an omitted footprint and an empty
    // one are the same to component(). R3 sits between resistors of the other symbol, and R7 and
    // R9 carry the do-not-populate property, with R9 on another footprint.
    Schematic s{
        {component("R1", "10k", "Device", "R", {{"Sheetname", "A"}}, "R_0603"),
         component("R2", "10k", "Device", "R", {}, "R_0603"),
         component("R3", "10k", "Other", "R", {{"Sheetname", "B"}}, "R_0603"),
         component("R4", "10k", "Device", "R", {{"Sheetname", "A"}}, "R_0603"),
         component("J1", "Conn", "Odd", "J", {}, "J_1"), component("J2", "Conn", "Odd", "J", {}, "J_1"),
         component("R5", "22k", "Device", "R", {{"Sheetname", "C"}}),
         component("R6", "22k", "Device", "R", {{"Sheetname", "C"}}, ""),
         component("R7", "10k", "Device", "R", {{"Sheetname", "A"}, {"dnp", ""}}, "R_0603"),
         component("R8", "10k", "Device", "R", {{"Sheetname", "A"}}, "R_0603"),
         component("R9", "10k", "Device", "R", {{"Sheetname", "A"}, {"dnp", ""}}, "R_0805")},
        {device_r, other_r, odd},
        {}};
    // The last two fields come from the placed component, not from the symbol. "Sheet Name" also
    // differs between resistors that otherwise match, and some components have none, which splits
    // the groups in other ways than the MPN does.
    for (const std::string& field :
         {std::string("MPN"), DEFAULT_FIELD, std::string("Schematic Value"), std::string("Sheet Name")}) {
        for (const auto& [update, include_dnp] : {std::pair{false, false}, {true, false}, {false, true}}) {
            SCOPED_TRACE(field + (update ? ", update" : "") + (include_dnp ? ", do-not-populate kept" : ""));
            ExtractorSettings settings;
            settings.include_dnp = include_dnp;
            Extractor extractor(s.components, s.library_parts, s.libraries, "/p/amp.kicad_sch", field, update,
                                settings);
            // Set by hand so that the symbols are accepted for each of the four fields. By the
            // library symbols alone, "Schematic Value" and "Sheet Name" would accept none of them
            // and the comparison would be of nearly empty documents.
            extractor.attributeItems = {"Device:R", "Other:R", "Odd:J"};
            extractor.get_part_list();
            const test::BuiltDocuments built = test::documents_of(extractor);
            // The reference result is made from the same extractor, so inputs, field, accepted
            // symbols and settings are the same on both sides. A difference can only come from how
            // the items were put together.
            const test::BuiltDocuments expected = test::build_one_by_one(extractor);
            EXPECT_EQ(built.part_list, expected.part_list);
            EXPECT_EQ(built.catalog, expected.catalog);
        }
    }
    // The shared part number's catalog item is the last resistor's: R8's symbol and value.
    Extractor extractor(s.components, s.library_parts, s.libraries, "/p/amp.kicad_sch", "MPN", false);
    extractor.get_part_list();
    // The root, RC-10K and J-1. The 22k resistors have a part-list line of their own but share the
    // catalog item RC-10K.
    ASSERT_EQ(extractor.item_list.size(), 3u);
    // The value in this id belongs to R8. R5 and R6 with 22k had the item before it, and R9 after
    // it does not count because do-not-populate parts are left out here.
    EXPECT_EQ(extractor.item_list[1].sourceId, "RC-10K_10k");
    // R3 from Other had taken the item over for a time, and the next Device resistor took it back.
    EXPECT_EQ(property_value(extractor.item_list[1], "Library Reference"), "Device");
    EXPECT_EQ(property_value(extractor.bom_document->items()[0], "Reference Designator"),
              "R1, R2, R3, R4, R8");

    // Kept do-not-populate resistors get a line of their own, whatever they share with fitted ones.
    ExtractorSettings keep;
    keep.include_dnp = true;
    Extractor kept(s.components, s.library_parts, s.libraries, "/p/amp.kicad_sch", "MPN", false, keep);
    kept.get_part_list();
    // Lines are looked up by sourceId. The "_DNP" ending is what keeps the two groups apart, since
    // part number and value are equal.
    const BomItem* fitted = kept.bom_document->find_item("RC-10K_10k");
    const BomItem* dnp = kept.bom_document->find_item("RC-10K_10k_DNP");
    // Both pointers are dereferenced below, so a missing line has to stop the test here.
    ASSERT_TRUE(fitted && dnp);
    EXPECT_EQ(property_value(*fitted, "Reference Designator"), "R1, R2, R3, R4, R8");
    // Fitted 10k resistors are R1, R2, R3, R4 and R8. R7 and R9 count only on the other line, so
    // no part is counted twice.
    EXPECT_EQ(fitted->quantity, 5);
    EXPECT_EQ(property_value(*dnp, "Reference Designator"), "R7, R9");
    EXPECT_EQ(dnp->quantity, 2);
    // Different footprints in one group are joined in the order met: R7 brings R_0603, R9 brings
    // R_0805.
    EXPECT_EQ(property_value(*dnp, "Schematic Footprint"), "R_0603, R_0805");
    EXPECT_EQ(property_value(*dnp, "DNP"), "DNP");
    EXPECT_EQ(property_value(*fitted, "DNP"), "<absent>");
    // One catalog item for the part number: fitted or not, it is the same part.
    EXPECT_EQ(std::count_if(kept.item_list.begin(), kept.item_list.end(),
                            [](const BomItem& item) { return item.name == "RC-10K"; }),
              1);
}

TEST(ItemBuilder, PathsNameThePartListAndTheRoot) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "real");
    // The file must exist, because std::filesystem::canonical() fails on a path that does not.
    test::write_file(dir / "real" / "board.v2.kicad_sch", "");
    std::error_code link_error;
    // The overload with an error code is used because making links can be refused by the system.
    // That should skip the test, not fail it with an exception.
    std::filesystem::create_directory_symlink(dir / "real", dir / "link", link_error);
    if (link_error) GTEST_SKIP() << "this system makes no folder links here: " << link_error.message();
    Schematic none;
    Extractor extractor(none.components, none.library_parts, none.libraries,
                        dir / "link" / "board.v2.kicad_sch", DEFAULT_FIELD, false);
    // Only the last extension is taken off for the name, so "board.v2.kicad_sch" has the id
    // "board.v2.kicad_sch" and the name "board.v2".
    EXPECT_EQ(extractor.bom_id, "board.v2.kicad_sch");
    EXPECT_EQ(extractor.bom_name, "board.v2");
    // The path was given through the link but is stored resolved. The expected side goes through
    // canonical() as well, so a temporary folder that itself lies behind a link makes no
    // difference.
    EXPECT_EQ(extractor.schematic_path, std::filesystem::canonical(dir / "real" / "board.v2.kicad_sch"));
    extractor.get_part_list();
    EXPECT_EQ(extractor.bom_document->sourceId, "board.v2.kicad_sch");
    EXPECT_EQ(extractor.bom_document->name, "board.v2");
    // A schematic without components still gives a document and a root item. Only the lines are
    // missing.
    EXPECT_TRUE(extractor.bom_document->items().empty());
    ASSERT_EQ(extractor.item_list.size(), 1u);
    EXPECT_EQ(extractor.item_list[0].name, "board.v2");
}

TEST(ItemBuilder, BuildingTwiceGivesTheSameDocumentsNotDuplicates) {
    // The MPN is blank on purpose: with the default field that must not cause the part to be
    // skipped.
    Schematic s{{component("R1", "10k", "Device", "R")}, {library_part("Device", "R", {{"MPN", ""}})}, {}};
    Extractor extractor(s.components, s.library_parts, s.libraries, "a.kicad_sch", DEFAULT_FIELD, false);
    extractor.get_part_list();
    const std::string first = extractor.bom_document->toJson();
    // The second run has to start from fresh documents. If it added to the old ones, R1 would be
    // merged again and the quantity would be 2.
    extractor.get_part_list();
    EXPECT_EQ(extractor.bom_document->toJson(), first);
    // The root and the one resistor. Without a reset the list would have grown to four.
    EXPECT_EQ(extractor.item_list.size(), 2u);
}

TEST(ItemBuilder, DebugLinesNameEachItem) {
    auto log = LoggerFactory::get_logger("caldrixExtractor");
    // The sink keeps the last 16 messages, more than the four expected, so nothing is pushed out
    // before the comparison.
    auto capture = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    capture->set_formatter(line_only());
    // The sink goes onto the logger that the extractor writes to, so it has to come off again or
    // later tests would write into it too. No ASSERT stands between adding and removing it, as an
    // early return would leave it there.
    log->sinks().push_back(capture);
    Schematic s{{component("R1", "10k", "Device", "R")}, {library_part("Device", "R", {{"MPN", "M1"}})}, {}};
    Extractor extractor(s.components, s.library_parts, s.libraries, "amp.kicad_sch", "MPN", false);
    extractor.get_part_list();
    // pop_back() takes off whichever sink is last, so this is right only while nothing else adds
    // one in between.
    log->sinks().pop_back();
    // The whole list is compared, so an extra line, a missing one or a changed order fails. The
    // last message ends in a newline of its own and the formatter adds another, hence the two.
    EXPECT_EQ(capture->last_formatted(),
              (std::vector<std::string>{
                  "preparing PartList. amp\n",
                  "Creating item. id: \"amp.kicad_sch\" name: \"amp\"\n",
                  "Creating item. id: \"M1_10k\" name: \"M1\"\n",
                  "Properties initialized. name: \"M1\" id: \"M1_10k\" count: \"8\"\n\n",
              }));
}

TEST(ItemBuilder, ALibraryInNoTableIsReportedOnceHoweverManySymbolsUseIt) {
    test::TempDir dir;
    test::ScopedEnvironment environment;
    // KiCad's settings and template folders are pointed at places inside the empty temporary
    // folder, so that the symbol tables of the machine running the test can't supply a library
    // called Gone.
    environment.set("KICAD_CONFIG_HOME", (dir / "no-config").string());
    environment.set("KICAD9_TEMPLATE_DIR", (dir / "no-template").string());
    // The project's own table lies beside the schematic. KIPRJMOD stands for that folder, so Local
    // resolves to local.kicad_sym in the temporary folder.
    test::write_file(dir / "sym-lib-table",
                     "(sym_lib_table (version 7)\n"
                     "  (lib (name \"Local\")(type \"KiCad\")(uri \"${KIPRJMOD}/local.kicad_sym\")(options "
                     "\"\")(descr \"\"))\n)\n");
    auto log = LoggerFactory::get_logger("caldrixExtractor");
    auto capture = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    capture->set_formatter(line_only());
    log->sinks().push_back(capture);
    // Three components on two symbols use Gone, so a report per component would give three lines
    // and a report per symbol two. The netlist's library list is empty, which leaves the tables to
    // find the files.
    Schematic s{{component("J1", "Conn", "Gone", "J"), component("J2", "Conn", "Gone", "J"),
                 component("K1", "Relay", "Gone", "K"), component("L1", "Led", "Local", "L")},
                {library_part("Gone", "J"), library_part("Gone", "K"), library_part("Local", "L")},
                {}};
    // Thumbnail mode is needed, since library_references stays empty without it.
    Extractor extractor(s.components, s.library_parts, s.libraries, dir / "amp.kicad_sch", DEFAULT_FIELD,
                        false, {"/usr/bin/kicad-cli", true});
    extractor.get_part_list();
    log->sinks().pop_back();
    std::size_t reports = 0;
    for (const auto& line : capture->last_formatted()) {
        // The quotes are part of the search, so a symbol name such as Gone:J does not count as a
        // report about the library.
        if (line.find("'Gone'") != std::string::npos) ++reports;
        EXPECT_EQ(line.find("'Local'"), std::string::npos) << line;
    }
    EXPECT_EQ(reports, 1u);
    // The second symbol of the library still gets its entry without a file, although only one
    // report was made.
    EXPECT_EQ(extractor.library_references.at("Gone:K"), std::nullopt);
    ASSERT_TRUE(extractor.library_references.at("Local:L").has_value());
    // Compared as paths, not as text, so a different separator between folders does not matter.
    EXPECT_EQ(fs::path(*extractor.library_references.at("Local:L")), dir / "local.kicad_sym");
}

TEST(ItemBuilder, SymbolsChangedInTheSchematicAreKnownByTheirLibraryId) {
    // The root places two changed copies of Video:RAM and, through a sheet, one of Logic:245 and one
    // copy name ("X_1") that the sheet gives to another symbol than the root does.
    test::TempDir dir;
    // Writes one placed symbol that has both names: lib_name for the changed copy and lib_id for
    // the symbol it came from. The pair is what links the netlist's copy name to a library.
    const auto placed = [](const std::string& lib_name, const std::string& lib_id) {
        return "\t(symbol\n\t\t(lib_name \"" + lib_name + "\")\n\t\t(lib_id \"" + lib_id +
               "\")\n\t\t(at 0 0 0)\n\t)\n";
    };
    // The entry under lib_symbols has no lib_id and the last placed symbol has no lib_name, so
    // neither links a copy name to a library. The sheet names its file relative to this one.
    test::write_file(dir / "board.kicad_sch",
                     "(kicad_sch\n\t(lib_symbols\n\t\t(symbol \"RAM_1\")\n\t)\n" +
                         placed("RAM_1", "Video:RAM") + placed("RAM_2", "Video:RAM") +
                         placed("X_1", "Video:X") + "\t(symbol\n\t\t(lib_id \"Video:RAM\")\n\t)\n" +
                         "\t(sheet\n\t\t(property \"Sheetfile\" \"sub.kicad_sch\")\n\t)\n)\n");
    // X_1 belongs to Video:X in the root and to Other:X here. Neither can be chosen over the
    // other, while 245_1 is found only through this sheet.
    test::write_file(dir / "sub.kicad_sch",
                     "(kicad_sch\n" + placed("245_1", "Logic:245") + placed("X_1", "Other:X") + ")\n");
    // "-" holds the place of an empty library, because component() would leave out the libsource
    // altogether for an empty name.
    Schematic s{{component("U3", "RAM", "Video", "RAM"), component("U1", "RAM", "-", "RAM_1"),
                 component("U2", "RAM", "-", "RAM_2"), component("U4", "245", "-", "245_1"),
                 component("U5", "X", "-", "X_1"), component("U6", "X", "-", "X_1")},
                {library_part("Video", "RAM"), library_part("", "RAM_1"), library_part("", "RAM_2"),
                 library_part("", "245_1"), library_part("", "X_1")},
                {library("Video", "/lib/Video.kicad_sym"), library("Logic", "/lib/Logic.kicad_sym")}};
    // Every component above has a libsource, so it can be dereferenced without a test. The change
    // must come before the extractor is made from the list.
    for (auto& c : s.components)
        if (c.libsource->lib == "-") c.libsource->lib = "";  // the netlist's empty library
    auto log = LoggerFactory::get_logger("caldrixExtractor");
    auto capture = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    capture->set_formatter(line_only());
    log->sinks().push_back(capture);
    // The path must lead to the files written above, as the copy names are resolved from the
    // schematic and its sheet, not from the netlist.
    Extractor extractor(s.components, s.library_parts, s.libraries, dir / "board.kicad_sch", DEFAULT_FIELD,
                        false, {"kicad-cli", true});
    extractor.get_part_list();
    log->sinks().pop_back();

    // U1 as RAM_1 and U2 as RAM_2 both resolve to Video:RAM and join U3, giving Video:RAM_RAM with
    // quantity 3. U5 and U6 keep the empty library, which shows as the leading colon in ":X_1_X".
    std::vector<std::tuple<std::string, std::string, int>> part_list;
    for (const auto& item : extractor.bom_document->items())
        part_list.emplace_back(*item.sourceId, property_value(item, "Reference Designator"),
                               static_cast<int>(item.quantity));
    // A copy name the files disagree on stays as the netlist gives it.
    EXPECT_EQ(part_list,
              (std::vector<std::tuple<std::string, std::string, int>>{
                  {"Video:RAM_RAM", "U1, U2, U3", 3}, {"Logic:245_245", "U4", 1}, {":X_1_X", "U5, U6", 2}}));
    // Points into item_list, so it is good only while that list is left unchanged.
    const BomItem* ram = nullptr;
    for (const auto& item : extractor.item_list)
        if (item.name == "Video:RAM") ram = &item;
    ASSERT_NE(ram, nullptr);
    // The symbol and library names also come from the library id. With the copy's own names they
    // would be RAM_1 and empty.
    EXPECT_EQ(property_value(*ram, "Name"), "RAM");
    EXPECT_EQ(property_value(*ram, "Library Reference"), "Video");
    // Drawn from the symbol's library.
    EXPECT_EQ(extractor.thumbnails.at("Logic:245"), "245");
    EXPECT_EQ(extractor.library_references.at("Logic:245"),
              std::optional<std::string>("/lib/Logic.kicad_sym"));
    std::vector<std::string> said;
    for (const auto& line : capture->last_formatted())
        if (line.find("changed in the schematic") != std::string::npos) said.push_back(line);
    // RAM_1, RAM_2 and 245_1. X_1 gives no such line because it was not resolved, and U3 because
    // it was not a copy.
    ASSERT_EQ(said.size(), 3u) << "one line per changed copy taken by its library id";
    // The copy is named as the netlist has it, with nothing before the colon. RAM_1 comes first,
    // as U1 stands before U2 in the component list.
    EXPECT_NE(said[0].find("':RAM_1'"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("Video:RAM"), std::string::npos) << said[0];
}

// The whole path from a netlist file: the real reader, then the builder, then the wire text of the
// part list and of the catalog items (one per part number, as the last component made it), byte for
// byte as recorded.
TEST(ItemBuilder, NetlistFixtureToPayloads) {
    const auto fixture = test::source_dir() / "tests/data/netlists/amp.xml";
    BomXmlParser parsed(fixture);
    Extractor extractor(parsed, "/boards/amp.kicad_sch", "MPN", false);
    extractor.get_part_list();
    EXPECT_EQ(extractor.invalid_items, (std::vector<std::string>{"Device:C"}));
    // Works on a copy, so the fixed version set next does not alter the extractor's document.
    BomDocument document = *extractor.bom_document;
    // A fixed text keeps the recorded files valid when the extractor's version changes. The
    // catalog document gets the same.
    document.extractorVersion = "test";
    BomStructure part_list;
    part_list.add_bom(document);
    BomDocument catalog("KiCad Items", "KiCad Items");
    catalog.extractorVersion = "test";
    for (const auto& item : extractor.item_list) catalog.add_item(item);
    BomStructure catalog_payload;
    // The catalog is moved in and must not be used after this.
    catalog_payload.add_part_catalog(std::move(catalog));
    // The recorded files end in a newline that toJson() does not write, so it is added before
    // comparing.
    for (const auto& [payload, file] : {std::pair{part_list.toJson(), "amp.partlist.json"},
                                        std::pair{catalog_payload.toJson(), "amp.catalog.json"}})
        EXPECT_EQ(payload + "\n", test::read_file(test::source_dir() / "tests/data/netlists" / file)) << file;
}

// tests/data/netlists/board_rev_b.xml: four 10uF capacitors on two footprints, R1 and R3 marked
// do-not-populate, U1 with its MPN on the placed part only.
const BomXmlParser& rev_b() {
    // Parsed on the first call and shared by the tests that use it. It is handed out as const, so
    // one test can't change what the next one sees.
    static const BomXmlParser parser(test::source_dir() / "tests/data/netlists/board_rev_b.xml");
    return parser;
}

TEST(ItemBuilder, GroupMembersOnDifferentFootprintsListEachOnceAndDoNotPopulatePartsAreLeftOut) {
    struct Case {
        const char* title;
        bool include_dnp;
        std::vector<std::tuple<std::string, std::string, int>> part_list;  // sourceId, designators, quantity
        std::vector<std::string> left_out;
    };
    // Lines stand in the order their first component was met, so in the second case R1's line
    // comes before R2's though they share symbol and value. R1 and R2 would be one line of two if
    // the mark did not split them.
    const std::vector<Case> cases = {
        {"do-not-populate parts left out",
         false,
         {{"Device:C_Small_10uF", "C1, C2, C3, C4", 4},
          {"Device:R_10k", "R2", 1},
          {"MCU_ST_STM32F1:STM32F103C8Tx_STM32F103C8Tx", "U1", 1}},
         {"R1", "R3"}},
        {"do-not-populate parts kept on request, on lines of their own",
         true,
         {{"Device:C_Small_10uF", "C1, C2, C3, C4", 4},
          {"Device:R_10k_DNP", "R1", 1},
          {"Device:R_10k", "R2", 1},
          {"Device:R_4k7_DNP", "R3", 1},
          {"MCU_ST_STM32F1:STM32F103C8Tx_STM32F103C8Tx", "U1", 1}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        ExtractorSettings settings;
        settings.include_dnp = c.include_dnp;
        Extractor extractor(rev_b(), "/boards/board_rev_b.kicad_sch", DEFAULT_FIELD, false, settings);
        extractor.get_part_list();
        std::vector<std::tuple<std::string, std::string, int>> part_list;
        for (const auto& item : extractor.bom_document->items())
            part_list.emplace_back(*item.sourceId, property_value(item, "Reference Designator"),
                                   static_cast<int>(item.quantity));
        EXPECT_EQ(part_list, c.part_list);
        // Checked in both cases: the designators are reported when parts are dropped, and the list
        // is empty when they are kept.
        EXPECT_EQ(extractor.left_out_dnp, c.left_out);
        // Only the do-not-populate lines are marked, each once.
        for (const auto& item : extractor.bom_document->items()) {
            const bool dnp = item.sourceId->ends_with("_DNP");
            EXPECT_EQ(property_value(item, "DNP"), dnp ? "DNP" : "<absent>") << *item.sourceId;
            // find_property() returns a single property and would hide a repeat, so the entries
            // are counted.
            EXPECT_EQ(std::count_if(item.properties->begin(), item.properties->end(),
                                    [](const BomProperty& property) { return property.name == "DNP"; }),
                      dnp ? 1 : 0);
        }
        // The capacitors keep one line and their sourceId; the line names both footprints once each.
        const BomItem& capacitors = extractor.bom_document->items().front();
        // The order is that of the first capacitor on each footprint. Four capacitors give two
        // names, not four.
        EXPECT_EQ(property_value(capacitors, "Schematic Footprint"),
                  "Capacitor_SMD:C_0805_2012Metric, Capacitor_SMD:C_0603_1608Metric");
        // Index 1 is R2's line in the first case and R1's in the second. Both resistors have the
        // same footprint, so one expectation serves for both.
        EXPECT_EQ(property_value(extractor.bom_document->items()[1], "Schematic Footprint"),
                  "Resistor_SMD:R_0603_1608Metric");
        // Only a group with more than one footprint is recorded here, so the resistor and
        // controller lines add nothing.
        ASSERT_EQ(extractor.merged_footprints.size(), 1u);
        EXPECT_EQ(extractor.merged_footprints[0].part_number, "Device:C_Small");
        EXPECT_EQ(extractor.merged_footprints[0].value, "10uF");
        EXPECT_EQ(
            extractor.merged_footprints[0].footprints,
            (std::vector<std::string>{"Capacitor_SMD:C_0805_2012Metric", "Capacitor_SMD:C_0603_1608Metric"}));
        // A left-out part gives no catalog item: Device:R's is made by the last resistor kept.
        std::multiset<std::string> catalog;
        // A multiset, so that two catalog items with the same name would be counted as two. The
        // name is optional and is read as empty when there is none.
        for (const auto& item : extractor.item_list) catalog.insert(item.name.value_or(""));
        EXPECT_EQ(catalog.count("Device:R"), 1u);
        for (const auto& item : extractor.item_list) {
            if (item.name == "Device:R") {
                // With all parts kept the last resistor is R3 with 4k7, otherwise it is R2 with
                // 10k. The catalog id has no "_DNP" ending even when a do-not-populate part made
                // it.
                EXPECT_EQ(item.sourceId, c.include_dnp ? "Device:R_4k7" : "Device:R_10k");
            }
        }
    }
}

// Finds symbols that lack the part-number field although a placed part has it filled in. The
// finding is separate from the build, which goes by the library symbol only.
TEST(ItemBuilder, PartNumberSetOnPlacedPartsOnlyIsFound) {
    const auto& netlist = rev_b();
    EXPECT_EQ(
        Extractor::symbols_with_field_only_on_instances(netlist.components, netlist.library_parts, "MPN"),
        std::vector<std::string>{"MCU_ST_STM32F1:STM32F103C8Tx"});
    // The symbol's own field counts, whatever the placed parts carry; the default field has no such case.
    EXPECT_TRUE(Extractor::symbols_with_field_only_on_instances(netlist.components, netlist.library_parts,
                                                                "Reference")
                    .empty());
    EXPECT_TRUE(Extractor::symbols_with_field_only_on_instances(netlist.components, netlist.library_parts,
                                                                DEFAULT_FIELD)
                    .empty());
    // A do-not-populate part that is left out anyway does not count.
    Schematic s{
        {component("U1", "MCU", "MCU", "STM32", {{"dnp", ""}}), component("R1", "10k", "Device", "R")},
        {library_part("MCU", "STM32"), library_part("Device", "R", {{"MPN", "RC-10K"}})},
        {}};
    // Set in the component's fields, not its properties, as that is where a value typed on the
    // placed part is looked for. R1 is not reported, because its symbol has the MPN itself.
    s.components[0].fields.set("MPN", "STM32F103C8T6");
    // The last argument says whether do-not-populate parts are kept. With true U1 counts and its
    // symbol is named, with false there is nothing to report.
    EXPECT_EQ(Extractor::symbols_with_field_only_on_instances(s.components, s.library_parts, "MPN", true),
              std::vector<std::string>{"MCU:STM32"});
    EXPECT_TRUE(
        Extractor::symbols_with_field_only_on_instances(s.components, s.library_parts, "MPN", false).empty());
    // The part is still skipped: the library symbol decides.
    Extractor extractor(netlist, "/boards/board_rev_b.kicad_sch", "MPN", false);
    extractor.get_part_list();
    // U1 has an MPN on the placed part, yet its symbol is listed as having none.
    EXPECT_EQ(extractor.invalid_items, std::vector<std::string>{"MCU_ST_STM32F1:STM32F103C8Tx"});
}

}  // namespace
}  // namespace caldrix
