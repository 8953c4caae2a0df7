// The part list that "Locate" opens, as read from the service's documents of a schematic.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "caldrix_sdk/caldrix_helper.h"

namespace caldrix::test {
namespace {

// "Locate" finds the part list whether its ids are texts or numbers, and says so when the service
// gave no part number.
TEST(LocatePartList, IdsAsTextOrNumberAndAMissingPartNumberIsNamed) {
    struct Case {
        const char* what;
        const char* documents;
        const char* shown;
    };
    const std::vector<Case> cases = {
        {"text ids",
         R"([{"id": "a1", "bomPartNumber": "AMP-1", "generationParams": {"bomType": "PartList"}}])",
         "Part Number: AMP-1; Id: a1"},
        {"number ids", R"([{"id": 42, "bomPartNumber": 7, "generationParams": {"bomType": "PartList"}}])",
         "Part Number: 7; Id: 42"},
        {"no part number", R"([{"id": "a1", "generationParams": {"bomType": "PartList"}}])",
         "Id: a1 (Caldrix did not say which part number this part list has)"},
        {"first part list only",
         R"([{"id": "c", "generationParams": {"bomType": "PartCatalog"}},
             {"id": "p", "bomPartNumber": "P", "generationParams": {"bomType": "PartList"}},
             {"id": "q", "bomPartNumber": "Q", "generationParams": {"bomType": "PartList"}}])",
         "Part Number: P; Id: p"},
        {"none", R"([{"id": "c", "generationParams": {"bomType": "PartCatalog"}}])", ""},
    };
    for (const auto& c : cases) {
        const auto found = CaldrixHelper::find_part_list(Json::parse(c.documents));
        EXPECT_EQ(CaldrixHelper::existing_part_list_text(found.part_number, found.id), c.shown) << c.what;
    }
}

}  // namespace
}  // namespace caldrix::test
