// Test hooks (journal, faults, admin endpoints), persistence and the pages outside the API.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <thread>

#include "substitute_fixture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix::test {
namespace {

using ::testing::HasSubstr;

using HooksTest = SubstituteTest;

TEST_F(HooksTest, JournalRecordsEveryRequestWithQueryHeadersAndBody) {
    const std::string bob = token(kBob);
    client().get(api("/v1/api/graph/part/inventories?token=" + bob + "&partNumber=Device%3AR+x"),
                 {"X-Trace: 7"});
    const auto journal = server().journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].method, "POST");
    EXPECT_EQ(journal[0].path, "/v1/oauth/token");
    EXPECT_THAT(journal[0].body, HasSubstr("grant_type=password&username=bob%40acme.example"));
    const auto& e = journal[1];
    EXPECT_EQ(e.host, "api.localhost");
    EXPECT_EQ(e.query, "token=" + bob + "&partNumber=Device%3AR+x");
    ASSERT_EQ(e.params.size(), 2u);
    EXPECT_EQ(e.params[0].first, "token");
    EXPECT_EQ(e.params[1], (std::pair<std::string, std::string>{"partNumber", "Device:R x"}));
    EXPECT_EQ(e.header("x-trace"), "7");
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(server().count_requests("GET", "/v1/api/graph/part/inventories"), 1u);
    EXPECT_TRUE(server().wait_for_request([](const auto& r) { return r.path == "/v1/oauth/token"; },
                                          std::chrono::milliseconds(1)));
}

TEST_F(HooksTest, FaultsAnswerWithStatusForNRequestsDropConnectionsAndDelay) {
    const std::string bob = token(kBob);
    const std::string url = api("/v1/api/document/templates/mine?token=" + bob);
    server().add_fault({"GET", "/v1/api/document/templates/*", std::chrono::milliseconds(0), 503,
                        R"({"message": "maintenance"})", "application/json", false, 2});
    for (int i = 0; i < 2; ++i) {
        auto reply = client().get(url);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.body, R"({"message": "maintenance"})");
    }
    EXPECT_EQ(client().get(url).status, 200);  // used up

    server().add_fault({"", "/v1/oauth/token/renew", std::chrono::milliseconds(0), 0, "", "", true, 1});
    auto dropped = client().post_json(api("/v1/oauth/token/renew"), "{}");
    EXPECT_EQ(dropped.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(dropped.code);
    EXPECT_EQ(server().journal().back().status, 0);
    EXPECT_EQ(client().post_json(api("/v1/oauth/token/renew"), "{}").status, 400);  // the server lives on

    // A delayed answer still arrives complete; the journal shows it once it was answered.
    server().add_fault(
        {"GET", "/v1/api/graph/user/inventories", std::chrono::milliseconds(300), 0, "", "", false, -1});
    std::thread slow([&] {
        HttpsClient other(server().ca_file().string());
        EXPECT_EQ(other.get(api("/v1/api/graph/user/inventories?token=" + bob)).status, 200);
    });
    EXPECT_TRUE(server().wait_for_request(
        [](const auto& r) { return r.path == "/v1/api/graph/user/inventories"; }, WAIT_LIMIT))
        << "the delayed request never reached the journal";
    slow.join();
    server().clear_faults();
}

TEST_F(HooksTest, AdminEndpointsNeedTheKeyAndDriveJournalFaultsClockAndState) {
    const std::string key = "X-Substitute-Key: " + server().admin_key();
    EXPECT_EQ(client().get(api("/__admin/journal")).status, 403);
    EXPECT_EQ(client().get(api("/__admin/journal"), {"X-Substitute-Key: wrong"}).status, 403);

    const std::string bob = token(kBob);
    auto journal = client().get(web("/__admin/journal"), {key});
    ASSERT_EQ(journal.status, 200);
    const Json entries = Json::parse(journal.body);
    ASSERT_EQ(entries.size(), 1u);  // admin calls are not journaled
    EXPECT_EQ(entries[0]["path"], "/v1/oauth/token");

    EXPECT_EQ(client()
                  .send_json("POST", api("/__admin/faults"), R"({"path": "/v1/api/graph/user/inventories",
        "status": 500, "body": "{\"metadata\": {\"detailMessage\": \"boom\"}}", "times": 1})",
                             {key})
                  .status,
              200);
    EXPECT_EQ(client().get(api("/v1/api/graph/user/inventories?token=" + bob)).status, 500);
    EXPECT_EQ(client().send_json("POST", api("/__admin/faults"), R"({"status": 500})", {key}).status, 400);

    EXPECT_EQ(client().send_json("POST", api("/__admin/clock"), R"({"offsetSeconds": 7200})", {key}).status,
              200);
    EXPECT_EQ(client().get(api("/v1/api/graph/user/inventories?token=" + bob)).status, 401);
    EXPECT_EQ(client().send_json("POST", api("/__admin/clock"), R"({"offsetSeconds": 0})", {key}).status,
              200);

    const Json tokens = sign_in(kBob);
    EXPECT_EQ(client().send_json("POST", api("/__admin/revoke-refresh-tokens"), "{}", {key}).status, 200);
    EXPECT_EQ(
        client()
            .post_json(api("/v1/oauth/token/renew"), Json{{"refresh_token", tokens["refresh_token"]}}.dump())
            .status,
        401);

    Json state = Json::parse(client().get(api("/__admin/state"), {key}).body);
    state["users"][1]["perm"] = "v";
    EXPECT_EQ(client().send_json("PUT", api("/__admin/state"), state.dump(), {key}).status, 200);
    EXPECT_EQ(server().state()["users"][1]["perm"], "v");
    EXPECT_EQ(client().send_json("DELETE", api("/__admin/journal"), "", {key}).status, 200);
    EXPECT_TRUE(server().journal().empty());
}

TEST(PersistenceTest, StateFileKeepsImportsAcrossRestartsWithoutClearPasswords) {
    TempDir dir;
    substitute::ServerOptions options;
    options.state_file = dir / "state.json";
    options.output_dir = dir / "out";
    std::string bom_id;
    {
        SubstituteServer server(options);
        server.start();
        HttpsClient client(server.ca_file().string());
        auto signed_in =
            client.post_form(server.api_url() + "/v1/oauth/token",
                             "grant_type=password&username=bob%40acme.example&password=bob-demo-1");
        const std::string token = Json::parse(signed_in.body)["access_token"].get<std::string>();
        auto reply = client.send_json(
            "POST", server.api_url() + "/v1/api/import/bom?token=" + token,
            R"({"bomdocument": [{"name": "kept", "sourceId": "kept.kicad_sch", "items": [{"name": "Device:R"}]}], "inventorydocument": null})");
        ASSERT_EQ(reply.status, 200) << reply.body;
        bom_id = Json::parse(reply.body)[0]["id"].get<std::string>();
    }
    const std::string saved = read_file(dir / "state.json");
    EXPECT_THAT(saved, HasSubstr(bom_id));
    EXPECT_THAT(saved, ::testing::Not(HasSubstr("bob-demo-1")));
    struct stat st {};
    ASSERT_EQ(stat((dir / "state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SubstituteServer again(options);
    again.start();
    ASSERT_TRUE(again.part_list_by_source("kept.kicad_sch").has_value());
    EXPECT_EQ((*again.part_list_by_source("kept.kicad_sch"))["id"], bom_id);
    // The stored hash still signs Bob in.
    HttpsClient client(again.ca_file().string());
    EXPECT_EQ(client
                  .post_form(again.api_url() + "/v1/oauth/token",
                             "grant_type=password&username=bob%40acme.example&password=bob-demo-1")
                  .status,
              200);
}

TEST_F(HooksTest, SignUpAndPasswordRecoveryPages) {
    auto form = client().get(web("/sign-up"));
    EXPECT_EQ(form.status, 200);
    EXPECT_THAT(form.body, HasSubstr("id=\"signup-form\""));
    EXPECT_EQ(client().post_form(web("/sign-up"), "email=new%40acme.example&name=New&password=short").status,
              400);
    EXPECT_EQ(
        client().post_form(web("/sign-up"), "email=bob%40acme.example&name=B&password=long-enough").status,
        409);
    auto created =
        client().post_form(web("/sign-up"), "email=new%40acme.example&name=New&password=long-enough");
    EXPECT_EQ(created.status, 200);
    EXPECT_THAT(created.body, HasSubstr("id=\"signup-result\""));
    EXPECT_EQ(client()
                  .post_form(api("/v1/oauth/token"),
                             "grant_type=password&username=new%40acme.example&password=long-enough")
                  .status,
              200);

    EXPECT_THAT(client().get(web("/password-recovery-request")).body, HasSubstr("id=\"recovery-form\""));
    // The same answer for a known and an unknown address.
    const auto known = client().post_form(web("/password-recovery-request"), "email=bob%40acme.example");
    const auto unknown = client().post_form(web("/password-recovery-request"), "email=zed%40acme.example");
    EXPECT_EQ(known.status, unknown.status);
    EXPECT_THAT(unknown.body, HasSubstr("If an account exists for zed@acme.example"));
    // Pages escape what they echo, and the web sign-in only continues to this site.
    auto echoed = client().post_form(web("/password-recovery-request"), "email=%3Cscript%3E");
    EXPECT_THAT(echoed.body, ::testing::Not(HasSubstr("<script>")));
    auto offsite = client().post_form(
        web("/web-login"), "username=bob%40acme.example&password=bob-demo-1&next=%2F%2Fevil.example%2F");
    EXPECT_EQ(offsite.status, 302);
    EXPECT_EQ(offsite.header("location"), "/");
}

}  // namespace
}  // namespace caldrix::test
