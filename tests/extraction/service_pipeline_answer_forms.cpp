// The upload pipeline on amp.xml against each answer form the service contract allows besides the
// substitute's usual one: a first run creates the part list and the default catalog, a second run
// updates both, as caldrix-bom runs them (a team check that cannot be made fails the run).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "extraction/extraction_driver.h"
#include "pipeline_fixture.h"

namespace caldrix {
namespace {

using test::Pipeline;

// The hand-made netlist of the other pipeline tests, read once.
const BomXmlParser& amp_netlist() {
    static const BomXmlParser netlist(test::source_dir() / "tests/data/netlists/amp.xml");
    return netlist;
}

// Acme enforces its settings but has saved none.
const Json NOTHING_SAVED = Json::parse(R"({"teams": [{"name": "Acme Electronics",
    "enableIntegrationSettingsAutoUsage": true, "integrationSettings": null}]})");

struct Variant {
    const char* name;
    Json forms;
    Json state = Json::object();
    std::function<void(Pipeline&)> prepare = [](Pipeline&) {};
};

TEST(PipelineAnswerForms, RunsCreateAndThenUpdateWhateverFormTheServiceAnswersIn) {
    const std::vector<Variant> variants = {
        {"usual forms", Json::object()},
        {"catalogs named by itemsId", {{"catalogId", "itemsId"}}},
        {"permission only as permissionString", {{"permission", "permissionString"}}},
        {"userPermission null", {{"permission", "nullUserPermission"}}},
        {"lists in another order", {{"listOrder", "reversed"}}},
        {"renewals that keep the refresh token",
         {{"renewalRotates", false}},
         Json::object(),
         [](Pipeline& p) {
             // Tokens within the renewal margin: every request renews first.
             p.service.server().set_token_lifetime(std::chrono::seconds(30));
             p.api->_refresh_token();
         }},
        {"links of one part list must not overlap",
         {{"overlappingLinks", "refuse"}},
         Json::object(),
         [](Pipeline& p) {
             // Each link takes a while on the service, as a read-modify-write of the part list does.
             substitute::FaultRule slow;
             slow.method = "PUT";
             slow.path = "/v1/api/document/*";
             slow.latency = std::chrono::milliseconds(1000);
             p.service.server().add_fault(slow);
         }},
        {"team settings never saved: 404", {{"noTeamSettings", "404"}}, NOTHING_SAVED},
        {"team settings never saved: null", {{"noTeamSettings", "null"}}, NOTHING_SAVED},
    };
    // One row; an assertion that fails ends only its row.
    const auto check = [](const Variant& variant) {
        Json state = variant.state;
        state["answerForms"] = variant.forms;
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {}, state);
        variant.prepare(p);
        RunOptions options;
        options.team_check_required = true;
        auto& server = p.service.server();

        std::string kicad_items;
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            bool delivered = false;
            try {
                delivered = p.run(amp_netlist(), p.work / "amp.kicad_sch", options);
            } catch (const std::exception& error) {
                ADD_FAILURE() << "the run failed: " << error.what();
            }
            EXPECT_TRUE(delivered) << ::testing::PrintToString(p.warnings());
            const auto created = test::catalog_named(server, "KiCad Items");
            ASSERT_TRUE(created) << "the default catalog was not made";
            if (run == 1) kicad_items = (*created)["id"].get<std::string>();

            // The second run finds both catalogs by their ids and updates them.
            const auto imports = p.catalog_imports();
            ASSERT_EQ(imports.size(), 2u * run);
            std::map<std::string, Json> by_name;
            for (std::size_t i = imports.size() - 2; i < imports.size(); ++i)
                by_name[imports[i]["name"]] = imports[i];
            EXPECT_EQ(by_name["Passives"].value("mergeDocumentId", Json()), test::PASSIVES_ID);
            EXPECT_EQ(by_name["KiCad Items"].value("mergeDocumentId", Json()),
                      run == 1 ? Json() : Json(kicad_items));
        }
        // One part list, updated once and linked to both catalogs.
        ASSERT_EQ(server.part_lists().size(), 1u);
        const Json part_list = server.part_lists().front();
        EXPECT_EQ(part_list["sourceId"], "amp.kicad_sch");
        EXPECT_EQ(part_list["documentUpdatedVersion"], 2);
        EXPECT_EQ(part_list["inventories"].get<std::set<std::string>>(),
                  (std::set<std::string>{test::PASSIVES_ID, kicad_items}));
        EXPECT_EQ(server.catalogs().size(), 4u) << "a catalog was made twice";
        EXPECT_TRUE(p.api->config().get(ConfigKeys::REFRESH_TOKEN).is_string()) << "signed out";
        EXPECT_FALSE(p.api->team_settings().has_value());
    };
    for (const auto& variant : variants) {
        SCOPED_TRACE(variant.name);
        check(variant);
    }
}

}  // namespace
}  // namespace caldrix
