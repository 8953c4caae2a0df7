// The import document model: wire text, merging rules and thumbnail names.
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/constants.h"
#include "common/logger.h"

namespace caldrix {
namespace {

// Builds import documents in memory, merges items in them and compares the resulting JSON, with no
// service involved. Items enter a BomDocument through add_item, which folds equal source ids
// together; add_bom or add_part_catalog puts the document into a BomStructure, and toJson turns
// that into wire text that from_json can read back. The helper gives its items the same name,
// value and footprint, so only source id, designator and quantity can explain a merge result. The
// tests are independent of each other; the one that listens to the client logger adds a sink to a
// shared logger and takes it off again.
BomItem part_list_item(const std::string& source_id, const std::string& reference,
                       std::int64_t quantity = 1) {
    BomItem item(source_id, "PN", 0);
    item.add_property("Schematic Value", "10k");
    item.add_property("Reference Designator", reference);
    item.add_property("Schematic Footprint", "R_0603");
    item.quantity = quantity;
    return item;
}

TEST(BomType, EnumeratesValuesAndDisplayNames) {
    EXPECT_EQ(BomType::values(),
              (std::vector<std::string>{"PartCatalog", "PartList", "SingleLevelBOM", "MultiLevelBOM"}));
    // The last three cases show that lookup is by exact spelling and never fails: an unknown
    // value, a known one in lower case and an empty one all come back unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"PartCatalog", "Catalog"},
        {"PartList", "Part list"},
        {"SingleLevelBOM", "Single level BOM"},
        {"MultiLevelBOM", "Multi Level BOM"},
        {"Something", "Something"},
        {"partlist", "partlist"},
        {"", ""},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(BomType::display_name(value), expected) << value;
}

TEST(BomDocument, NewPartListWireTextHasEveryMemberInOrder) {
    BomDocument document("board.kicad_sch", "board");
    document.set_generation_params(BomType::PART_LIST);
    BomItem item("Device:R_10k", "Device:R", 0);
    // The constructor gives an item a random picture name, which no fixed text could match. Once
    // reset, the thumbnail key is missing from the item altogether, unlike configurationName,
    // which is written as null.
    item.thumbnail.reset();
    item.add_property("Schematic Value", "10k");
    document.add_item(item);
    BomStructure payload;
    payload.add_bom(document);

    const std::string version = constants::VERSION();
    // Compared as text and not as parsed JSON, so member order and the spaces after commas and
    // colons count too. Unset members differ in form: created is an empty string, templateId is
    // null, and inventorydocument is null because no catalog was added.
    EXPECT_EQ(payload.toJson(),
              "{\"bomdocument\": [{\"extractorVersion\": \"" + version +
                  "\", \"sourceProduct\": \"KiCad\", \"sourceProductVersion\": \"1.0\", "
                  "\"sourceId\": \"board.kicad_sch\", \"name\": \"board\", \"configurationName\": null, "
                  "\"templateId\": null, \"created\": \"\", \"createdBy\": \"\", \"items\": [{\"sourceId\": "
                  "\"Device:R_10k\", \"name\": \"Device:R\", \"configurationName\": null, \"itemLevel\": 0, "
                  "\"type\": \"Part\", \"quantity\": 1, \"properties\": [{\"sourcePropertyId\": \"Schematic "
                  "Value\", \"name\": \"Schematic Value\", \"value\": \"10k\", \"type\": \"string\"}], "
                  "\"itemsList\": null}], \"generationParams\": {\"bomType\": \"PartList\"}}], "
                  "\"inventorydocument\": null}");
}

TEST(BomDocument, CatalogPayloadKeepsPartListNullAndWritesMergeIdOnlyWhenBound) {
    BomDocument unbound("KiCad Items", "KiCad Items");
    BomStructure payload;
    payload.add_part_catalog(unbound);
    const Json json = parse_json_text(payload.toJson());
    EXPECT_TRUE(json.at("bomdocument").is_null());
    ASSERT_EQ(json.at("inventorydocument").size(), 1u);
    const Json& catalog = json["inventorydocument"][0];
    // Both keys are left out when unset, not written as null as templateId is. A catalog without
    // mergeDocumentId is thus told apart by the missing key.
    EXPECT_FALSE(catalog.contains("mergeDocumentId"));
    EXPECT_FALSE(catalog.contains("generationParams"));

    BomDocument bound("Resistors", "Resistors");
    bound.mergeDocumentId = "cat-42";
    bound.templateId = "tpl-7";
    const Json bound_json = bound.to_json();
    // Collects the keys in the order they are written. mergeDocumentId must come last, after
    // templateId, which a JSON type that sorts its keys would not give.
    std::vector<std::string> keys;
    for (const auto& [key, value] : bound_json.items()) keys.push_back(key);
    EXPECT_EQ(keys.back(), "mergeDocumentId");
    EXPECT_EQ(bound_json["mergeDocumentId"], "cat-42");
    EXPECT_EQ(bound_json["templateId"], "tpl-7");
}

TEST(BomDocument, MergesBySourceIdJoiningDesignatorsInOrderOfAddition) {
    BomDocument document("s", "s");
    document.add_item(part_list_item("PN_10k", "R1"));
    document.add_item(part_list_item("PN_22k", "R5"));
    document.add_item(part_list_item("PN_10k", "R2"));
    // Quantities add up while designators join: 1 + 1 + 3 = 5 for R1, R2 and R7. The PN_22k item
    // added in between shows that a merge looks at all earlier items, not just the last, and that
    // the merged item keeps its first position.
    document.add_item(part_list_item("PN_10k", "R7", 3));
    ASSERT_EQ(document.items().size(), 2u);
    const BomItem& merged = document.items()[0];
    EXPECT_EQ(merged.find_property("Reference Designator")->value, "R1, R2, R7");
    EXPECT_EQ(merged.quantity, 5);
    // The later items' other properties are dropped, not appended.
    EXPECT_EQ(merged.properties->size(), 3u);
    EXPECT_EQ(document.items()[1].find_property("Reference Designator")->value, "R5");
}

// The helper names both items PN, so merging by name would leave one item here. Children of an
// item follow the other rule and do merge by name.
TEST(BomDocument, EqualNamesWithDifferentSourceIdsStaySeparate) {
    BomDocument document("s", "s");
    document.add_item(part_list_item("PN_10k", "R1"));
    document.add_item(part_list_item("PN_22k", "R2"));
    ASSERT_EQ(document.items().size(), 2u);
    EXPECT_EQ(document.items()[0].name, document.items()[1].name);
}

TEST(BomDocument, NullSourceIdsMergeWithEachOtherOnly) {
    BomDocument document("s", "s");
    document.add_item(part_list_item("x", "R1"));
    // Two missing source ids count as equal even though the names A and B differ, but a missing id
    // does not match the id x. The merged item therefore lands at index 1 with quantity 1 + 1 = 2.
    BomItem a(std::nullopt, "A", 0), b(std::nullopt, "B", 0);
    a.add_property("Reference Designator", "U1");
    b.add_property("Reference Designator", "U2");
    document.add_item(a);
    document.add_item(b);
    ASSERT_EQ(document.items().size(), 2u);
    EXPECT_EQ(document.items()[1].find_property("Reference Designator")->value, "U1, U2");
    EXPECT_EQ(document.items()[1].quantity, 2);
}

TEST(BomDocument, MergeAfterInPlaceEditUsesCurrentSourceIds) {
    BomDocument document("s", "s");
    document.add_item(part_list_item("old", "R1"));
    // Changes the key behind add_item's back. A lookup table filled on adding and not refreshed
    // would still send R2 to the first item; instead "old" starts a second item and "new" joins
    // the first.
    document.mutable_items()[0].sourceId = "new";
    document.add_item(part_list_item("old", "R2"));
    document.add_item(part_list_item("new", "R3"));
    ASSERT_EQ(document.items().size(), 2u);
    EXPECT_EQ(document.items()[0].find_property("Reference Designator")->value, "R1, R3");
    EXPECT_EQ(document.items()[1].find_property("Reference Designator")->value, "R2");
}

TEST(BomDocument, MergeWhenOneSideHasNoDesignatorKeepsEveryDesignator) {
    BomDocument document("s", "s");
    BomItem bare("id", "PN", 0);
    document.add_item(bare);
    document.add_item(part_list_item("id", "R4"));
    // The third item again has no designator. The value must stay exactly R4, with no stray
    // separator from either bare item, while each addition still counts: 1 + 1 + 1 = 3.
    document.add_item(BomItem("id", "PN", 0));
    ASSERT_EQ(document.items().size(), 1u);
    EXPECT_EQ(document.items()[0].find_property("Reference Designator")->value, "R4");
    EXPECT_EQ(document.items()[0].quantity, 3);
}

TEST(BomDocument, NullItemIsIgnoredWithAWarningOnTheClientLogger) {
    auto log = LoggerFactory::get_logger("caldrixAPI");
    auto capture = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Prints the bare message and a line end, so that time, level and logger name do not get into
    // the comparison below.
    capture->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "\n"));
    log->sinks().push_back(capture);
    BomDocument document("s", "s");
    document.add_item(std::nullopt);
    EXPECT_TRUE(document.items().empty());
    BomItem parent("p", "P", 0);
    parent.add_item(std::nullopt);
    EXPECT_FALSE(parent.itemsList.has_value());
    EXPECT_EQ(parent.type, "Part");
    // The logger is shared by the whole process, so the sink must go before the test ends.
    // pop_back removes the right one only while the capture is the last sink added.
    log->sinks().pop_back();
    EXPECT_EQ(capture->last_formatted(),
              (std::vector<std::string>{"BomDocument:Empty item cannot be include in the BOM\n",
                                        "BoMItem:Empty item cannot be include in teh BOM\n"}));
}

TEST(BomItem, ChildrenMergeByNameAndMakeTheParentAnAssembly) {
    BomItem parent("p", "P", 0);
    EXPECT_TRUE(parent.to_json()["itemsList"].is_null());
    BomItem r("a", "R", 0), c("b", "C", 0), r_again("c", "R", 0);
    r_again.quantity = 4;
    parent.add_item(r);
    parent.add_item(c);
    parent.add_item(r_again);
    EXPECT_EQ(parent.type, "Assembly");
    ASSERT_EQ(parent.itemsList->size(), 2u);
    // The first and third child are both named R, so their quantities add up to 1 + 4 = 5. The
    // source ids a and c differ and play no part; the first child's id is kept.
    EXPECT_EQ((*parent.itemsList)[0].quantity, 5);
    EXPECT_EQ((*parent.itemsList)[0].sourceId, "a");
}

TEST(BomItem, ThumbnailNamesAreFreshRandomUuidsAndClonesKeepThem) {
    // A random UUID without hyphens: 12 + 1 + 3 + 1 + 15 = 32 hex digits, with version digit 4 at
    // place 13 and one of 8, 9, a or b at place 17.
    const std::regex uuid4_png("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.png$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        BomItem item("id", "name", 0);
        ASSERT_TRUE(item.thumbnail);
        EXPECT_TRUE(std::regex_match(*item.thumbnail, uuid4_png)) << *item.thumbnail;
        seen.insert(*item.thumbnail);
        if (i == 0) {
            BomItem copy = item.clone();
            EXPECT_EQ(copy.thumbnail, item.thumbnail);
            copy.add_property("x", "y");  // a clone is independent
            EXPECT_FALSE(item.properties.has_value());
        }
    }
    // A set drops repeats, so one name given twice among the 200 items would make it smaller.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(BomItem, PropertiesWithUnitsAndLinks) {
    BomItem item("id", "name", 0);
    EXPECT_TRUE(item.to_json()["properties"].is_null());
    struct Case {
        std::string kind, name, value, extra;
        Json expected;
    };
    // A unit adds displayName only when it is not empty: Length with mm gives "Length (mm)". A
    // link gets valueLabel only when both the address and the label are there.
    const std::vector<Case> cases = {
        {"units", "Length", "5", "mm",
         Json::parse(R"j({"sourcePropertyId":"Length","name":"Length","value":"5","type":"string",
                         "displayName":"Length (mm)"})j")},
        {"units", "Width", "3", "",
         Json::parse(R"j({"sourcePropertyId":"Width","name":"Width","value":"3","type":"string"})j")},
        {"link", "Datasheet", "https://x.test/d.pdf", "Data",
         Json::parse(R"j({"sourcePropertyId":"Datasheet","name":"Datasheet","value":"https://x.test/d.pdf",
                         "type":"link","valueLabel":"Data"})j")},
        {"link", "Datasheet", "", "Data",
         Json::parse(R"j({"sourcePropertyId":"Datasheet","name":"Datasheet","value":"","type":"link"})j")},
        {"link", "Site", "https://x.test", "",
         Json::parse(
             R"j({"sourcePropertyId":"Site","name":"Site","value":"https://x.test","type":"link"})j")},
    };
    for (const auto& c : cases) {
        // The returned reference is compared before the next property is added, so it is not held
        // while the list grows.
        const BomProperty& made = c.kind == "units" ? item.add_property(c.name, c.value, "string", c.extra)
                                                    : item.add_link_property(c.name, c.value, c.extra);
        EXPECT_EQ(made.to_json(), c.expected) << c.name << " " << c.extra;
    }
    EXPECT_EQ(item.properties->size(), cases.size());
}

TEST(BomStructure, NonAsciiTextIsEscapedAndPayloadRoundTrips) {
    BomDocument document("Ω-board.kicad_sch", "Ω-board");
    document.set_generation_params(BomType::PART_LIST);
    BomItem item("Device:R_4k7 Ω", "Device:R", 0);
    item.add_property("Schematic Value", "4k7 Ω \"quoted\"");
    // add_property returns the stored property, so the reset changes the item itself and puts a
    // null sourcePropertyId through the round trip.
    item.add_property("Sheet Name", "").sourcePropertyId.reset();
    item.add_link_property("Datasheet", "https://x.test", "ds");
    item.add_property("Length", "2", "string", "mm");
    BomItem child("c", "C", 0);
    child.thumbnail.reset();
    item.add_item(child);
    document.add_item(item);
    BomStructure payload;
    payload.add_bom(document);

    const std::string text = payload.toJson();
    // The omega is U+03A9, so it must appear as an escape in lower-case hex, and its UTF-8 bytes
    // CE A9 must appear nowhere in the text.
    EXPECT_NE(text.find("\\u03a9-board"), std::string::npos);
    EXPECT_EQ(text.find("\xce\xa9"), std::string::npos);
    const Json parsed = parse_json_text(text);
    EXPECT_EQ(parsed, payload.to_json());
    // Comparing text again, not values, also proves that rebuilding from JSON keeps the member
    // order and leaves unset members as they were.
    EXPECT_EQ(BomStructure::from_json(parsed).toJson(), text);
}

TEST(BomStructure, FromJsonRejectsForeignShapes) {
    BomStructure payload;
    payload.add_bom(BomDocument("s", "n"));
    const Json good = payload.to_json();
    const std::vector<std::pair<std::string, Json>> bad_cases = {
        {"/bomdocument/0/sourceId", Json(5)},     {"/bomdocument/0/configurationName", Json("x")},
        {"/bomdocument/0/items", Json::object()}, {"/bomdocument/0/surprise", Json(1)},
        {"/inventorydocument", Json("x")},
    };
    for (const auto& [pointer, value] : bad_cases) {
        // Starts from a fresh copy each time, so that exactly one thing is wrong per case.
        // Assigning through the pointer also creates the member "surprise", which a good document
        // does not have.
        Json broken = good;
        broken[Json::json_pointer(pointer)] = value;
        EXPECT_THROW(BomStructure::from_json(broken), std::invalid_argument) << pointer;
    }
    Json missing = good;
    // Even a member that is merely an empty string must be present; leaving it out is refused like
    // a wrong type.
    missing["bomdocument"][0].erase("created");
    EXPECT_THROW(BomStructure::from_json(missing), std::invalid_argument);
}

}  // namespace
}  // namespace caldrix
