// What an upload would change in the part list on the service: lines compared by sourceId, each kind
// of change found and said, and a stored list that cannot be read refused with the reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caldrix_sdk/bom_document.h"
#include "common/constants.h"
#include "extraction/extraction_driver.h"
#include "extraction/part_list_changes.h"

namespace caldrix {
namespace {

// Builds one line with defaults for whatever a case does not care about. Lines built with the same
// arguments compare as unchanged, so a case needs to spell out only what differs.
PartListLine line(std::string id, std::int64_t quantity, std::vector<std::string> references,
                  std::string value = "10k", std::string footprint = "R_0603",
                  std::map<std::string, std::string> properties = {{"Type", "Part"}}) {
    PartListLine l;
    l.source_id = id;
    // The part number is the id up to its first underscore: "U1_MCU" and "U1_MCU2" both give "U1",
    // which lets a case change the sourceId and keep the part number. An id without an underscore
    // is taken whole, since find then returns npos.
    l.part_number = id.substr(0, id.find('_'));
    l.quantity = quantity;
    l.references = std::move(references);
    l.value = std::move(value);
    l.footprint = std::move(footprint);
    l.properties = std::move(properties);
    return l;
}

// Runs compare_part_lists over a table of uploads and checks the heading, the lines put in each
// group and the wording of each change. Lines pair by sourceId first; a line whose id is new may
// still pair with a stored line left over, through the references they share.
TEST(PartListChanges, EachKindOfChangeIsFoundAndSaid) {
    // The base list for the cases. They reuse its entries by index, so an entry passed on as
    // stored[i] is an unchanged line. Its order matters too: removed lines are expected in this
    // order.
    const std::vector<PartListLine> stored = {
        line("R1k_1k", 2, {"R1", "R2"}, "1k"),
        line("C100n_100n", 3, {"C1", "C2", "C10"}, "100n", "C_0402"),
        line("U1_MCU", 1, {"U1"}, "MCU", "QFP-48"),
        line("D1_LED", 1, {"D1"}, "LED", "LED_0603", {{"Type", "Part"}, {"Colour", "red"}}),
    };
    struct Case {
        const char* title;
        std::vector<PartListLine> sending;
        std::string heading;
        // Part numbers do not tell apart two lines that differ only in sourceId: the case sending
        // "U1_MCU2" with reference U2 expects "U1" both here and in removed.
        std::vector<std::string> added;    // part numbers
        std::vector<std::string> removed;  // part numbers
        std::vector<std::string> changed;  // describe_change of each changed line
    };
    // The two cases of split lines show how pairing is settled. Where "R1k_1k" is still sent, it
    // keeps its stored line and "R1k_1k2" counts as added, although R2 came from there. Where
    // "C100n_100n" is gone, "C100n_47n" shares C2 and C10 with it and "C100n_220n" only C1, so the
    // 47n line is the changed one and the 220n line is added.
    const std::vector<Case> cases = {
        {"nothing changed (the order of lines does not count)",
         {stored[3], stored[2], stored[1], stored[0]},
         "No changes",
         {},
         {},
         {}},
        {"a line added and one removed",
         {stored[0], stored[1], stored[2], line("L1_10u", 1, {"L1"}, "10u", "L_1210")},
         "1 added, 1 removed",
         {"L1"},
         {"D1"},
         {}},
        {"quantity and references: a part added to a line, another moved away",
         {line("R1k_1k", 3, {"R1", "R5", "R12"}, "1k"), stored[1], stored[2], stored[3]},
         "1 changed",
         {},
         {},
         {"quantity 2 -> 3; references +R5 +R12 -R2"}},
        {"value and footprint of a line with the same sourceId",
         {stored[0], stored[1], line("U1_MCU", 1, {"U1"}, "MCU rev B", "QFN-48"), stored[3]},
         "1 changed",
         {},
         {},
         {"Value MCU -> MCU rev B; Footprint QFP-48 -> QFN-48"}},
        {"a property changed, one added, one dropped",
         {stored[0], stored[1], stored[2],
          line("D1_LED", 1, {"D1"}, "LED", "LED_0603",
               {{"Type", "Part"}, {"Colour", "green"}, {"DNP", "DNP"}})},
         "1 changed",
         {},
         {},
         {"Colour red -> green; DNP (none) -> DNP"}},
        {"a value edited on the only part of a line: that line changed, not one removed and one added",
         {stored[0], stored[1], line("U1_MCU2", 1, {"U1"}, "MCU2", "QFP-48"), stored[3]},
         "1 changed",
         {},
         {},
         {"Value MCU -> MCU2"}},
        {"a value edited on one part of a line: the new line is added, the old one loses the part",
         {line("R1k_1k", 1, {"R1"}, "1k"), line("R1k_1k2", 1, {"R2"}, "1k2"), stored[1], stored[2],
          stored[3]},
         "1 added, 1 changed",
         {"R1k"},
         {},
         {"quantity 2 -> 1; references -R2"}},
        {"a new line of the same part number but other references is not taken for a stored one",
         {stored[0], stored[1], line("U1_MCU2", 1, {"U2"}, "MCU2", "QFP-48"), stored[3]},
         "1 added, 1 removed",
         {"U1"},
         {"U1"},
         {}},
        {"a line split by value edits: the new line sharing the most references is the old one",
         {stored[0], line("C100n_220n", 1, {"C1"}, "220n", "C_0402"),
          line("C100n_47n", 2, {"C2", "C10"}, "47n", "C_0402"), stored[2], stored[3]},
         "1 added, 1 changed",
         {"C100n"},
         {},
         {"quantity 3 -> 2; references -C1; Value 100n -> 47n"}},
        {"everything at once: counted per kind",
         {line("R1k_1k", 1, {"R1"}, "1k"), stored[1], line("X1_8M", 1, {"X1"}, "8M", "XTAL"),
          line("Y1_32k", 1, {"Y1"}, "32k", "XTAL")},
         "2 added, 2 removed, 1 changed",
         {"X1", "Y1"},
         {"U1", "D1"},
         {"quantity 2 -> 1; references -R2"}},
        {"a first list against an empty one: every line added",
         {stored[0], stored[1]},
         "2 added",
         {"R1k", "C100n"},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // The empty base is chosen by the start of the title, so rewording that title would
        // compare its two lines with the full stored list and expect "2 added" where two lines are
        // missing.
        const std::vector<PartListLine> base =
            std::string(c.title).starts_with("a first list") ? std::vector<PartListLine>{} : stored;
        const PartListChanges result = compare_part_lists(base, c.sending);
        EXPECT_EQ(result.heading(), c.heading);
        std::vector<std::string> added, removed, changed;
        for (const auto& change : result.added) added.push_back(change.line.part_number);
        for (const auto& change : result.removed) removed.push_back(change.line.part_number);
        for (const auto& change : result.changed) changed.push_back(describe_change(change));
        // These are vector comparisons, so order counts: added lines come in the order sent (X1
        // before Y1), removed ones in the stored order (U1 before D1).
        EXPECT_EQ(added, c.added);
        EXPECT_EQ(removed, c.removed);
        EXPECT_EQ(changed, c.changed);
        // Ties empty() to the heading, so the two cannot disagree about whether there is anything
        // to upload.
        EXPECT_EQ(result.empty(), c.heading == "No changes");
    }
}

TEST(PartListChanges, TheJsonAndTextFormsCarryEveryChange) {
    const std::vector<PartListLine> stored = {line("R1k_1k", 2, {"R1", "R2"}, "1k"),
                                              line("U1_MCU", 1, {"U1"})};
    // One line of each kind: R1k gains R3 and another footprint, C1 is new, and U1 is left out.
    const std::vector<PartListLine> sending = {line("R1k_1k", 3, {"R1", "R2", "R3"}, "1k", "R_0805"),
                                               line("C1_1u", 1, {"C1"}, "1u")};
    const PartListChanges changes = compare_part_lists(stored, sending);
    const Json json = changes_to_json(changes);
    // The size checks are ASSERTs because the lines after them read element 0, which must exist.
    ASSERT_EQ(json["added"].size(), 1u);
    EXPECT_EQ(json["added"][0]["sourceId"], "C1_1u");
    EXPECT_EQ(json["added"][0]["references"], Json::array({"C1"}));
    ASSERT_EQ(json["removed"].size(), 1u);
    EXPECT_EQ(json["removed"][0]["partNumber"], "U1");
    ASSERT_EQ(json["changed"].size(), 1u);
    EXPECT_EQ(json["changed"][0]["quantity"], 3);
    EXPECT_EQ(json["changed"][0]["quantityBefore"], 2);
    EXPECT_EQ(json["changed"][0]["referencesAdded"], Json::array({"R3"}));
    // The whole array is compared, so quantity and references, which have keys of their own, must
    // not turn up among the fields as well.
    EXPECT_EQ(json["changed"][0]["fields"],
              Json::array({{{"field", "Footprint"}, {"before", "R_0603"}, {"after", "R_0805"}}}));

    const std::string text = changes_as_text(changes);
    // Fragments are searched for rather than the full text, which leaves the layout around them
    // free to change.
    EXPECT_NE(text.find("1 added, 1 removed, 1 changed"), std::string::npos) << text;
    EXPECT_NE(text.find("+ C1 (C1_1u): quantity 1, C1"), std::string::npos) << text;
    EXPECT_NE(text.find("- U1 (U1_MCU)"), std::string::npos) << text;
    EXPECT_NE(text.find("~ R1k (R1k_1k): quantity 2 -> 3; references +R3; Footprint R_0603 -> R_0805"),
              std::string::npos)
        << text;
}

// The list about to be sent and the list the service gives back (its wire form) read alike, so an
// unchanged upload compares as "No changes"; thumbnail names, random on every run, never count.
TEST(PartListChanges, APartListReadBackFromItsWireFormHasNoChanges) {
    BomDocument part_list("board.kicad_sch", "board");
    for (const auto& [id, references, quantity] : std::vector<std::tuple<std::string, std::string, int>>{
             {"R1_10k", "R1, R2, R10", 3}, {"C1_1u", "C1", 1}}) {
        // Both ids have a two-character part before the underscore: "R1_10k" splits into "R1" and
        // the value "10k". A longer part would be cut wrongly by these fixed offsets.
        BomItem item(id, id.substr(0, 2), 1);
        item.quantity = quantity;
        item.add_property(BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY, id.substr(3));
        item.add_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY, references);
        item.add_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY, "Some:Footprint");
        item.add_property("Manufacturer", "ACME");
        part_list.add_item(item);
    }
    Json stored = part_list.to_json();
    const std::vector<PartListLine> sending = part_list_lines(part_list);
    ASSERT_EQ(sending.size(), 2u);
    // The single text "R1, R2, R10" must come out as separate references, without the blanks after
    // the commas.
    EXPECT_EQ(sending[0].references, (std::vector<std::string>{"R1", "R2", "R10"}));
    EXPECT_EQ(sending[0].value, "10k");
    EXPECT_EQ(sending[0].properties.at("Manufacturer"), "ACME");

    for (auto& item : stored["items"]) item["thumbnail"] = "another-name.png";
    // Item 0 is the R1_10k line, whose quantity is 3, so the text "3" has to be read as the same
    // number for the lists to match.
    stored["items"][0]["quantity"] = "3";  // a service may give numbers back as text
    EXPECT_TRUE(compare_part_lists(stored_part_list_lines(stored), sending).empty());
}

TEST(PartListChanges, AnAnswerThatHoldsNoPartListIsRefusedWithTheReason) {
    struct Case {
        Json answer;
        std::string reason;
    };
    // The answers go wrong one level deeper each time: no object at all, an object without items,
    // items that are not an array, and an array whose entry is not an object.
    const std::vector<Case> cases = {
        {nullptr, "the service gave back no part list"},
        {Json::array(), "the service gave back no part list"},
        {Json{{"id", "b1"}}, "holds no list of items"},
        {Json{{"items", "none"}}, "holds no list of items"},
        {Json{{"items", Json::array({1})}}, "malformed line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        try {
            stored_part_list_lines(c.answer);
            // Reached only if the call returned. This records a failure without throwing, so the
            // handler below is not entered; an exception not derived from std::runtime_error would
            // leave the loop and fail the test.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
    }
}

// The preview's rows: each part-list line with the catalog its part goes to and whether its item
// names a picture; the CSV copy quotes what needs quoting.
TEST(PreviewRows, EachLineNamesItsCatalogAndThumbnailAndCopiesAsCsv) {
    BomDocument part_list("board.kicad_sch", "board");
    const auto add_line = [&](const std::string& part, const std::string& value, const std::string& refs,
                              int quantity) {
        // The item's id joins part and value, while the catalog items below are keyed by the part
        // alone, so a row finds its catalog through the part number and not through the line's id.
        BomItem item(part + "_" + value, part, 1);
        item.quantity = quantity;
        item.add_property(BomInstanceProperties::SCHEMATIC_VALUE_PROPERTY, value);
        item.add_property(BomInstanceProperties::REFERENCE_DESIGNATOR_PROPERTY, refs);
        item.add_property(BomInstanceProperties::SCHEMATIC_FOOTPRINT_PROPERTY, "R_0603");
        part_list.add_item(item);
    };
    add_line("Device:R", "10k", "R1, R2", 2);
    // The comma and the quotes in this value are there for the CSV check at the end.
    add_line("Device:C", "1u, 10V \"X7R\"", "C1", 1);
    add_line("Device:D", "LED", "D1", 1);
    BomDocument passives("Passives", "Passives");
    passives.add_item(BomItem("Device:R", "Device:R", 1));  // names a thumbnail
    BomItem no_picture("Device:C", "Device:C", 1);
    // The item stays in the catalog but names no picture, so its row must show the catalog
    // together with "no".
    no_picture.thumbnail.reset();
    passives.add_item(no_picture);

    RunPreview preview;
    // The preview holds pointers to the part list and the catalog, so both must outlive it.
    preview.part_list = &part_list;
    preview.catalogs.push_back({"Passives", false, &passives});
    preview.thumbnails = true;
    const std::vector<PreviewRow> rows = preview_rows(preview);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].references, "R1, R2");
    EXPECT_EQ(rows[0].quantity, 2);
    EXPECT_EQ(rows[0].catalog, "Passives");
    EXPECT_EQ(rows[0].thumbnail, "yes");
    EXPECT_EQ(rows[1].thumbnail, "no") << "its symbol could not be drawn";
    EXPECT_EQ(rows[2].catalog, "") << "no catalog takes it";
    EXPECT_EQ(rows[2].thumbnail, "no");
    preview.thumbnails = false;
    // Blank differs from "no": with thumbnails off, even the row that names a picture gets no
    // mark.
    EXPECT_EQ(preview_rows(preview)[0].thumbnail, "") << "thumbnails off: no mark";

    // The rows were made while thumbnails were on, hence yes and no in the last column. Fields
    // holding a comma or a quote are quoted, with inner quotes doubled; the missing catalog leaves
    // an empty field between two commas, and the last row ends in CRLF too.
    EXPECT_EQ(preview_csv(rows),
              "Quantity,References,Value,Footprint,Part number,Catalog,Thumbnail\r\n"
              "2,\"R1, R2\",10k,R_0603,Device:R,Passives,yes\r\n"
              "1,C1,\"1u, 10V \"\"X7R\"\"\",R_0603,Device:C,Passives,no\r\n"
              "1,D1,LED,R_0603,Device:D,,no\r\n");
}

}  // namespace
}  // namespace caldrix
