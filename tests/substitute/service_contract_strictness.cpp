// The substitute holds clients to the service contract where it could be looser: which part list a
// second import updates, the one-document import form, registered redirect addresses, the image batch
// limit, sessions that survive a restart, and the answer forms a fixture can switch to.
#include <gmock/gmock.h>

#include <set>
#include <thread>

#include "substitute/crypto.h"
#include "substitute_fixture.h"
#include "support/request_hold.h"
#include "support/temp_dir.h"

namespace caldrix::test {
namespace {

using ::testing::HasSubstr;

using StrictnessTest = SubstituteTest;

// Sends HTTPS requests to a substitute server and checks the status, the reply and the state the
// server holds afterwards. Tests built on the shared fixture get a token, send calls with it and
// use merge_state to add documents or switch behaviour while the server runs; merged settings stay
// in force for later calls in the same test. part_list_import builds the import body those tests
// send, with the source id as the key that decides between a new list and an update. The restart
// test instead runs three servers in turn on one state file.
Json part_list_import(const std::string& source, const std::string& name = "Amp") {
    return {
        {"bomdocument", Json::array({{{"name", name},
                                      {"sourceId", source},
                                      {"generationParams", {{"bomType", "PartList"}}},
                                      {"items", Json::array({{{"name", "Device:R"}, {"quantity", 1}}})}}})},
        {"inventorydocument", nullptr}};
}

TEST_F(StrictnessTest, ASecondImportUpdatesOnlyThePartListOfTheSameTeamAndSource) {
    // Documents of the same source that are not this team's part list, all visible to Bob.
    const Json others = Json::parse(R"({
        "catalogs": [{"id": "5f1e0000000000000000a001", "name": "Amp parts", "team": "Acme Electronics",
                      "sourceId": "amp.kicad_sch", "items": []}],
        "partLists": [
          {"id": "5f1e0000000000000000a002", "name": "Amp assembly", "team": "Acme Electronics",
           "sourceId": "amp.kicad_sch", "bomType": "Assembly", "items": []},
          {"id": "5f1e0000000000000000a003", "name": "Globex amp", "team": "Globex Hardware",
           "sourceId": "amp.kicad_sch", "permissions": {"bob@acme.example": "w"}, "items": []}]})");
    // The fixtures must be in place before the first import, so that a lookup by source id alone
    // would already find a wrong document in that round.
    server().merge_state(others);
    const std::string bob = token(kBob);

    std::string created;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("import " + std::to_string(round));
        auto reply = api_send("POST", "/v1/api/import/bom", bob, part_list_import("amp.kicad_sch"));
        ASSERT_EQ(reply.status, 200) << reply.body;
        const std::string id = Json::parse(reply.body)[0]["id"].get<std::string>();
        // Round one creates the list and fixes the id; round two must come back with the same one.
        if (round == 1) created = id;
        EXPECT_EQ(id, created) << "the second import made another part list";
        // The three fixture ids share this prefix, so one check rules out an import that landed in
        // one of them.
        EXPECT_THAT(id, ::testing::Not(HasSubstr("5f1e0000000000000000a00")));
    }
    // Version 2 means one creation and one update. An untouched neighbour stays at version 1 with
    // no items, since an import into it would have left the Device:R line there.
    const auto state = server().state();
    for (const auto& list : state["partLists"]) {
        if (list["id"] == created) {
            EXPECT_EQ(list["documentUpdatedVersion"], 2);
            EXPECT_EQ(list["team"], "Acme Electronics");
        } else {
            EXPECT_EQ(list["documentUpdatedVersion"], 1) << list["name"];
            EXPECT_TRUE(list["items"].empty()) << list["name"];
        }
    }
    // Catalogs are kept apart from part lists, so the loop above does not cover this one.
    EXPECT_EQ((*server().catalog("5f1e0000000000000000a001"))["items"], Json::array());
    EXPECT_EQ(state["partLists"][0]["bomType"], "Assembly");
}

TEST_F(StrictnessTest, ImportsTakeOneDocumentWithTheOtherMemberPresentAndNull) {
    const std::string bob = token(kBob);
    // Takes the inner document out of a valid import, so that each case is wrong in its wrapping
    // and not in its content.
    const Json one = part_list_import("one.kicad_sch")["bomdocument"][0];
    struct Case {
        const char* what;
        Json body;
        const char* message_part;
    };
    // A missing member, an empty list and null are three different things here, and only null is
    // accepted. The last row has the correct null, so its refusal can come from the document count
    // alone.
    const std::vector<Case> cases = {
        {"other member missing", {{"bomdocument", Json::array({one})}}, "\"inventorydocument\" must be null"},
        {"other member an empty list",
         {{"bomdocument", Json::array({one})}, {"inventorydocument", Json::array()}},
         "\"inventorydocument\" must be null"},
        {"two documents",
         {{"bomdocument", Json::array({one, part_list_import("two.kicad_sch")["bomdocument"][0]})},
          {"inventorydocument", nullptr}},
         "takes one"},
    };
    for (const auto& c : cases) {
        auto reply = api_send("POST", "/v1/api/import/bom", bob, c.body);
        EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
        const Json error = Json::parse(reply.body);
        // Errors arrive as a list whose first entry carries the text under metadata.error. The
        // assertion stops before a reply of another shape is indexed.
        ASSERT_TRUE(error.is_array()) << c.what;
        EXPECT_THAT(error[0]["metadata"]["error"].get<std::string>(), HasSubstr(c.message_part)) << c.what;
    }
    // A refused import must leave nothing behind. The valid call after it shows that the account
    // and the document were fine and that the 400s came from the form of the body.
    EXPECT_TRUE(server().part_lists().empty());
    EXPECT_EQ(api_send("POST", "/v1/api/import/bom", bob, part_list_import("one.kicad_sch")).status, 200);
}

TEST_F(StrictnessTest, TheAuthorizationTakesOnlyRegisteredRedirectAddresses) {
    // PKCE asks for a verifier of 43 to 128 characters, which 64 satisfies. The verifier itself is
    // not kept, because the test stops at the sign-in form and does not exchange a code.
    const std::string challenge = substitute::crypto::pkce_challenge(std::string(64, 'v'));
    const auto status_for = [&](const std::string& redirect, const std::string& env) {
        // Apart from the redirect address and the environment's own ids, each request is the same,
        // so a change in status comes from the address rule. The address is escaped because it
        // holds ':' and '/', and is itself a value inside a query.
        const std::string url =
            login("/oauth2/" + server().auth_server_id(env) +
                      "/v1/authorize?response_type=code&scope=openid&redirect_uri=" +
                      HttpsClient::escape(redirect) + "&client_id=" + server().client_id(env) +
                      "&state=s1&code_challenge=" + challenge + "&code_challenge_method=S256",
                  env);
        return client().get(url).status;  // 200: the sign-in form; 400: refused
    };
    struct Case {
        const char* redirect;
        long production;
        long stage;
    };
    // Asks the server afresh at each call, so it can be repeated after merge_state to see the new
    // lists take effect.
    const auto check = [&](const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(status_for(c.redirect, "Production"), c.production) << c.redirect;
            EXPECT_EQ(status_for(c.redirect, "Stage"), c.stage) << c.redirect << " (Stage)";
        }
    };
    check({{"http://localhost:3000", 200, 200},
           {"http://localhost:9092", 200, 200},
           {"http://localhost:4000", 400, 400},
           {"http://127.0.0.1:3000", 400, 400},
           {"http://localhost:3000/callback", 400, 400}});

    // A test registers one more address for one environment; that environment keeps only its list.
    server().merge_state({{"redirectUris", {{"Production", {"http://localhost:4000"}}}}});
    // The merged list replaces Production's defaults, so port 3000 is now refused there, while
    // Stage still answers by its own list.
    check({{"http://localhost:4000", 200, 400}, {"http://localhost:3000", 400, 200}});
    server().merge_state({{"redirectUris", {{"Production", {substitute::kAnyLocalhostPort}}}}});
    // The wildcard frees the port and nothing else: 4001 passes without being listed, but port 0
    // and the numeric host do not. Stage did not get the wildcard and refuses 4001.
    check({{"http://localhost:4001", 200, 400},
           {"http://localhost:0", 400, 400},
           {"http://127.0.0.1:4001", 400, 400}});
}

TEST_F(StrictnessTest, ImagePartsBeforeTheLastPastTheBatchLimitAre413) {
    const std::string bob = token(kBob);
    const std::string url =
        api("/v1/api/import/bom/" + std::string(kPassives) + "/image?contentType=image/png&token=" + bob);
    const std::string signature("\x89PNG\r\n\x1a\n", 8);
    // Gives exactly size bytes including the 8-byte signature, so png(100) has 92 filler bytes.
    // size must be at least 8, or the unsigned subtraction wraps round.
    const auto png = [&](std::size_t size) { return signature + std::string(size - signature.size(), 'x'); };
    constexpr std::size_t limit = 4194304;
    struct Case {
        const char* what;
        std::vector<FilePart> parts;
        long status;
    };
    // The parts ahead of the last are what is measured. In the first row they total limit - 10,
    // although the whole batch is 990 bytes over. In the second nothing precedes the only part. In
    // the third two parts of 2097162 bytes make 4194324, 20 past the limit.
    const std::vector<Case> cases = {
        {"the last part crosses the limit", {{"a.png", png(limit - 10)}, {"b.png", png(1000)}}, 200},
        {"one part alone past the limit", {{"c.png", png(limit + 10)}}, 200},
        {"parts before the last past the limit",
         {{"d.png", png(limit / 2 + 10)}, {"e.png", png(limit / 2 + 10)}, {"f.png", png(100)}},
         413},
    };
    for (const auto& c : cases) {
        auto reply = client().post_files(url, c.parts);
        EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    }
    std::set<std::string> stored;
    for (const auto& image : server().images(kPassives)) stored.insert(image.name);
    // The refused batch stored none of its parts, not even d.png, which was within the limit when
    // it came. The files of the two accepted batches stay side by side.
    EXPECT_EQ(stored, (std::set<std::string>{"a.png", "b.png", "c.png"}));
}

TEST(SubstituteRestart, RefreshTokensAndSignedAccessTokensSurviveARestartWithTheStateFile) {
    TempDir dir("caldrix-restart");
    // The same options go to all three servers, so each successor starts from the state file the
    // one before it left.
    substitute::ServerOptions options;
    options.state_file = dir / "state.json";
    options.output_dir = dir / "out";
    // Declared outside the block so that the tokens outlive the first server. The block's end
    // destroys that server before its file is read and before the next one opens it.
    Json tokens;
    {
        SubstituteServer server(options);
        server.start();
        HttpsClient client(server.ca_file().string());
        auto reply = client.post_form(server.api_url() + "/v1/oauth/token",
                                      "grant_type=password&username=bob%40acme.example&password=bob-demo-1");
        ASSERT_EQ(reply.status, 200) << reply.body;
        tokens = Json::parse(reply.body);
    }
    const std::string saved = read_file(dir / "state.json");
    EXPECT_THAT(saved, ::testing::Not(HasSubstr(tokens["refresh_token"].get<std::string>())))
        << "refresh tokens are kept only as hashes";

    SubstituteServer again(options);
    again.start();
    HttpsClient client(again.ca_file().string());
    const std::string access = tokens["access_token"].get<std::string>();
    // The new server did not issue this token, so what it needs to check the signature must have
    // survived the restart as well.
    EXPECT_EQ(client.get(again.api_url() + "/v1/api/graph/user/inventories?token=" + access).status, 200)
        << "an access token issued before the restart";
    auto renewed = client.post_json(again.api_url() + "/v1/oauth/token/renew",
                                    Json{{"refresh_token", tokens["refresh_token"]}}.dump());
    EXPECT_EQ(renewed.status, 200) << renewed.body;
    // The renewal rotated the token, and the rotation reached the file: a further restart refuses the old
    // one.
    again.stop();
    SubstituteServer third(options);
    third.start();
    HttpsClient third_client(third.ca_file().string());
    // The old token is refused and the rotated one below is accepted by the same server. Together
    // they show that the rotation was saved; a lost state file would have refused both.
    EXPECT_EQ(third_client
                  .post_json(third.api_url() + "/v1/oauth/token/renew",
                             Json{{"refresh_token", tokens["refresh_token"]}}.dump())
                  .status,
              401);
    EXPECT_EQ(third_client
                  .post_json(third.api_url() + "/v1/oauth/token/renew",
                             Json{{"refresh_token", Json::parse(renewed.body)["refresh_token"]}}.dump())
                  .status,
              200);
}

// Each answer form a fixture can switch to, on the call it changes.
TEST_F(StrictnessTest, AnswerFormsTheContractAllowsAreSwitchedByTheFixture) {
    const std::string bob = token(kBob);
    const auto catalogs = [&] { return api_get("/v1/api/graph/user/inventories", bob); };
    const Json usual = catalogs();
    // Two catalogs at least are needed, or the reversed order checked later would look the same as
    // the usual one.
    ASSERT_GE(usual.size(), 2u);
    EXPECT_TRUE(usual[0].contains("id") && usual[0].contains("userPermission") &&
                usual[0].contains("permissionString"));

    server().merge_state({{"answerForms", {{"catalogId", "itemsId"}, {"permission", "permissionString"}}}});
    Json changed = catalogs();
    EXPECT_FALSE(changed[0].contains("id"));
    EXPECT_EQ(changed[0]["itemsId"], usual[0]["id"]);
    EXPECT_FALSE(changed[0].contains("userPermission"));
    EXPECT_EQ(changed[0]["permissionString"], usual[0]["permissionString"]);

    // This merge does not mention catalogId, so the itemsId form from the merge before still
    // applies, and the order check below reads its ids under that name.
    server().merge_state(
        {{"answerForms", {{"permission", "nullUserPermission"}, {"listOrder", "reversed"}}}});
    changed = catalogs();
    EXPECT_TRUE(changed[0]["userPermission"].is_null());
    EXPECT_EQ(changed.front()["itemsId"], usual.back()["id"]) << "the list is reversed";

    // Renewals that keep the refresh token, and session tokens with "+", "/" and "=".
    server().merge_state({{"answerForms", {{"renewalRotates", false}, {"sessionTokens", "base64"}}}});
    // Signs in after the switch, so the session is created under the new answer forms.
    const std::string refresh = sign_in(kBob)["refresh_token"].get<std::string>();
    // The same refresh token is used twice. If the first renewal had replaced it without saying
    // so, the second would fail.
    for (int i = 0; i < 2; ++i) {
        auto renewed =
            client().post_json(api("/v1/oauth/token/renew"), Json{{"refresh_token", refresh}}.dump());
        ASSERT_EQ(renewed.status, 200) << renewed.body;
        EXPECT_FALSE(Json::parse(renewed.body).contains("refresh_token"));
    }
    auto session = client().post_json(login("/api/v1/authn"),
                                      Json{{"username", kBob}, {"password", demo_password(kBob)}}.dump());
    const std::string session_token = Json::parse(session.body)["sessionToken"].get<std::string>();
    // These characters have a meaning of their own in URLs and form bodies, so a client that
    // passes the token on without escaping it would break on this form.
    EXPECT_NE(session_token.find_first_of("+/="), std::string::npos) << session_token;

    // Team settings never saved: 404 by default, or 200 with "settings": null.
    const std::string settings = "/v1/api/identity/team/integration/settings?integrationName=KiCad";
    // Checks the default first, so that the 200 after the merge can be put down to the switch.
    api_get(settings, bob, 404);
    server().merge_state({{"answerForms", {{"noTeamSettings", "null"}}}});
    EXPECT_TRUE(api_get(settings, bob, 200).at("settings").is_null());

    // An unknown value is refused outright; a misspelt fixture would otherwise leave the usual
    // form in place, and a test could pass without trying what it meant to.
    EXPECT_THROW(server().merge_state({{"answerForms", {{"catalogId", "uuid"}}}}), std::invalid_argument);
}

TEST_F(StrictnessTest, OverlappingLinksOfOnePartListAreRefusedWhenTheFixtureAsks) {
    const std::string bob = token(kBob);
    auto created = api_send("POST", "/v1/api/import/bom", bob, part_list_import("links.kicad_sch"));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = Json::parse(created.body)[0]["id"].get<std::string>();
    server().merge_state({{"answerForms", {{"overlappingLinks", "refuse"}}}});
    const std::string link_path = "/v1/api/document/" + id + "/inventory/";

    // While the first link is held on the server, a link of the same part list is refused; once it is
    // done, links are answered as usual.
    RequestHold hold(server(), "PUT", link_path + kPassives);
    // Written by the thread below and read after join, which makes a plain variable enough.
    long first_status = 0;
    // The first link blocks while it is held, so it needs a thread, and it uses its own client
    // because this thread sends the second link through the fixture's client meanwhile.
    std::thread first([&] {
        HttpsClient own(server().ca_file().string());
        first_status = own.put(api(link_path + kPassives + "?token=" + bob)).status;
    });
    // FAIL returns from the test, so the request is released and the thread joined first. Joining
    // without the release could wait on a held request, and returning without the join would
    // destroy a joinable thread and end the program.
    if (const auto arrived = hold.wait_arrived(); !arrived) {
        hold.release();
        first.join();
        FAIL() << arrived.message();
    }
    const std::string second_url = api(link_path + kConnectors + "?token=" + bob);
    // Sent between arrival and release, the one span in which the first link is certain to be
    // unfinished. It names another catalog, so the refusal is about the part list they share.
    EXPECT_EQ(client().put(second_url).status, 409) << "no link was refused while another one was held";
    hold.release();
    first.join();
    EXPECT_EQ(first_status, 200);
    server().clear_faults();
    // The URL that got 409 now gets 200 with the refuse setting still on, so the overlap caused
    // the refusal and not the link itself.
    EXPECT_EQ(client().put(second_url).status, 200) << "links one after the other";
    // Both links must be on the list at the end. Reading them into a set leaves their order out of
    // the comparison.
    EXPECT_EQ((*server().part_list_by_source("links.kicad_sch"))["inventories"].get<std::set<std::string>>(),
              (std::set<std::string>{kConnectors, kPassives}));
}

}  // namespace
}  // namespace caldrix::test
