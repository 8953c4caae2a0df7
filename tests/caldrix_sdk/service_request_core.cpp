// The request core against the substitute over real HTTPS: success and failure mapping, query order,
// transport failures and what reaches the log.
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "support/temp_dir.h"

namespace caldrix::test {
namespace {

using substitute::FaultRule;

class RequestCoreTest : public ServiceTest {
  protected:
    std::string url(const std::string& path) const { return api->base_url() + path; }
};

TEST_F(RequestCoreTest, SuccessBodiesAreParsedAndEmptyOnesGiveNull) {
    answer_with("/v1/empty", 201, "");
    EXPECT_TRUE(api->_execute_request(url("/v1/empty"), {.rest_api_method = RestAPIMethods::POST}).is_null());
    answer_with("/v1/blank", 200, " \n\t ");
    EXPECT_TRUE(api->_execute_request(url("/v1/blank")).is_null());
    answer_with("/v1/list", 200, R"([{"id": "b", "name": "x"}, {"id": "a"}])");
    const Json list = api->_execute_request(url("/v1/list"));
    ASSERT_TRUE(list.is_array());
    EXPECT_EQ(list[0]["id"], "b");
    EXPECT_EQ(list[0].begin().key(), "id") << "member order is kept";
    answer_with("/v1/html", 200, "<html>oops</html>", "", -1, "text/html");
    EXPECT_THROW(api->_execute_request(url("/v1/html")), CaldrixAPIError);  // in words, see service_answers
}

TEST_F(RequestCoreTest, FailedAnswersRaiseTheMappedErrors) {
    struct Case {
        const char* path;
        int status;
        const char* body;
        std::string message;
    };
    const std::string html = "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>";
    const Case cases[] = {
        {"/v1/no-content", 204, "", ""},
        {"/v1/moved", 302, "", ""},
        {"/v1/detail", 500, R"({"message": "outer", "metadata": {"detailMessage": "Catalog is locked"}})",
         "Catalog is locked"},
        {"/v1/empty-detail", 500, R"({"message": "outer", "metadata": {"detailMessage": ""}})", "outer"},
        {"/v1/nothing", 500, R"({"metadata": {}})",
         "An error occurred, but no detailed message is available."},
        {"/v1/list-error", 400, R"([{"metadata": {"error": "Item 3 has no name"}}])", "Item 3 has no name"},
        {"/v1/empty-list", 400, "[]", "[]"},
        {"/v1/gateway", 502, html.c_str(), html},
    };
    for (const auto& c : cases)
        answer_with(c.path, c.status, c.body, "", -1, c.status == 502 ? "text/html" : "application/json");
    for (const auto& c : cases) {
        try {
            api->_execute_request(url(c.path));
            ADD_FAILURE() << c.path << ": no error";
        } catch (const CaldrixAPIAuthorizationError&) {
            ADD_FAILURE() << c.path << ": authorization error";
        } catch (const CaldrixAPIError& e) {
            EXPECT_EQ(e.status_code, c.status) << c.path;
            EXPECT_EQ(e.message, c.message) << c.path;
        }
    }
}

TEST_F(RequestCoreTest, Status401DependsOnTheUrl) {
    // Wrong credentials at the identity provider's session URL: a plain error with a fixed text.
    try {
        api->_execute_request(api->get_session_url(),
                              {.headers = CaldrixAPI::base_headers(),
                               .data = to_json_text(Json{{"username", ALICE}, {"password", "wrong"}}),
                               .rest_api_method = RestAPIMethods::POST});
        FAIL() << "no error";
    } catch (const CaldrixAPIAuthorizationError&) {
        FAIL() << "the session URL gives a plain CaldrixAPIError";
    } catch (const CaldrixAPIError& e) {
        EXPECT_EQ(e.status_code, 401);
        EXPECT_EQ(e.message, "The credentials provided were invalid.");
    }

    // A refused token at a service path: the authorization error; the user sees the body's "message".
    try {
        api->_execute_request(url("/v1/api/document/templates/mine"),
                              {.headers = CaldrixAPI::base_headers(), .params = {{"token", "not-a-token"}}});
        FAIL() << "no error";
    } catch (const CaldrixAPIAuthorizationError& e) {
        EXPECT_EQ(e.status_code, 401);
        const Json body = Json::parse(e.message);
        ASSERT_TRUE(body.contains("message")) << e.message;
        EXPECT_EQ(e.get_user_message(), body["message"].get<std::string>());
        EXPECT_NE(e.get_user_message(), e.message);
    }
}

TEST_F(RequestCoreTest, QueryPairsFollowAnExistingQueryInOrder) {
    answer_with("/v1/echo", 200, "{}");
    api->_execute_request(url("/v1/echo?first=1&second=two"),
                          {.params = {{"zeta", "z"}, {"alpha", "a b/c"}, {"token", "t"}}});
    const auto entries = requests("GET", "/v1/echo");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].query, "first=1&second=two&zeta=z&alpha=a+b%2Fc&token=t");
    std::vector<std::string> names;
    for (const auto& [name, value] : entries[0].params) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "zeta", "alpha", "token"}));
    EXPECT_EQ(entries[0].param("alpha"), "a b/c");
}

TEST_F(RequestCoreTest, HeadersAndBodiesGoOutAsGiven) {
    answer_with("/v1/form", 200, "{}");
    answer_with("/v1/json", 200, "{}");
    api->_execute_request(url("/v1/form"),
                          {.headers = Headers{{"Content-Type", "application/x-www-form-urlencoded"}},
                           .data = FormFields{{"b", "2"}, {"a", "x y&z"}},
                           .rest_api_method = RestAPIMethods::POST});
    api->_execute_request(url("/v1/json"), {.headers = CaldrixAPI::base_headers(),
                                            .data = std::string(R"({"k": "v"})"),
                                            .rest_api_method = RestAPIMethods::PATCH});
    auto form = requests("POST", "/v1/form");
    ASSERT_EQ(form.size(), 1u);
    EXPECT_EQ(form[0].body, "b=2&a=x+y%26z");
    EXPECT_EQ(form[0].header("Content-Type"), "application/x-www-form-urlencoded");
    auto json = requests("PATCH", "/v1/json");
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0].body, R"({"k": "v"})");
    EXPECT_EQ(json[0].header("Accept"), "application/json");
    EXPECT_EQ(json[0].header("Content-Type"), "application/json");
    // Any other method name sends GET.
    answer_with("/v1/odd", 200, "{}");
    api->_execute_request(url("/v1/odd"), {.rest_api_method = "BREW"});
    EXPECT_EQ(requests("GET", "/v1/odd").size(), 1u);
}

TEST_F(RequestCoreTest, TransportFailuresAreOutsideTheErrorFamilyAndNameTheHost) {
    const std::string host = http::host_of(api->base_url());
    const auto expect_transport = [&](CaldrixAPI& client, const std::string& target,
                                      CaldrixTransportError::Kind kind, RequestOptions options = {}) {
        try {
            client._execute_request(target, std::move(options));
            ADD_FAILURE() << "no error";
        } catch (const CaldrixAPIError& e) {
            ADD_FAILURE() << "inside the family: " << e.what();
        } catch (const CaldrixTransportError& e) {
            EXPECT_EQ(e.kind, kind) << e.what();
            EXPECT_EQ(e.host, host);
            EXPECT_NE(std::string(e.what()).find(host), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret-token"), std::string::npos)
                << "no query in the text";
        }
    };

    // A server whose certificate the CA bundle does not vouch for: the system roots do not know the
    // substitute's CA, and nothing switches verification off.
    CaldrixAPI untrusting(deployment_of(*server), config, "/etc/ssl/certs/ca-certificates.crt");
    expect_transport(untrusting, url("/v1/api/document/templates/mine?token=secret-token"),
                     CaldrixTransportError::Kind::certificate);

    // A connection dropped before the answer.
    FaultRule drop;
    drop.path = "/v1/dropped";
    drop.drop_connection = true;
    server->add_fault(drop);
    expect_transport(*api, url("/v1/dropped?token=secret-token"),
                     CaldrixTransportError::Kind::connection_lost);

    // No data within the read time-out: the answer is held until the client has given up.
    {
        RequestHold silent(*server, "", "/v1/silent");
        expect_transport(*api, url("/v1/silent?token=secret-token"), CaldrixTransportError::Kind::timeout,
                         {.timeout = {.connect_seconds = 5, .read_seconds = 1}});
    }

    // Nobody listening any more.
    server->stop();
    expect_transport(*api, url("/v1/gone?token=secret-token"), CaldrixTransportError::Kind::connection);
}

TEST_F(RequestCoreTest, PlainHttpIsRefused) {
    const std::string plain = "http://" + http::host_of(api->base_url()) + "/v1/api/document/templates/mine";
    EXPECT_THROW(api->_execute_request(plain), CaldrixTransportError);
    EXPECT_TRUE(server->journal().empty());
}

TEST_F(RequestCoreTest, SuccessLineNamesTheFinalUrlAndMasksTheSessionToken) {
    const Json answer =
        api->_execute_request(api->get_session_url(),
                              {.headers = CaldrixAPI::base_headers(),
                               .data = to_json_text(Json{{"username", ALICE}, {"password", ALICE_PASSWORD}}),
                               .rest_api_method = RestAPIMethods::POST});
    const std::string session_token = answer.at("sessionToken").get<std::string>();
    ASSERT_FALSE(session_token.empty());
    answer_with("/v1/echo", 200, R"({"ok": true})");
    api->_execute_request(url("/v1/echo?x=1"), {.params = {{"user", "u"}}});

    const std::string log = read_file(log_file());
    EXPECT_EQ(log.find(session_token), std::string::npos) << "session token in the log";
    EXPECT_TRUE(log.find(R"("sessionToken":"...")") != std::string::npos ||
                log.find(R"("sessionToken": "...")") != std::string::npos)
        << log;
    EXPECT_NE(log.find("status_code: \"200\". text: \"{\"ok\": true}\" url: \"" + url("/v1/echo?x=1&user=u") +
                       "\""),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace caldrix::test
