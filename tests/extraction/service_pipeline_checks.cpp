// The upload pipeline on a small hand-made netlist (tests/data/netlists/amp.xml: Device:R twice with
// 10k and once with 22k, Device:C with 100n and 1u, an LM358, a test point without symbol) against the
// substitute service: catalog targeting, the part-number field, permission refusals, dry run, cancel
// and service failures through fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <utility>

#include "caldrix_sdk/caldrix_helper.h"
#include "extraction/extraction_driver.h"
#include "pipeline_fixture.h"
#include "support/request_hold.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;
using test::Pipeline;

// The static local is built on the first call and then shared as const by the tests below, so the
// XML is parsed once per process and no test can alter what another one reads.
const BomXmlParser& amp() {
    static const BomXmlParser parser(test::source_dir() / "tests/data/netlists/amp.xml");
    return parser;
}
// The run only takes the file name of the schematic path (and draws it in thumbnail mode).
fs::path amp_path(const Pipeline& p) {
    return p.work / "amp.kicad_sch";
}

// The finding about R1 and R2 of amp.xml, 10k on two footprints.
const std::string AMP_FOOTPRINTS =
    "Parts Device:R of value 10k have different footprints; the part list names them all: "
    "Resistor_SMD:R_0603_1608Metric, Resistor_SMD:R_0805_2012Metric";

// Part numbers of amp.xml when the symbol's full name is the part number: the schematic itself
// ("amp", as in the file name) and three symbols. Values don't count, so the 10k and 22k resistors
// share one entry. The size, 4, is also the expected number of catalog lookups.
std::set<std::string> all_parts() {
    return {"amp", "Device:R", "Device:C", "Amplifier_Operational:LM358"};
}

TEST(PipelineCatalogs, ItemsGoToTheCatalogHoldingThemOrToTheDefaultAndAmbiguousOnesNowhere) {
    // Device:R and Device:C are in Passives; Device:C is also in "Caps B".
    const Json state = {
        {"catalogs", {test::acme_catalog("5f1e0000000000000000c0b2", "Caps B", {"Device:C"})}}};
    // Device:R has one home, Device:C has two, and the LM358 and the schematic's own item have
    // none, so this state covers the three ways an item can be assigned.
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {}, state);
    RunSummary summary;
    ASSERT_TRUE(p.run(amp(), amp_path(p), {}, &summary));
    EXPECT_EQ(p.warnings(), std::vector<std::string>{"warning: Part list has been successfully delivered!\n" +
                                                     AMP_FOOTPRINTS});
    // The part no catalog takes is reported with the run's other findings.
    ASSERT_EQ(summary.warnings.size(), 2u);
    EXPECT_EQ(summary.warnings[0], AMP_FOOTPRINTS);
    // rfind(text, 0) == 0 is a prefix test, so the catalog names after the bracket may come in
    // either order.
    EXPECT_EQ(
        summary.warnings[1].rfind("Part Device:C was sent to no catalog: it is in several catalogs (", 0), 0u)
        << summary.warnings[1];

    // One document per target: Passives bound by its id, and the default "KiCad Items", which does not
    // exist yet, sent by name only so that the service creates it.
    const auto imports = p.catalog_imports();
    ASSERT_EQ(imports.size(), 2u);
    // Keyed by name, so the test does not depend on which catalog is sent first.
    std::map<std::string, Json> by_name;
    for (const auto& document : imports) by_name[document["name"]] = document;
    ASSERT_TRUE(by_name.count("Passives") && by_name.count("KiCad Items"));
    EXPECT_EQ(by_name["Passives"]["mergeDocumentId"], test::PASSIVES_ID);
    EXPECT_EQ(test::item_names(by_name["Passives"]), std::set<std::string>{"Device:R"});
    EXPECT_FALSE(by_name["KiCad Items"].contains("mergeDocumentId"));
    EXPECT_EQ(test::item_names(by_name["KiCad Items"]),
              (std::set<std::string>{"amp", "Amplifier_Operational:LM358"}));

    auto& server = p.service.server();
    const auto kicad_items = test::catalog_named(server, "KiCad Items");
    ASSERT_TRUE(kicad_items);
    // Still its one original item: being ambiguous, Device:C was not sent here either.
    EXPECT_EQ(test::item_names(*test::catalog_named(server, "Caps B")), std::set<std::string>{"Device:C"});

    // The part list still lists the ambiguous part and is linked to both catalogs that were used.
    const auto part_list = server.part_list_by_source("amp.kicad_sch");
    ASSERT_TRUE(part_list);
    std::map<std::string, std::pair<int, std::string>> items;  // sourceId -> quantity, designators
    for (const auto& item : (*part_list)["items"]) {
        std::string designators;
        for (const auto& property : item["properties"])
            if (property["name"] == "Reference Designator") designators = property["value"];
        items[item["sourceId"]] = {item["quantity"].get<int>(), designators};
    }
    // A line's sourceId is the part number, an underscore and the value. R1 and R2 share Device:R
    // and 10k and merge into quantity 2, while R3 with 22k gets its own line; the LM358 repeats
    // its name because its value is also LM358.
    EXPECT_EQ(items, (std::map<std::string, std::pair<int, std::string>>{
                         {"Device:R_10k", {2, "R1, R2"}},
                         {"Device:R_22k", {1, "R3"}},
                         {"Device:C_100n", {1, "C1"}},
                         {"Device:C_1u", {1, "C2"}},
                         {"Amplifier_Operational:LM358_LM358", {1, "U1"}}}));
    EXPECT_EQ((*part_list)["inventories"].get<std::set<std::string>>(),
              (std::set<std::string>{test::PASSIVES_ID, (*kicad_items)["id"].get<std::string>()}));
    EXPECT_EQ(summary.source_id, "amp.kicad_sch");
    EXPECT_EQ(summary.part_list["id"], (*part_list)["id"]);
    EXPECT_EQ(std::set<std::string>(summary.catalogs_sent.begin(), summary.catalogs_sent.end()),
              (*part_list)["inventories"].get<std::set<std::string>>());
    EXPECT_EQ(p.progress.messages(),
              (std::vector<std::string>{"Checking part numbers and assembling catalog data...",
                                        "Sending Part list to Caldrix"}));
    EXPECT_EQ(p.progress.value(), 2);
    // One lookup per distinct part number.
    EXPECT_EQ(server.count_requests("GET", "/v1/api/graph/part/inventories"), all_parts().size());
}

TEST(PipelineCatalogs, ExistingDefaultCatalogIsBoundByIdAndTheTemplateIsSet) {
    Pipeline::Settings settings;
    settings.default_catalog = test::catalog_ref(test::CONNECTORS_ID, "Connectors");
    settings.bom_template = test::catalog_ref("5f1e00000000000000000201", "Standard BOM");
    // The editor account is refused on Connectors, as the permission table further down shows, so
    // this run needs the admin.
    Pipeline p(test::ADMIN_USER, test::ADMIN_PASSWORD, settings);
    ASSERT_TRUE(p.run(amp(), amp_path(p)));
    const auto imports = p.catalog_imports();
    ASSERT_EQ(imports.size(), 2u);
    // The other document has to be Passives, which still gets its own parts: the default catalog
    // takes only the items that no catalog holds.
    for (const auto& document : imports) {
        if (document["name"] == "Connectors") {
            EXPECT_EQ(document["mergeDocumentId"], test::CONNECTORS_ID);
            EXPECT_EQ(test::item_names(document),
                      (std::set<std::string>{"amp", "Amplifier_Operational:LM358"}));
        } else {
            EXPECT_EQ(document["name"], "Passives");
        }
    }
    const auto part_list = p.service.server().part_list_by_source("amp.kicad_sch");
    ASSERT_TRUE(part_list);
    EXPECT_EQ((*part_list)["templateId"], "5f1e00000000000000000201");
    // With an existing default catalog chosen, no catalog of the fixture's usual default name is
    // created beside it.
    EXPECT_FALSE(test::catalog_named(p.service.server(), "KiCad Items"));
}

TEST(PipelinePartNumber, SymbolsWithABlankFieldAreSkippedAndCountedOnce) {
    const std::string footprints =
        "Parts RC0603FR-0710KL of value 10k have different footprints; the part list names them all: "
        "Resistor_SMD:R_0603_1608Metric, Resistor_SMD:R_0805_2012Metric";
    // The same run under both reporting modes: what is delivered and what skipped_symbols lists
    // must not change, only where the findings appear.
    for (const bool summary_only : {false, true}) {
        SCOPED_TRACE(summary_only ? "findings in the summary only" : "findings shown at the end");
        Pipeline::Settings settings;
        settings.part_number = "MPN";
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings);
        RunOptions options;
        options.findings_in_summary_only = summary_only;
        RunSummary summary;
        ASSERT_TRUE(p.run(amp(), amp_path(p), options, &summary));
        if (summary_only) {
            // No box of its own: the skip is one of the findings, counted with the others.
            EXPECT_EQ(p.warnings(), std::vector<std::string>{});
            // Device:C is placed twice, as C1 and C2, but the finding counts symbols, so its count
            // is 1.
            EXPECT_EQ(summary.findings,
                      (std::vector<Finding>{{FindingKind::merged_footprints, footprints, 1},
                                            {FindingKind::blank_part_number,
                                             "1 skipped because [MPN] was blank: Device:C", 1}}));
            EXPECT_EQ(finding_summary(summary),
                      (std::vector<std::string>{"1 part-list line names more than one footprint",
                                                "1 skipped because [MPN] was blank!"}));
        } else {
            // Here the skip count goes into the headline of the one box, and the footprint finding
            // follows on its own line. The skip is therefore not among summary.warnings below,
            // though skipped_symbols still names the symbol.
            EXPECT_EQ(p.warnings(),
                      std::vector<std::string>{"warning: Part list has been successfully "
                                               "delivered! 1 skipped because [MPN] was blank!\n" +
                                               footprints});
            EXPECT_EQ(summary.warnings, std::vector<std::string>{footprints});
        }
        EXPECT_EQ(summary.skipped_symbols, std::vector<std::string>{"Device:C"});
        const auto part_list = p.service.server().part_list_by_source("amp.kicad_sch");
        ASSERT_TRUE(part_list);
        // Device:C would show up here under some name if a blank part number were let through.
        EXPECT_EQ(test::item_names(*part_list), (std::set<std::string>{"RC0603FR-0710KL", "LM358DR"}));
    }
}

// Cancel while a request is under way at the service: the run stops at its next check and says what
// it had sent by then, from what the service took.
TEST(PipelineCancel, ACancelledRunKnowsWhatItHadSent) {
    struct Case {
        const char* title;
        const char* method;
        const char* path;
        // How many imports the service has taken when the run stops. A held import counts, since
        // it is completed after release().
        std::size_t catalogs_sent;
    };
    for (const auto& c : {Case{"during the catalog lookups", "GET", "/v1/api/graph/part/inventories", 0},
                          Case{"while the first catalog is sent", "POST", "/v1/api/import/inventory", 1}}) {
        SCOPED_TRACE(c.title);
        // Two catalogs to send: Device:C is in Passives, the rest go to the default catalog.
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
        // Blocks the matching request at the service, which fixes the moment of the cancel: the
        // run is then known to be inside that request.
        test::RequestHold hold(p.service.server(), c.method, c.path);
        RunSummary summary;
        // std::launch::async forces a separate thread; a deferred run would not start before
        // get(), and wait_arrived() below would have nothing to wait for. The lambda borrows p and
        // summary, and the future's destructor waits for the run, so they outlive it on an early
        // return as well.
        auto run = std::async(std::launch::async, [&] { return p.run(amp(), amp_path(p), {}, &summary); });
        ASSERT_TRUE(hold.wait_arrived());
        // Cancel first, release second. The other way round, the run could pass its next check
        // before the flag is set and send more than the row expects.
        p.progress.cancel();
        hold.release();
        // get() also waits for the run to end, so summary and the journal can be read below
        // without a lock.
        EXPECT_FALSE(run.get());

        const auto imports = p.catalog_imports();
        // In the second row the import was already at the service, so it goes through and counts
        // as sent: 1 catalog, no part list.
        ASSERT_EQ(imports.size(), c.catalogs_sent);
        std::vector<std::string> names;
        for (const auto& document : imports) names.push_back(document["name"]);
        EXPECT_EQ(summary.catalog_names_sent, names);
        EXPECT_EQ(summary.catalogs_sent.size(), c.catalogs_sent);
        EXPECT_TRUE(summary.part_list.is_null());
        EXPECT_FALSE(p.service.server().part_list_by_source("amp.kicad_sch"));
        // One report text per row: the lookup row has no names, and names[0] is in range for the
        // other because its size was asserted as 1 above.
        EXPECT_EQ(cancelled_run_report(summary), names.empty()
                                                     ? "Cancelled. Nothing was sent."
                                                     : "Cancelled. The catalog '" + names[0] +
                                                           "' was updated; the part list was not changed.");
    }
}

TEST(PipelinePartNumber, AFieldBlankEverywhereStopsBeforeAnythingIsSent) {
    Pipeline::Settings settings;
    // No part of amp.xml carries a Tolerance value, so nothing would be left to list. The run
    // answers with false and a warning, not with an exception.
    settings.part_number = "Tolerance";
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings);
    EXPECT_FALSE(p.run(amp(), amp_path(p)));
    EXPECT_EQ(p.warnings(),
              std::vector<std::string>{
                  "warning: We have detected that the [Tolerance] attribute value is missing in all "
                  "schematic components.\nBOM creation cannot proceed. Please ensure that components "
                  "have a value assigned to the configured part number attribute."});
    EXPECT_TRUE(p.writes().empty());
}

TEST(PipelinePermissions, EachRefusalShowsItsOneWarningAndSendsNothing) {
    const std::string catalog_warning =
        "You do not have access to the default catalog Gone Parts or it doesn't exist anymore.\nPlease "
        "verify "
        "the default option in Settings and ensure that it is up to date.";
    // The default right is "w", but the entry for the editor says "r", and the refusal shows that
    // the personal entry wins. The sourceId equals the schematic's file name, which is how the run
    // takes this for its existing part list.
    const Json locked_part_list = {{"partLists",
                                    {{{"id", "5f1e0000000000000000a001"},
                                      {"name", "amp"},
                                      {"sourceId", "amp.kicad_sch"},
                                      {"team", "Acme Electronics"},
                                      {"owner", test::ADMIN_USER},
                                      {"defaultPermission", "w"},
                                      {"permissions", {{test::EDITOR_USER, "r"}}},
                                      {"documentUpdatedVersion", 3},
                                      {"bomType", "PartList"},
                                      {"templateId", nullptr},
                                      {"items", Json::array()},
                                      {"inventories", Json::array()}}}}};
    // Merged over the Globex team of the fixture: its settings are enforced, so this default
    // catalog replaces the "KiCad Items" that the row sets locally. Its id belongs to no catalog,
    // hence the warning that names Gone Parts.
    const Json globex_gone = {
        {"teams",
         {{{"name", "Globex Hardware"},
           {"enableIntegrationSettingsAutoUsage", true},
           {"integrationSettings",
            {{"defaultCatalog", test::catalog_ref("5f1e0000000000000000dead", "Gone Parts")},
             {"bomTemplate", test::catalog_ref("5f1e00000000000000000203", "Globex Production BOM")},
             {"thumbnailMethod", test::NO_THUMBNAILS},
             {"partNumberProperty", "Symbol Full Name (Default)"}}}}}}};
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        Json default_catalog;
        Json state;
        std::string warning;
    };
    // A null state makes the Pipeline constructor skip merge_state, so those rows run against the
    // plain demo fixture.
    const std::vector<Case> cases = {
        {"viewer creating", test::VIEWER_USER, test::VIEWER_PASSWORD, test::catalog_ref("", "KiCad Items"),
         nullptr, CaldrixHelper::USER_PERMISSION_WARNING},
        {"reader creating", test::READER_USER, test::READER_PASSWORD, test::catalog_ref("", "KiCad Items"),
         nullptr, CaldrixHelper::EDIT_PERMISSION_WARNING},
        // The team may change its catalog; a read-only account still may not.
        {"reader with the team's catalog", test::READER_USER, test::READER_PASSWORD,
         test::catalog_ref(test::PASSIVES_ID, "Passives"), nullptr, CaldrixHelper::ITEM_PERMISSION_WARNING},
        {"read-only default catalog", test::EDITOR_USER, test::EDITOR_PASSWORD,
         test::catalog_ref(test::CONNECTORS_ID, "Connectors"), nullptr,
         CaldrixHelper::ITEM_PERMISSION_WARNING},
        {"read-only part list", test::EDITOR_USER, test::EDITOR_PASSWORD,
         test::catalog_ref("", "KiCad Items"), locked_part_list, CaldrixHelper::ITEM_PERMISSION_WARNING},
        {"enforced default catalog gone", "frank@globex.example", "frank-demo-1",
         test::catalog_ref("", "KiCad Items"), globex_gone, catalog_warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline::Settings settings;
        settings.default_catalog = c.default_catalog;
        Pipeline p(c.user, c.password, settings, c.state);
        EXPECT_FALSE(p.run(amp(), amp_path(p)));
        EXPECT_EQ(p.warnings(), std::vector<std::string>{"warning: " + c.warning});
        EXPECT_TRUE(p.writes().empty());
        // Permissions are checked before the first catalog lookup, so a refused run costs the
        // service none of them.
        EXPECT_EQ(p.service.server().count_requests("GET", "/v1/api/graph/part/inventories"), 0u);
    }
}

TEST(PipelineDryRun, BuildsAndLooksUpButSendsNothing) {
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    RunSummary summary;
    RunOptions options;
    options.dry_run = true;
    ASSERT_TRUE(p.run(amp(), amp_path(p), options, &summary));
    EXPECT_TRUE(p.writes().empty());
    // The lookups are made as in a real run, because the items can't be split by catalog without
    // them. They are GETs and so don't show up in writes().
    EXPECT_EQ(p.service.server().count_requests("GET", "/v1/api/graph/part/inventories"), all_parts().size());
    EXPECT_TRUE(summary.part_list.is_null());
    EXPECT_TRUE(summary.catalogs_sent.empty());
    // The import bodies the run would send: the part list first, then one per catalog.
    ASSERT_EQ(summary.documents.size(), 3u);
    EXPECT_TRUE(summary.documents[0]["inventorydocument"].is_null());
    EXPECT_EQ(summary.documents[0]["bomdocument"][0]["sourceId"], "amp.kicad_sch");
    // Five lines from three symbols, since a line is a part number with a value: 10k, 22k, 100n,
    // 1u and the LM358. The schematic's own item is not a line.
    EXPECT_EQ(summary.documents[0]["bomdocument"][0]["items"].size(), 5u);
    std::set<std::string> catalog_parts;
    for (std::size_t i = 1; i < summary.documents.size(); ++i) {
        EXPECT_TRUE(summary.documents[i]["bomdocument"].is_null());
        for (const auto& name : test::item_names(summary.documents[i]["inventorydocument"][0]))
            catalog_parts.insert(name);
    }
    // Taken together, the catalog documents hold each part number once in this set, "amp"
    // included, which the part list does not carry as a line.
    EXPECT_EQ(catalog_parts, all_parts());
}

TEST(PipelineRunFolder, ARunWithoutAGivenFolderWorksInAFreshOneAndRemovesIt) {
#ifdef _WIN32
    GTEST_SKIP() << "it draws the symbols with the real kicad-cli, which has no Windows build here";
#endif
    Pipeline::Settings settings;
    settings.thumbnail_method = "Schematic Library Images";  // amp.xml names KiCad's own symbol libraries
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings);
    // Files a refresh of the settings window may be writing at the same time stay untouched.
    const fs::path output = constants::OUTPUT_FOLDER();
    fs::create_directories(output / "thumbnails");
    test::write_file(output / "bom.xml", "<export/>");
    test::write_file(output / "thumbnails" / "other.png", "png");
    RunOptions options;  // no work folder
    options.drawing_timeout = test::KICAD_CLI_LIMIT;
    // Calls extract_schematic directly: Pipeline::run would fill the empty work folder with its
    // own temporary one, and the case under test would not happen.
    ASSERT_TRUE(extract_schematic(*p.api, &amp(), amp_path(p), p.progress, p.notifier, options));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(output)) left.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order, so the names are sorted before the comparison. A
    // run folder left behind would show up as a third entry.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"bom.xml", "thumbnails"}));
    EXPECT_EQ(test::read_file(output / "thumbnails" / "other.png"), "png");
    EXPECT_TRUE(p.service.server().part_list_by_source("amp.kicad_sch"));
    // Device:R, Device:C and the LM358 were drawn there (the schematic itself does not exist).
    EXPECT_EQ(p.service.server().images().size(), 3u);
}

TEST(PipelineCancel, CancelDuringCatalogAssignmentSendsNothingAfterIt) {
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    auto& server = p.service.server();
    // The catalog lookup is held at the service until the run has been cancelled.
    test::RequestHold lookup(server, "GET", "/v1/api/graph/part/inventories");
    // The run blocks this thread, so the cancel has to come from another one. Waiting for the
    // lookup to arrive puts the cancel inside the catalog assignment and not ahead of it.
    std::thread canceller([&] {
        // EXPECT, not ASSERT: a fatal check would return from the lambda before release(), and the
        // held request would keep the run waiting.
        EXPECT_TRUE(lookup.wait_arrived());
        p.progress.cancel();
        lookup.release();
    });
    // Starts as true so that a run that throws, and so assigns nothing, also fails the
    // EXPECT_FALSE.
    bool result = true;
    EXPECT_NO_THROW(result = p.run(amp(), amp_path(p)));
    // Has to happen before the function ends: destroying a joinable std::thread calls
    // std::terminate, and the lambda uses locals by reference.
    canceller.join();
    EXPECT_FALSE(result);
    EXPECT_TRUE(p.notifier.entries().empty());
    EXPECT_TRUE(p.writes().empty());
    EXPECT_FALSE(server.part_list_by_source("amp.kicad_sch"));
}

TEST(PipelineFailures, EveryCatalogSendFailingIsAFailureWithTheReason) {
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    auto& server = p.service.server();
    // times keeps its default of -1 and the rule is not used up: it meets both imports, as the
    // count of 2 below confirms.
    server.add_fault(
        test::fault("POST", "/v1/api/import/inventory", 500, R"({"message": "Catalog store unavailable"})"));
    try {
        p.run(amp(), amp_path(p));
        // FAIL() records the failure and returns without throwing, so the catch below can't take
        // it for the expected error.
        FAIL() << "a run that delivered no catalog did not fail";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("No catalog could be sent: ", 0), 0u) << message;
        EXPECT_NE(message.find("Catalog store unavailable"), std::string::npos) << message;
    }
    EXPECT_TRUE(p.notifier.entries().empty());
    EXPECT_EQ(server.count_requests("POST", "/v1/api/import/inventory"), 2u);  // each catalog was tried
    // With no catalog delivered, the part list is not even attempted.
    EXPECT_EQ(server.count_requests("POST", "/v1/api/import/bom"), 0u);
    EXPECT_FALSE(server.part_list_by_source("amp.kicad_sch"));
}

TEST(PipelineFailures, OneCatalogFailingLeavesTheOthersAndLinksOnlyThoseDelivered) {
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    auto& server = p.service.server();
    // Good for one use: the first import gets 503 and the next goes through. Which catalog comes
    // first is left open, so the rest of the test works from the name in the import that
    // succeeded.
    server.add_fault(test::fault("POST", "/v1/api/import/inventory", 503, "", 1));
    ASSERT_TRUE(p.run(amp(), amp_path(p)));
    const auto imports = p.catalog_imports();
    // catalog_imports() skips answers other than 200, so the refused import is not in this count.
    ASSERT_EQ(imports.size(), 1u);
    const auto part_list = server.part_list_by_source("amp.kicad_sch");
    ASSERT_TRUE(part_list);
    const auto linked = (*part_list)["inventories"];
    ASSERT_EQ(linked.size(), 1u);
    const auto catalog = test::catalog_named(server, imports[0]["name"]);
    ASSERT_TRUE(catalog);
    EXPECT_EQ(linked[0], (*catalog)["id"]);
}

TEST(PipelineFailures, PartListSendFailingRaisesAndKeepsTheCatalogs) {
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    auto& server = p.service.server();
    // The catalogs go out before the part list, so by the time this fault strikes they are stored,
    // and they stay: nothing is rolled back.
    server.add_fault(
        test::fault("POST", "/v1/api/import/bom", 500, R"({"message": "Part list store unavailable"})"));
    try {
        p.run(amp(), amp_path(p));
        FAIL() << "the run reported success without a part list";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Uploading the part list failed: the service answered 500 Internal Server Error: Part list "
                  "store unavailable");
    }
    EXPECT_FALSE(server.part_list_by_source("amp.kicad_sch"));
    EXPECT_TRUE(test::catalog_named(server, "KiCad Items"));
    for (const auto& entry : p.writes()) EXPECT_NE(entry.method, "PUT") << entry.path;  // no link
    EXPECT_TRUE(p.notifier.entries().empty());
}

// The links go out one after the other: one the service refuses fails the run with its message, and
// the links after it are not asked for.
TEST(PipelineFailures, ARefusedLinkFailsTheRunAndNoLinkFollowsIt) {
    // Device:C goes nowhere, but two catalogs are still used, Passives and the default one, so two
    // links are due.
    const Json state = {
        {"catalogs", {test::acme_catalog("5f1e0000000000000000c0b2", "Caps B", {"Device:C"})}}};
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {}, state);
    auto& server = p.service.server();
    // The rule is used up by the first link. A second link would get through and appear among the
    // PUTs with a status of its own, which is how the test would notice it.
    server.add_fault(test::fault("PUT", "/v1/api/document/*", 500, R"({"message": "Linking is paused"})", 1));
    try {
        p.run(amp(), amp_path(p));
        FAIL() << "the run reported success with a link refused";
    } catch (const std::runtime_error& error) {
        const std::string message = error.what();
        const std::string start =
            "The part list was stored, but it is not linked to every catalog it uses: Linking the part list "
            "to "
            "the catalog ";
        const std::string end = " failed: the service answered 500 Internal Server Error: Linking is paused";
        EXPECT_EQ(message.rfind(start, 0), 0u) << message;
        // The size test comes first because the sizes are unsigned: with a message shorter than
        // end the subtraction would wrap and substr would throw out_of_range. The catalog's name
        // between start and end is left open.
        EXPECT_EQ(message.size() > end.size() ? message.substr(message.size() - end.size()) : "", end)
            << message;
    }
    std::vector<int> link_statuses;
    for (const auto& entry : p.writes())
        if (entry.method == "PUT") link_statuses.push_back(entry.status);
    EXPECT_EQ(link_statuses, (std::vector<int>{500}));
    const auto part_list = server.part_list_by_source("amp.kicad_sch");
    ASSERT_TRUE(part_list);
    // The refused link leaves the part list stored but unlinked, as the message says.
    EXPECT_EQ((*part_list)["inventories"].size(), 0u);
}

TEST(PipelineFailures, AFailedLookupOfExistingDocumentsEndsTheRunWithAnError) {
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    substitute::FaultRule fail;
    fail.method = "GET";
    fail.path = "/v1/api/graph/user/inventories";
    // The connection ends without an HTTP answer. The run then can't know which documents exist,
    // and it throws rather than treating them as absent and creating new ones.
    fail.drop_connection = true;
    p.service.server().add_fault(fail);
    EXPECT_THROW(p.run(amp(), amp_path(p)), std::runtime_error);
    EXPECT_TRUE(p.writes().empty());
}

TEST(PipelineFailures, AFailedCatalogLookupFailsTheRunNamingThePartAndSendsNothing) {
    struct Case {
        const char* title;
        substitute::FaultRule fault;
        std::string cause;  // part of the message after the part number
    };
    // Set field by field because the fault() helper takes a status and has no parameter for
    // dropping a connection.
    substitute::FaultRule dropped;
    dropped.method = "GET";
    dropped.path = "/v1/api/graph/part/inventories";
    dropped.drop_connection = true;
    const std::vector<Case> cases = {
        {"server error",
         test::fault("GET", "/v1/api/graph/part/inventories", 503,
                     R"({"message": "Inventory index rebuilding"})"),
         "the service answered 503 Service Unavailable: Inventory index rebuilding. Nothing was sent"},
        {"dropped connection", dropped, "api.localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
        auto& server = p.service.server();
        server.add_fault(c.fault);
        std::string message;
        try {
            p.run(amp(), amp_path(p));
            // Not fatal, so the code goes on with an empty message and stops at the prefix ASSERT.
            ADD_FAILURE() << "the run went on without knowing where its parts belong";
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
        // The message names a part whose lookup failed, and why.
        std::set<std::string> failed_parts;
        // More than one lookup may have failed, and which part the message names is not fixed, so
        // the requested part numbers are collected and one match is enough.
        for (const auto& entry : server.journal())
            if (entry.path == "/v1/api/graph/part/inventories")
                failed_parts.insert(entry.param("partNumber"));
        const std::string prefix = "Looking up which catalog holds part ";
        // Has to be fatal: substr(prefix.size()) throws out_of_range on a shorter message.
        ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
        const std::string rest = message.substr(prefix.size());
        // Matching up to " failed: " pins the whole part number, so a number that merely begins
        // with another one doesn't pass for it.
        EXPECT_TRUE(std::any_of(failed_parts.begin(), failed_parts.end(), [&](const std::string& part) {
            return rest.rfind(part + " failed: ", 0) == 0;
        })) << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        EXPECT_TRUE(p.writes().empty());
        EXPECT_FALSE(server.part_list_by_source("amp.kicad_sch"));
    }
}

// tests/data/netlists/board_rev_b.xml: four 10uF capacitors on two footprints, R1 and R3 marked
// do-not-populate, U1 with its MPN on the placed part only.
const BomXmlParser& rev_b() {
    static const BomXmlParser parser(test::source_dir() / "tests/data/netlists/board_rev_b.xml");
    return parser;
}
// The footprints stand in the order in which the netlist brings them, so 0805 comes before 0603;
// sorting them in the run would break these expectations.
const std::string REV_B_FOOTPRINTS =
    "Parts Device:C_Small of value 10uF have different footprints; the part list names them all: "
    "Capacitor_SMD:C_0805_2012Metric, Capacitor_SMD:C_0603_1608Metric";
const std::string REV_B_DNP = "2 do-not-populate parts were left out of the part list: R1, R3";

// Takes the joined designators of each line apart, so that the delivered parts can be compared
// however they were grouped into lines.
std::set<std::string> stored_designators(const Json& part_list) {
    std::set<std::string> references;
    for (const auto& item : part_list["items"])
        for (const auto& property : item["properties"])
            if (property["name"] == "Reference Designator") {
                std::string text = property["value"];
                // With "C1, C2" the first pass finds the comma at 2, inserts "C1" and sets start
                // to 4; the second finds none, inserts "C2" and leaves. There npos - start is far
                // past the end, and substr cuts it to what is left. An empty text inserts one
                // empty string.
                for (std::size_t start = 0;;) {
                    const auto comma = text.find(", ", start);
                    references.insert(text.substr(start, comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 2;
                }
            }
    return references;
}

TEST(PipelineFindings, MergedFootprintsAndLeftOutPartsAreReportedOnceAndDoNotStopTheRun) {
    struct Case {
        const char* title;
        bool include_dnp;
        bool findings_in_summary_only;
        std::vector<std::string> summary_warnings;
        std::vector<std::string> shown;
        std::set<std::string> delivered;
    };
    const std::set<std::string> all = {"C1", "C2", "C3", "C4", "R1", "R2", "R3", "U1"};
    // The first two rows deliver the same parts and differ only in where the findings are shown.
    // The third keeps R1 and R3, which removes the do-not-populate finding but not the footprint
    // one.
    const std::vector<Case> cases = {
        {"desktop: one warning at the end",
         false,
         false,
         {REV_B_FOOTPRINTS, REV_B_DNP},
         {"warning: Part list has been successfully delivered!\n" + REV_B_FOOTPRINTS + "\n" + REV_B_DNP},
         {"C1", "C2", "C3", "C4", "R2", "U1"}},
        {"command line: the summary only",
         false,
         true,
         {REV_B_FOOTPRINTS, REV_B_DNP},
         {},
         {"C1", "C2", "C3", "C4", "R2", "U1"}},
        {"do-not-populate parts kept",
         true,
         false,
         {REV_B_FOOTPRINTS},
         {"warning: Part list has been successfully delivered!\n" + REV_B_FOOTPRINTS},
         all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
        RunOptions options;
        options.include_dnp = c.include_dnp;
        options.findings_in_summary_only = c.findings_in_summary_only;
        RunSummary summary;
        ASSERT_TRUE(p.run(rev_b(), p.work / "board_rev_b.kicad_sch", options, &summary));
        EXPECT_EQ(summary.warnings, c.summary_warnings);
        EXPECT_EQ(p.warnings(), c.shown);
        // Counted by kind, not by line: one finding names both left-out parts.
        std::vector<std::string> counted = {"1 part-list line names more than one footprint"};
        if (!c.include_dnp) counted.push_back("2 do-not-populate parts left out");
        // finding_summary gives counts where the warnings name the parts, and it gives them in
        // both reporting modes.
        EXPECT_EQ(finding_summary(summary), counted);
        const std::vector<std::string> left_out = {"R1", "R3"};
        EXPECT_EQ(summary.left_out_dnp, c.include_dnp ? std::vector<std::string>() : left_out);
        const auto part_list = p.service.server().part_list_by_source("board_rev_b.kicad_sch");
        ASSERT_TRUE(part_list);
        EXPECT_EQ(stored_designators(*part_list), c.delivered);
        // Kept do-not-populate parts reach the service on lines of their own, marked.
        std::map<std::string, std::string> marked;  // sourceId -> designators of lines with "DNP"
        for (const auto& item : (*part_list)["items"]) {
            std::string designators;
            bool dnp = false;
            for (const auto& property : item["properties"]) {
                if (property["name"] == "Reference Designator") designators = property["value"];
                if (property["name"] == "DNP" && property["value"] == "DNP") dnp = true;
            }
            if (dnp) marked[item["sourceId"]] = designators;
        }
        // The _DNP suffix gives such a part a sourceId of its own, so it can't merge with a fitted
        // part of the same number and value: R1 with 10k becomes Device:R_10k_DNP.
        const std::map<std::string, std::string> dnp_lines = {{"Device:R_10k_DNP", "R1"},
                                                              {"Device:R_4k7_DNP", "R3"}};
        const std::map<std::string, std::string> none;
        EXPECT_EQ(marked, c.include_dnp ? dnp_lines : none);
        std::string footprints;
        for (const auto& item : (*part_list)["items"])
            if (item["sourceId"] == "Device:C_Small_10uF")
                for (const auto& property : item["properties"])
                    if (property["name"] == "Schematic Footprint") footprints = property["value"];
        // One line holds the four capacitors, and its footprint property joins the two names in
        // the same order as the warning.
        EXPECT_EQ(footprints, "Capacitor_SMD:C_0805_2012Metric, Capacitor_SMD:C_0603_1608Metric");
    }
}

TEST(PipelineChecks, APartNumberOnPlacedPartsButNotOnTheirSymbolsStopsBeforeAnythingIsSent) {
    // Delivering without those parts would shrink the list (an update would replace the one already
    // sent), so the run stops whether or not other symbols carry the field.
    const BomXmlParser& netlist = rev_b();
    // Cuts the netlist down to U1 and its symbol, so that in the second pass no symbol carries
    // [MPN]. That comes close to a field left blank everywhere, yet it must give this refusal and
    // not the warning about a missing attribute value.
    std::vector<NetlistLibraryPart> library_parts;
    for (const auto& part : netlist.library_parts)
        if (part.part == "STM32F103C8Tx") library_parts.push_back(part);
    std::vector<NetlistComponent> mcu;
    for (const auto& component : netlist.components)
        if (component.ref == "U1") mcu.push_back(component);
    // Takes the path and the libraries of the full netlist; the two vectors are moved from and not
    // used again.
    const BomXmlParser only_mcu(netlist.xml_path, std::move(mcu), std::move(library_parts),
                                netlist.libraries);
    const std::string refusal =
        "warning: The part-number field [MPN] is set on placed parts, not on their library symbols "
        "(MCU_ST_STM32F1:STM32F103C8Tx). Those parts would be left out of the part list, so nothing was "
        "sent. Set [MPN] on the symbols in their library and update the schematic from it, or choose "
        "another part-number field.";
    for (const auto* schematic : {&netlist, &only_mcu}) {
        SCOPED_TRACE(schematic == &netlist ? "other symbols carry the field" : "no symbol carries it");
        Pipeline::Settings settings;
        settings.part_number = "MPN";
        Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, settings);
        RunOptions options;
        // Keeps R1 and R3 in the run, so the refusal is checked with the full set of placed parts.
        options.include_dnp = true;
        EXPECT_FALSE(p.run(*schematic, p.work / "board_rev_b.kicad_sch", options));
        EXPECT_EQ(p.warnings(), std::vector<std::string>{refusal});
        EXPECT_TRUE(p.writes().empty());
        EXPECT_FALSE(p.service.server().part_list_by_source("board_rev_b.kicad_sch"));
    }
}

TEST(PipelineChecks, AnUnannotatedSchematicStopsBeforeAnythingIsSent) {
    const BomXmlParser unannotated(test::source_dir() / "tests/data/netlists/unannotated.xml");
    Pipeline p(test::EDITOR_USER, test::EDITOR_PASSWORD, {});
    EXPECT_FALSE(p.run(unannotated, p.work / "unannotated.kicad_sch"));
    // The first five unannotated references, in netlist order.
    EXPECT_EQ(p.warnings(),
              std::vector<std::string>{"warning: The schematic is not fully annotated (R?, C?, D?, "
                                       "L?, Q?). Annotate it in KiCad and try again."});
    EXPECT_TRUE(p.writes().empty());
    // The annotation check comes ahead of the catalog lookups too, not just ahead of the sends.
    EXPECT_EQ(p.service.server().count_requests("GET", "/v1/api/graph/part/inventories"), 0u);
}

}  // namespace
}  // namespace caldrix
