// The service operations against the substitute: paths, query pairs, bodies, results, team settings
// and the thumbnail batches.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace caldrix::test {
namespace {

using EndpointsTest = ServiceTest;

// Calls the client's service operations after a sign-in and then reads the substitute's journal to
// see what was really sent: path, order of query pairs, body and number of requests. Small
// builders make the documents to import, and ids returned by one call feed the next, as when a
// part list is linked to a catalog. Team settings tests compare three places that can differ: the
// service, the client's team_settings() and the local configuration. The thumbnail tests write
// files of chosen sizes and check how they are grouped into uploads.
Json catalog_document(const std::string& name, const std::string& part_number) {
    return {
        {"name", name}, {"sourceId", ""}, {"items", Json::array({{{"name", part_number}, {"quantity", 1}}})}};
}

// The source is what identifies a part list to the service: importing again with the same source
// updates the earlier document, even under a new name.
Json part_list_document(const std::string& name, const std::string& source) {
    return {{"name", name},
            {"sourceId", source},
            {"items", Json::array({{{"name", "Device:R"}, {"quantity", 2}}})},
            {"generationParams", {{"bomType", "PartList"}}}};
}

// Keeps order and duplicates, so comparing the result checks the order of query pairs without
// tying the test to their values.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    for (const auto& pair : pairs) out.push_back(pair.first);
    return out;
}

TEST_F(EndpointsTest, ImportsLinkAndReadsUseTheirPathsPairsAndBodies) {
    sign_in(ALICE, ALICE_PASSWORD);
    // Read after the sign-in, because the token is part of the exact query strings compared below.
    const std::string token = stored(ConfigKeys::ACCESS_TOKEN);

    const Json catalog = api->send_catalog(catalog_document("KiCad Items", "Device:R_Special"));
    ASSERT_TRUE(catalog.contains("id"));
    const std::string catalog_id = catalog["id"];
    auto imports = requests("POST", "/v1/api/import/inventory");
    ASSERT_EQ(imports.size(), 1u);
    // Compared as text, not as parsed JSON, so member order and the explicit null for the unused
    // document kind are part of the check.
    EXPECT_EQ(imports[0].body,
              to_json_text(Json{{"bomdocument", nullptr},
                                {"inventorydocument",
                                 Json::array({catalog_document("KiCad Items", "Device:R_Special")})}}));
    EXPECT_EQ(imports[0].query, "token=" + token);
    EXPECT_EQ(imports[0].header("Content-Type"), "application/json");

    // The first call wraps the document in Serializable and the second passes plain Json; both
    // forms must end at the same import.
    const Json first = api->send_bom_document(Serializable(part_list_document("Demo", "demo.kicad_sch")));
    const Json second = api->send_bom_document(part_list_document("Demo v2", "demo.kicad_sch"));
    EXPECT_EQ(first["id"], second["id"]) << "the same source updates its part list";
    const std::string bom_id = second["id"];
    EXPECT_EQ(Json::parse(requests("POST", "/v1/api/import/bom")[0].body)["inventorydocument"], nullptr);

    api->link_bom_to_catalog(bom_id, catalog_id);
    // The part list id comes before the catalog id in the path; swapping the arguments would
    // address another link.
    EXPECT_EQ(requests("PUT", "/v1/api/document/" + bom_id + "/inventory/" + catalog_id).size(), 1u);

    // Documents of a source: "sourceId" then "token", directly after the "?" of the path.
    const Json documents = api->get_bom_documents("demo.kicad_sch");
    ASSERT_TRUE(documents.is_array());
    ASSERT_EQ(documents.size(), 1u);
    EXPECT_EQ(documents[0]["id"], bom_id);
    EXPECT_EQ(documents[0]["name"], "Demo v2");
    // Only the request matters here. It becomes the second entry for this path, after the read
    // with a source.
    api->get_bom_documents("");
    const auto reads = requests("GET", "/v1/api/document/product/KiCad");
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].target, "/v1/api/document/product/KiCad?sourceId=demo.kicad_sch&token=" + token);
    EXPECT_EQ(names_of(reads[1].params), std::vector<std::string>{"token"})
        << "an empty source sends only the token";

    // Catalog reads.
    bool listed = false;
    // value() supplies "" for a record without an id, so such a record is passed over instead of
    // ending the search with an exception.
    for (const auto& c : api->get_catalog_list()) listed = listed || c.value("id", "") == catalog_id;
    EXPECT_TRUE(listed);
    api->get_catalog_list(true);
    // Two list calls were made but only one reached this path, so the flag really selects a
    // different endpoint.
    EXPECT_EQ(requests("GET", "/v1/api/graph/user/inventories/mine").size(), 1u);
    const Json by_part = api->get_catalog_list_by_part_number("Device:R_Special");
    ASSERT_TRUE(by_part.is_array());
    ASSERT_EQ(by_part.size(), 1u);
    EXPECT_EQ(by_part[0]["id"], catalog_id);
    // The token comes first here but last in the reads by source, so pair order belongs to each
    // endpoint and cannot be shared blindly.
    EXPECT_EQ(names_of(requests("GET", "/v1/api/graph/part/inventories")[0].params),
              (std::vector<std::string>{"token", "partNumber"}));
    EXPECT_FALSE(api->get_catalog_document_by_id(catalog_id).is_null());
    // An unknown id surfaces as an API error, not as a null document.
    EXPECT_THROW(api->get_catalog_document_by_id("000000000000000000000000"), CaldrixAPIError);
    EXPECT_TRUE(api->get_template_list().is_array());

    // The reads nothing in the program calls.
    EXPECT_EQ(api->get_bom_document_by_id(bom_id)["id"], bom_id);
    api->get_bom_catalogs("demo.kicad_sch");
    EXPECT_EQ(names_of(requests("GET", "/v1/api/inventory/product/KiCad")[0].params),
              (std::vector<std::string>{"sourceId", "token"}));
    EXPECT_TRUE(api->get_bom_list().is_array());
    EXPECT_EQ(requests("GET", "/v1/api/graph/user/boms/mine")[0].query, "bomtype=bom&token=" + token);
}

TEST_F(EndpointsTest, AnImportAnswerWithoutADocumentIsAnError) {
    sign_in(ALICE, ALICE_PASSWORD);
    // Both answers have status 200, so a successful status is not enough: an empty list and a bare
    // object in place of a list must both be refused.
    for (const char* body : {"[]", R"({"id": "x"})"}) {
        answer_with("/v1/api/import/inventory", 200, body, "", 1);
        EXPECT_THROW(api->send_catalog(catalog_document("C", "P")), std::runtime_error) << body;
    }
    // A malformed import is refused by the service with its list-shaped error.
    try {
        // The document has no "sourceId", and the message must name that field, which shows that
        // details from the service's error list reach the caller.
        api->send_bom_document(Json{{"name", "no source"}, {"items", Json::array()}});
        FAIL() << "no error";
    } catch (const CaldrixAPIError& e) {
        EXPECT_EQ(e.status_code, 400);
        EXPECT_NE(e.message.find("sourceId"), std::string::npos) << e.message;
    }
}

TEST_F(EndpointsTest, TeamNameIsPercentEncodedInThePath) {
    sign_in(BOB, BOB_PASSWORD);
    EXPECT_EQ(api->is_team_settings_enabled(), false);
    // The journal's path is decoded, which is why the lookup uses a plain space, while target is
    // the text as sent. The first 50 characters end exactly at the "?", leaving the token out of
    // the comparison.
    EXPECT_EQ(requests("GET", "/v1/api/identity/team/Acme Electronics/teamdata")[0].target.substr(0, 50),
              "/v1/api/identity/team/Acme%20Electronics/teamdata?");

    UserState state = api->user_state();
    // Covers an ampersand, spaces and a slash: "R&D / Lab" must be sent as "R%26D%20%2F%20Lab". An
    // unencoded slash would split the name into two path segments.
    state.team_name = "R&D / Lab";
    api->set_user_state(state);
    EXPECT_THROW(api->is_team_settings_enabled(), CaldrixAPIError) << "not the user's team";
    const auto entries = requests("GET", "/v1/api/identity/team/R&D / Lab/teamdata");
    // The refused request is journaled too, so its path can be checked after the exception.
    ASSERT_EQ(entries.size(), 1u) << "the slash stays inside one path segment";
    EXPECT_EQ(entries[0].target.substr(0, entries[0].target.find('?')),
              "/v1/api/identity/team/R%26D%20%2F%20Lab/teamdata");

    // Without a team name there is no path to build, so the call has to throw.
    state.team_name.reset();
    api->set_user_state(state);
    EXPECT_THROW(api->is_team_settings_enabled(), std::runtime_error);
}

TEST_F(EndpointsTest, SaveTeamSettingsPostsFirstThenPuts) {
    sign_in(ALICE, ALICE_PASSWORD);
    // Run before the first save to establish the starting point: no team settings are held by the
    // client.
    EXPECT_FALSE(api->check_team_settings()) << "Acme does not enforce";
    EXPECT_EQ(api->team_settings(), std::nullopt);

    config->set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    config->set(ConfigKeys::BOM_TEMPLATE, Json{{"id", nullptr}, {"name", " "}});
    api->save_team_settings(config->get_cloud_configuration());
    // A save also updates the client's own copy, without another check_team_settings() call.
    ASSERT_TRUE(api->team_settings());
    EXPECT_EQ(api->team_settings()->get("thumbnailMethod"), constants::THUMBNAIL_NONE);

    config->set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_WITH_IMAGES));
    api->save_team_settings(config->get_cloud_configuration());
    EXPECT_EQ(api->team_settings()->get("thumbnailMethod"), constants::THUMBNAIL_WITH_IMAGES);

    // Walks the journal directly because filtering by one method at a time would lose the order
    // between POST and PUT. Reads of the same path are left out.
    std::vector<std::string> methods;
    for (const auto& entry : server->journal())
        if (entry.path == "/v1/api/identity/team/integration/settings" && entry.method != "GET")
            methods.push_back(entry.method);
    EXPECT_EQ(methods, (std::vector<std::string>{"POST", "PUT"}));
    const auto put = requests("PUT", "/v1/api/identity/team/integration/settings");
    EXPECT_EQ(names_of(put[0].params), (std::vector<std::string>{"integrationName", "token"}));
    EXPECT_EQ(put[0].param("integrationName"), "KiCad");
    const Json body = Json::parse(put[0].body);
    // Takes the first two keys of the body in the order they were sent, so "integrationName" must
    // precede "settings".
    EXPECT_EQ(names_of({{body.begin().key(), ""}, {std::next(body.begin()).key(), ""}}),
              (std::vector<std::string>{"integrationName", "settings"}));
    // The configuration has not changed since the second save, so it can still serve as the
    // expected value.
    EXPECT_EQ(body["settings"], config->get_cloud_configuration());
}

TEST_F(EndpointsTest, EnforcedTeamSettingsOverwriteTheLocalOnes) {
    sign_in(ERIN, ERIN_PASSWORD);
    // A differing local value is set first; without it the test could not tell an overwrite from a
    // default.
    config->set(ConfigKeys::DEFAULT_CATALOG, Json{{"id", nullptr}, {"name", "Mine"}});
    EXPECT_TRUE(api->check_team_settings());
    ASSERT_TRUE(api->team_settings());
    EXPECT_EQ(api->team_settings()->get("defaultCatalog")["name"], "Globex Parts");
    // The enforced values must arrive in three places: the client's team settings, the
    // configuration in memory and the settings file on disk.
    EXPECT_EQ(config->get(ConfigKeys::DEFAULT_CATALOG)["name"], "Globex Parts");
    EXPECT_EQ(Json::parse(read_file(settings_file))["bomTemplate"]["name"], "Globex Production BOM")
        << "saved";
}

TEST_F(EndpointsTest, EnforcedButUnreadableSettingsLeaveThemEditable) {
    sign_in(ERIN, ERIN_PASSWORD);
    config->set(ConfigKeys::DEFAULT_CATALOG, Json{{"id", nullptr}, {"name", "Mine"}});
    answer_with("/v1/api/identity/team/integration/settings", 500, R"({"message": "down"})", "GET");
    // The result only says that the team enforces settings, not that they were loaded. Callers
    // have to look at team_settings() as well, which is empty here while the local catalog stays
    // as it was.
    EXPECT_TRUE(api->check_team_settings());
    EXPECT_EQ(api->team_settings(), std::nullopt);
    EXPECT_EQ(config->get(ConfigKeys::DEFAULT_CATALOG)["name"], "Mine");

    // An answer without "settings" is a failure: not enforced, nothing applied.
    server->clear_faults();
    answer_with("/v1/api/identity/team/integration/settings", 200, R"({"integrationName": "KiCad"})", "GET");
    EXPECT_FALSE(api->check_team_settings());
    EXPECT_EQ(api->team_settings(), std::nullopt);
    EXPECT_EQ(config->get(ConfigKeys::DEFAULT_CATALOG)["name"], "Mine");
}

TEST_F(EndpointsTest, SettingsOfATeamThatDoesNotEnforceThemAreNotApplied) {
    sign_in(ALICE, ALICE_PASSWORD);
    // Saving fills team_settings(), as the POST and PUT test shows, so the empty value after the
    // check below means that the check dropped it again.
    api->save_team_settings(Json{{"defaultCatalog", {{"id", nullptr}, {"name", "Team Catalog"}}},
                                 {"bomTemplate", nullptr},
                                 {"thumbnailMethod", constants::THUMBNAIL_NONE},
                                 {"partNumberProperty", "MPN"}});
    // Set after the save and different from the team's "MPN", so applying the team settings by
    // mistake would show.
    config->set(ConfigKeys::PART_NUMBER_SELECTOR, std::string("Local field"));
    EXPECT_FALSE(api->check_team_settings());
    EXPECT_EQ(api->team_settings(), std::nullopt);
    EXPECT_EQ(config->get(ConfigKeys::PART_NUMBER_SELECTOR), "Local field");
    // The team catalog was handed to the save directly and must not leak into the local
    // configuration, either then or during the check.
    EXPECT_EQ(config->get(ConfigKeys::DEFAULT_CATALOG), nullptr);
}

class ThumbnailTest : public EndpointsTest {
  protected:
    // Writes a file that starts with the PNG signature, followed by filler. The signature takes 8
    // bytes, so a smaller size still gives an 8-byte file; larger sizes are exact.
    std::filesystem::path png(const std::string& name, std::size_t size) {
        const auto path = dir / name;
        std::string bytes(size, '\0');
        const std::string header = "\x89PNG\r\n\x1a\n";
        bytes.replace(0, header.size(), header);
        // Starts after the signature and repeats every 251 bytes; the first filler byte, at index
        // 8, is 8 * 131 % 251 = 44.
        for (std::size_t i = header.size(); i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
        write_file(path, bytes);
        return path;
    }
    std::vector<substitute::JournalEntry> uploads(const std::string& id) const {
        return requests("POST", "/v1/api/import/bom/" + id + "/image");
    }
    // Signs in as well as creating the catalog, so a test must call it before it uploads anything.
    std::string catalog_id() {
        sign_in(ALICE, ALICE_PASSWORD);
        return api->send_catalog(catalog_document("Images", "Device:C"))["id"];
    }
};

TEST_F(ThumbnailTest, BatchesCloseOnceTheyPassTheLimit) {
    const std::string id = catalog_id();
    constexpr std::size_t MB = 1024 * 1024;
    // The file that crosses the limit still belongs to its batch: a.png alone (3 MB) leaves it
    // open, b.png brings it to 5 MB and closes it. The missing file between them is skipped
    // without closing anything, and c.png goes out at the end although its batch is not full.
    api->send_thumbnails(
        id, {png("a.png", 3 * MB), dir / "missing.png", png("b.png", 2 * MB), png("c.png", 1 * MB)});
    const auto sent = uploads(id);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].parts.size(), 2u);
    EXPECT_EQ(sent[0].parts[0].filename, "a.png");
    EXPECT_EQ(sent[0].parts[0].size, 3 * MB);
    EXPECT_EQ(sent[0].parts[1].filename, "b.png");
    ASSERT_EQ(sent[1].parts.size(), 1u);
    EXPECT_EQ(sent[1].parts[0].filename, "c.png");
    for (const auto& request : sent) {
        EXPECT_EQ(names_of(request.params), (std::vector<std::string>{"contentType", "token"}));
        EXPECT_EQ(request.param("contentType"), "image/png");
        for (const auto& part : request.parts) {
            EXPECT_EQ(part.field, "file");
            EXPECT_EQ(part.content_type, "image/png");
        }
    }
    // Looks at what the service stored, not just at the request, to show that the bytes of a
    // multi-file upload arrive complete.
    bool uploaded = false;
    for (const auto& image : server->images(id))
        uploaded = uploaded || (image.name == "b.png" && image.bytes.size() == 2 * MB);
    EXPECT_TRUE(uploaded);
    // A skipped file leaves a trace in the log, as the caller gets no error for it.
    EXPECT_NE(read_file(log_file()).find("Preview is not exist. path: " + (dir / "missing.png").string()),
              std::string::npos);
}

TEST_F(ThumbnailTest, OneLargeFileOrOnlyMissingFiles) {
    const std::string id = catalog_id();
    api->send_thumbnails(id, {dir / "x.png", dir / "y.png"});
    // When no listed file exists, no request is sent, not even an empty one.
    EXPECT_TRUE(uploads(id).empty());
    api->send_thumbnails(id, {png("big.png", CaldrixAPI::THUMBNAIL_BATCH_LIMIT + 1)});
    // A single file over the limit is sent whole in one request, and closing its batch leaves no
    // empty one behind.
    ASSERT_EQ(uploads(id).size(), 1u);
    // Exactly at the limit does not close the batch.
    server->clear_journal();
    // The first two files add up to exactly the limit, (limit - 10) + 10, so the batch must stay
    // open and take f.png too. Closing on equality would give two requests.
    api->send_thumbnails(
        id, {png("d.png", CaldrixAPI::THUMBNAIL_BATCH_LIMIT - 10), png("e.png", 10), png("f.png", 1)});
    const auto sent = uploads(id);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].parts.size(), 3u);
}

TEST_F(ThumbnailTest, AFailedBatchStopsTheUpload) {
    const std::string id = catalog_id();
    answer_with("/v1/api/import/bom/" + id + "/image", 500, R"({"message": "disk full"})");
    constexpr std::size_t MB = 1024 * 1024;
    // The first file passes the limit by itself, so b.png would need a second request. The single
    // upload counted below shows that the error stopped the loop before it.
    EXPECT_THROW(api->send_thumbnails(id, {png("a.png", 5 * MB), png("b.png", 1 * MB)}), CaldrixAPIError);
    EXPECT_EQ(uploads(id).size(), 1u);
}

}  // namespace
}  // namespace caldrix::test
