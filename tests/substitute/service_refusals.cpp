// What the substitute refuses, as a real deployment would: bad tokens, missing rights, bad payloads.
#include <gmock/gmock.h>

#include "substitute_fixture.h"

namespace caldrix::test {
namespace {

using RefusalTest = SubstituteTest;

TEST_F(RefusalTest, AccessTokensThatAreExpiredForgedOrMissingGet401) {
    const std::string path = "/v1/api/graph/user/inventories";
    const std::string good = token(kBob);
    api_get(path, good, 200);

    // Expired: the service's clock moves past the lifetime.
    server().set_clock_offset(std::chrono::seconds(3601));
    const Json expired = api_get(path, good, 401);
    EXPECT_EQ(expired["message"], "The access token is invalid or has expired.");
    server().set_clock_offset(std::chrono::seconds(0));

    std::string forged = good;
    forged[forged.find('.') + 3] ^= 1;  // payload changed, signature kept
    api_get(path, forged, 401);
    api_get(path, server().issue_access_token(kBob, "Production", std::chrono::seconds(-1)), 401);
    api_get(path, "not-a-jwt", 401);
    EXPECT_EQ(client().get(api(path)).status, 401);

    // A short lifetime set by a test applies to the next sign-in.
    server().set_token_lifetime(std::chrono::seconds(30));
    const Json short_lived = sign_in(kBob);
    EXPECT_EQ(short_lived["expires_in"], 30);
    server().set_clock_offset(std::chrono::seconds(31));
    api_get(path, short_lived["access_token"].get<std::string>(), 401);
}

TEST_F(RefusalTest, SignInAndRenewalRefusals) {
    struct Case {
        std::string form;
        long status;
        std::string error;
    };
    for (const Case& c : std::vector<Case>{
             {"grant_type=password&username=bob%40acme.example&password=wrong", 401, "invalid_grant"},
             {"grant_type=password&username=nobody%40acme.example&password=x", 401, "invalid_grant"},
             {"grant_type=password&username=mfa%40acme.example&password=mfa-demo-1", 401, "mfa_required"},
             {"grant_type=client_credentials&username=bob%40acme.example&password=bob-demo-1", 400,
              "unsupported_grant_type"},
             {"grant_type=password&username=bob%40acme.example", 400, "invalid_request"},
         }) {
        auto reply = client().post_form(api("/v1/oauth/token"), c.form);
        EXPECT_EQ(reply.status, c.status) << c.form;
        EXPECT_EQ(Json::parse(reply.body)["error"], c.error) << c.form;
    }
    // Revoked refresh tokens, and a malformed renewal.
    const Json tokens = sign_in(kBob);
    server().revoke_refresh_tokens(kBob);
    auto revoked = client().post_json(api("/v1/oauth/token/renew"),
                                      Json{{"refresh_token", tokens["refresh_token"]}}.dump());
    EXPECT_EQ(revoked.status, 401);
    EXPECT_EQ(client().post_json(api("/v1/oauth/token/renew"), "{\"refresh\": 1").status, 400);
    EXPECT_EQ(
        client().post_json(api("/v1/oauth/token/renew"), Json{{"refresh_token", nullptr}}.dump()).status,
        401);
}

TEST_F(RefusalTest, MissingPermissionsAreRefusedWith403AndOtherTeamsDocumentsDoNotExist) {
    const Json items = Json::array({{{"name", "Device:R"}, {"quantity", 1}}});
    const auto catalog = [&](const std::string& merge) {
        Json doc = {{"name", "X"}, {"sourceId", "a.kicad_sch"}, {"items", items}};
        if (!merge.empty()) doc["mergeDocumentId"] = merge;
        return Json{{"bomdocument", nullptr}, {"inventorydocument", Json::array({doc})}};
    };
    const auto part_list = [&](const std::string& source) {
        return Json{{"bomdocument", Json::array({{{"name", "P"}, {"sourceId", source}, {"items", items}}})},
                    {"inventorydocument", nullptr}};
    };
    struct Case {
        std::string user, method, path;
        Json body;
        long status;
    };
    const std::string erin_list_id = [&] {
        auto r = api_send("POST", "/v1/api/import/bom", token(kErin), part_list("globex.kicad_sch"));
        EXPECT_EQ(r.status, 200) << r.body;
        return Json::parse(r.body)[0]["id"].get<std::string>();
    }();
    for (const Case& c : std::vector<Case>{
             {kBob, "POST", "/v1/api/import/inventory", catalog(kConnectors), 403},  // "r" on Connectors
             {kVictor, "POST", "/v1/api/import/inventory", catalog(""), 403},        // view-only user
             {kVictor, "POST", "/v1/api/import/bom", part_list("v.kicad_sch"), 403},
             {kBob, "POST", "/v1/api/import/inventory", catalog(kGlobexParts), 404},  // another team's
             {kBob, "POST", "/v1/api/import/inventory", catalog("000000000000000000000000"), 404},
             {kBob, "PUT", "/v1/api/document/" + erin_list_id + "/inventory/" + kPassives, Json(), 404},
             {kBob, "POST", "/v1/api/import/bom", part_list("globex.kicad_sch"), 200},  // Erin's stays hers
             {kAlice, "POST", "/v1/api/import/inventory", catalog(kConnectors), 200},   // administrator
         }) {
        auto reply = c.body.is_null() ? client().put(api(c.path + "?token=" + token(c.user)))
                                      : api_send(c.method, c.path, token(c.user), c.body);
        EXPECT_EQ(reply.status, c.status) << c.user << " " << c.path << ": " << reply.body;
        if (c.status == 403 || c.status == 404) {
            const Json error = Json::parse(reply.body);
            EXPECT_FALSE(error["metadata"]["detailMessage"].get<std::string>().empty());
            EXPECT_EQ(error["message"], error["metadata"]["detailMessage"]);
        }
    }
    EXPECT_EQ(server().part_lists().size(), 2u);  // Bob's own list beside Erin's
    api_get("/v1/api/inventory/" + std::string(kGlobexParts), token(kBob), 404);
    api_get("/v1/api/identity/userprofile?user=" + HttpsClient::escape(kAlice), token(kBob), 403);
    // A "v" catalog permission makes a catalog read-only for its member, even with user permission "w".
    api_get("/v1/api/inventory/" + std::string(kPassives), token(kVictor), 200);
    auto images = client().post_files(api("/v1/api/import/bom/" + std::string(kConnectors) +
                                          "/image?contentType=image/png&token=" + token(kBob)),
                                      {{"a.png", std::string("\x89PNG\r\n\x1a\n", 8)}});
    EXPECT_EQ(images.status, 403);
}

TEST_F(RefusalTest, MalformedImportsAreRefusedWithTheListErrorShape) {
    const std::string bob = token(kBob);
    struct Case {
        std::string path;
        std::string body;
        std::string message_part;
    };
    for (
        const Case& c : std::vector<Case>{
            {"/v1/api/import/bom", "{\"bomdocument\": [", "not valid JSON"},
            {"/v1/api/import/bom", "[]", "must be a JSON object"},
            {"/v1/api/import/bom", R"({"bomdocument": null, "inventorydocument": null})", "\"bomdocument\""},
            {"/v1/api/import/bom", R"({"bomdocument": [{"name": "P", "items": []}]})", "\"sourceId\""},
            {"/v1/api/import/bom", R"({"bomdocument": [{"name": "P", "sourceId": "s"}]})", "\"items\""},
            {"/v1/api/import/bom",
             R"({"bomdocument": [{"name": "P", "sourceId": "s", "items": [{"quantity": 1}]}]})",
             "part number"},
            {"/v1/api/import/bom",
             R"({"bomdocument": [{"name": "P", "sourceId": "s", "items": [{"name": "R", "quantity": "2"}]}]})",
             "quantity"},
            {"/v1/api/import/inventory", R"({"inventorydocument": [{"items": []}]})", "\"name\""},
            {"/v1/api/import/inventory",
             R"({"bomdocument": [{"name": "P"}], "inventorydocument": [{"name": "C", "items": []}]})",
             "must be null"},
        }) {
        auto reply = client().send_json("POST", api(c.path + "?token=" + bob), c.body);
        EXPECT_EQ(reply.status, 400) << c.body;
        const Json error = Json::parse(reply.body);
        ASSERT_TRUE(error.is_array()) << reply.body;
        EXPECT_THAT(error[0]["metadata"]["error"].get<std::string>(), ::testing::HasSubstr(c.message_part))
            << c.body;
    }
    EXPECT_TRUE(server().part_lists().empty());
    EXPECT_EQ(server().catalogs().size(), 3u);

    // Images: only PNG parts named "file", only with contentType=image/png, only safe file names.
    const std::string png("\x89PNG\r\n\x1a\nrest", 12);
    const std::string url = api("/v1/api/import/bom/" + std::string(kPassives) + "/image?token=" + bob);
    EXPECT_EQ(client().post_files(url + "&contentType=image/png", {{"a.png", "GIF89a..."}}).status, 400);
    EXPECT_EQ(client().post_files(url + "&contentType=image/gif", {{"a.png", png}}).status, 400);
    EXPECT_EQ(client().post_files(url + "&contentType=image/png", {{"../a.png", png}}).status, 400);
    EXPECT_EQ(client().post_files(url + "&contentType=image/png", {{"a.png", png}}).status, 200);
    EXPECT_EQ(server().images(kPassives).size(), 1u);
}

}  // namespace
}  // namespace caldrix::test
