// A whole client session against the substitute over real HTTPS, as the application runs it.
#include <gmock/gmock.h>

#include "common/constants.h"
#include "substitute/crypto.h"
#include "substitute_fixture.h"
#include "support/temp_dir.h"

namespace caldrix::test {
namespace {

using ::testing::HasSubstr;

std::string png(const std::string& seed, std::size_t size = 64) {
    std::string bytes("\x89PNG\r\n\x1a\n", 8);
    while (bytes.size() < size) bytes += seed;
    return bytes.substr(0, size);
}

Json item(const std::string& part_number, const std::string& thumbnail, int quantity = 1,
          const std::string& designators = "") {
    Json properties = Json::array(
        {{{"sourcePropertyId", "Name"}, {"name", "Name"}, {"value", part_number}, {"type", "string"}}});
    if (!designators.empty())
        properties.push_back({{"sourcePropertyId", "Reference Designator"},
                              {"name", "Reference Designator"},
                              {"value", designators},
                              {"type", "string"}});
    return {{"sourceId", part_number},      {"name", part_number},      {"thumbnail", thumbnail},
            {"configurationName", nullptr}, {"itemLevel", 0},           {"type", "Part"},
            {"quantity", quantity},         {"properties", properties}, {"itemsList", nullptr}};
}

Json catalog_import(const std::string& name, const Json& items, const std::string& merge_into = "") {
    Json doc = {{"extractorVersion", "0.1"},
                {"sourceProduct", "KiCad"},
                {"sourceProductVersion", "1.0"},
                {"sourceId", "demo.kicad_sch"},
                {"name", name},
                {"configurationName", nullptr},
                {"templateId", nullptr},
                {"created", ""},
                {"createdBy", ""},
                {"items", items}};
    if (!merge_into.empty()) doc["mergeDocumentId"] = merge_into;
    return {{"bomdocument", nullptr}, {"inventorydocument", Json::array({doc})}};
}

Json part_list_import(const std::string& name, const Json& items) {
    Json doc = {{"extractorVersion", "0.1"},
                {"sourceProduct", "KiCad"},
                {"sourceProductVersion", "1.0"},
                {"sourceId", "demo.kicad_sch"},
                {"name", name},
                {"configurationName", nullptr},
                {"templateId", kStandardTemplate},
                {"created", ""},
                {"createdBy", ""},
                {"items", items},
                {"generationParams", {{"bomType", "PartList"}}}};
    return {{"bomdocument", Json::array({doc})}, {"inventorydocument", nullptr}};
}

std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.value("name", ""));
    return out;
}

using SessionTest = SubstituteTest;

TEST_F(SessionTest, FullSessionOverHttps) {
    // Sign in, then renew: the renewal rotates the refresh token.
    Json tokens = sign_in(kBob);
    ASSERT_TRUE(tokens.contains("refresh_token"));
    auto renewed = client().post_json(api("/v1/oauth/token/renew"),
                                      Json{{"refresh_token", tokens["refresh_token"]}}.dump());
    ASSERT_EQ(renewed.status, 200) << renewed.body;
    const Json fresh = Json::parse(renewed.body);
    EXPECT_NE(fresh["access_token"], tokens["access_token"]);
    EXPECT_EQ(
        client()
            .post_json(api("/v1/oauth/token/renew"), Json{{"refresh_token", tokens["refresh_token"]}}.dump())
            .status,
        401);
    const std::string token = fresh["access_token"].get<std::string>();

    // The access token is a JWT whose payload names the user and the expiry.
    const auto d1 = token.find('.');
    const Json claims =
        Json::parse(substitute::crypto::base64url_decode(token.substr(d1 + 1, token.rfind('.') - d1 - 1)));
    EXPECT_EQ(claims["sub"], kBob);
    EXPECT_GT(claims["exp"].get<long long>(), claims["iat"].get<long long>() + 3000);
    const Json profile = api_get("/v1/api/identity/userprofile?user=" + HttpsClient::escape(kBob), token);
    EXPECT_EQ(profile["userEmail"], kBob);
    EXPECT_EQ(profile["teamName"], "Acme Electronics");
    EXPECT_EQ(profile["perm"], "w");
    EXPECT_EQ(profile["teamAdmin"], false);

    const Json team = api_get("/v1/api/identity/team/Acme%20Electronics/teamdata", token);
    EXPECT_EQ(team["data"]["enableIntegrationSettingsAutoUsage"], false);

    // Catalogs: the team's, with the user's permission; another team's catalog is not there.
    const Json catalogs = api_get("/v1/api/graph/user/inventories", token);
    EXPECT_THAT(names(catalogs), ::testing::ElementsAre("Passives", "Connectors"));
    EXPECT_EQ(catalogs[1]["userPermission"], "r");
    EXPECT_EQ(catalogs[1]["id"], kConnectors);
    EXPECT_THAT(names(api_get("/v1/api/graph/part/inventories?partNumber=Device%3AR", token)),
                ::testing::ElementsAre("Passives"));
    EXPECT_TRUE(api_get("/v1/api/graph/part/inventories?partNumber=Device%3AQ", token).empty());
    EXPECT_EQ(api_get(std::string("/v1/api/inventory/") + kPassives, token)["name"], "Passives");
    EXPECT_THAT(names(api_get("/v1/api/document/templates/mine", token)),
                ::testing::ElementsAre("Standard BOM", "Assembly BOM"));
    EXPECT_TRUE(api_get("/v1/api/document/product/KiCad?sourceId=demo.kicad_sch", token).empty());

    // A new catalog, then a second import merged into it by mergeDocumentId.
    auto created = api_send(
        "POST", "/v1/api/import/inventory", token,
        catalog_import("KiCad Items", Json::array({item("Device:R", "r.png"), item("Device:C", "c.png")})));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string catalog_id = Json::parse(created.body)[0]["id"].get<std::string>();
    auto merged = api_send(
        "POST", "/v1/api/import/inventory", token,
        catalog_import("KiCad Items", Json::array({item("Device:C", "c2.png"), item("Device:L", "l.png")}),
                       catalog_id));
    ASSERT_EQ(merged.status, 200) << merged.body;
    EXPECT_EQ(Json::parse(merged.body)[0]["id"], catalog_id);
    const Json stored = *server().catalog(catalog_id);
    ASSERT_EQ(stored["items"].size(), 3u);  // Device:C replaced, not doubled
    EXPECT_EQ(stored["items"][1]["thumbnail"], "c2.png");
    EXPECT_THAT(names(api_get("/v1/api/graph/part/inventories?partNumber=Device%3AL", token)),
                ::testing::ElementsAre("KiCad Items"));

    // The part list twice: the second import updates the first.
    auto first = api_send("POST", "/v1/api/import/bom", token,
                          part_list_import("demo", Json::array({item("Device:R", "r.png", 2, "R1, R2")})));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string bom_id = Json::parse(first.body)[0]["id"].get<std::string>();
    auto second = api_send("POST", "/v1/api/import/bom", token,
                           part_list_import("demo", Json::array({item("Device:R", "r.png", 3, "R1, R2, R7"),
                                                                 item("Device:C", "c2.png", 1, "C1"),
                                                                 item("Device:L", "l.png", 1, "L1")})));
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(Json::parse(second.body)[0]["id"], bom_id);
    EXPECT_EQ(server().part_lists().size(), 1u);
    const Json documents = api_get("/v1/api/document/product/KiCad?sourceId=demo.kicad_sch", token);
    const auto part_list = std::find_if(documents.begin(), documents.end(), [](const Json& d) {
        return d["generationParams"]["bomType"] == "PartList";
    });
    ASSERT_NE(part_list, documents.end());
    EXPECT_EQ((*part_list)["id"], bom_id);
    EXPECT_EQ((*part_list)["documentUpdatedVersion"], 2);
    EXPECT_EQ((*part_list)["userPermission"], "w");

    // Link, then images in two batches.
    auto linked =
        client().put(api("/v1/api/document/" + bom_id + "/inventory/" + catalog_id + "?token=" + token));
    EXPECT_EQ(linked.status, 200) << linked.body;
    const std::string images =
        api("/v1/api/import/bom/" + catalog_id + "/image?contentType=image/png&token=" + token);
    EXPECT_EQ(client().post_files(images, {{"r.png", png("R")}, {"c2.png", png("C")}}).status, 200);
    EXPECT_EQ(client().post_files(images, {{"l.png", png("L", 5000)}}).status, 200);
    EXPECT_EQ(server().count_requests("POST", "/v1/api/import/bom/" + catalog_id + "/image"), 2u);
    ASSERT_EQ(server().images(catalog_id).size(), 3u);
    EXPECT_EQ(server().images(catalog_id)[2].bytes, png("L", 5000));

    // The part-list page: first the web sign-in, then the items with their catalog thumbnails.
    const std::string page_path = "/spreadsheet/bom/" + bom_id + "?viewMode=multiple";
    auto anonymous = client().get(web(page_path));
    EXPECT_THAT(anonymous.body, HasSubstr("id=\"signin-form\""));
    EXPECT_THAT(anonymous.body, ::testing::Not(HasSubstr("R1, R2, R7")));
    auto signed_in = client().post_form(web("/web-login"), "username=" + HttpsClient::escape(kBob) +
                                                               "&password=" + demo_password(kBob) +
                                                               "&next=" + HttpsClient::escape(page_path));
    ASSERT_EQ(signed_in.status, 302);
    EXPECT_EQ(signed_in.header("location"), page_path);
    auto page = client().get(web(page_path));
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("<td class=\"designators\">R1, R2, R7</td>"));
    EXPECT_THAT(page.body, HasSubstr("<td class=\"part-number\">Device:L</td><td class=\"quantity\">1</td>"));
    EXPECT_THAT(page.body, HasSubstr("<td class=\"quantity\">3</td>"));
    const std::string image_url = "/images/" + catalog_id + "/l.png";
    EXPECT_THAT(page.body, HasSubstr("src=\"" + image_url + "\""));
    auto image = client().get(web(image_url));
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.header("content-type"), "image/png");
    EXPECT_EQ(image.body, png("L", 5000));
}

TEST_F(SessionTest, EveryHostOfEveryEnvironmentIsReachableWithTheGeneratedCa) {
    for (const std::string env : {"Development", "Stage", "Production"}) {
        for (const auto& url :
             {web("/sign-up", env), login("/login/signout", env), api("/v1/oauth/token", env)}) {
            auto reply = client().get(url);
            EXPECT_EQ(reply.code, CURLE_OK) << url << ": " << curl_easy_strerror(reply.code);
            EXPECT_NE(reply.status, 0) << url;
        }
    }
    // A token is bound to the environment that issued it.
    const std::string production = token(kBob);
    auto other = client().get(api("/v1/api/document/templates/mine?token=" + production, "Stage"));
    EXPECT_EQ(other.status, 401);
}

TEST_F(SessionTest, DeploymentFileIsReadByTheApplicationsLoader) {
    TempDir dir;
    server().write_deployment(dir / "deployment.json");
    const Deployment d = Deployment::from_file(dir / "deployment.json");
    EXPECT_EQ(d.ca_bundle, server().ca_file().string());
    EXPECT_EQ(d.environment("Production").web_url, server().web_url());
    EXPECT_EQ(d.api_url("Stage"), server().api_url("Stage"));
    EXPECT_EQ(d.login_url("Development"), server().login_url("Development"));
    EXPECT_EQ(d.environment("Stage").client_id.size(), 20u);
    EXPECT_EQ(d.environment("Production").auth_server_id, server().auth_server_id());
}

TEST_F(SessionTest, TeamIntegrationSettingsAreCreatedOnceByAnAdministratorThenChanged) {
    const std::string admin = token(kAlice);
    const std::string member = token(kBob);
    const std::string path = "/v1/api/identity/team/integration/settings?integrationName=KiCad";
    api_get(path, admin, 404);
    const Json body = {{"integrationName", "KiCad"},
                       {"settings",
                        {{"defaultCatalog", {{"id", kPassives}, {"name", "Passives"}}},
                         {"bomTemplate", {{"id", nullptr}, {"name", " "}}},
                         {"thumbnailMethod", "Do not create thumbnails"},
                         {"partNumberProperty", "MPN"}}}};
    const auto send = [&](const std::string& method, const std::string& token, const Json& json) {
        return client().send_json(method, api(path + "&token=" + token), json.dump());
    };
    EXPECT_EQ(send("POST", member, body).status, 403);
    EXPECT_EQ(send("PUT", admin, body).status, 404);
    auto created = send("POST", admin, body);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(Json::parse(created.body)["settings"], body["settings"]);
    EXPECT_EQ(send("POST", admin, body).status, 409);
    Json changed = body;
    changed["settings"]["partNumberProperty"] = "Value";
    EXPECT_EQ(send("PUT", admin, changed).status, 200);
    EXPECT_EQ(send("PUT", admin, Json{{"integrationName", "KiCad"}}).status, 400);
    EXPECT_EQ(api_get(path, member)["settings"]["partNumberProperty"], "Value");
}

TEST_F(SessionTest, TeamNameWithBlankAndSlashIsFoundPercentEncoded) {
    server().merge_state(
        Json::parse(R"({"teams": [{"name": "R&D / Lab", "enableIntegrationSettingsAutoUsage": true}],
        "users": [{"username": "lab@acme.example", "password": "lab-demo-1", "team": "R&D / Lab", "perm": "w"}]})"));
    const Json data = api_get("/v1/api/identity/team/R%26D%20%2F%20Lab/teamdata", token("lab@acme.example"));
    EXPECT_EQ(data["data"]["enableIntegrationSettingsAutoUsage"], true);
    EXPECT_EQ(server().journal().back().target.find("R%26D%20%2F%20Lab"),
              std::string("/v1/api/identity/team/").size());
    api_get("/v1/api/identity/team/Acme%20Electronics/teamdata", token("lab@acme.example"), 403);
}

}  // namespace
}  // namespace caldrix::test
