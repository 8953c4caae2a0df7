// What the client makes of the service's answers when they are not what it expects: token answers in
// any layout, pages instead of data, nesting without end, answers too large, and ids that look like
// path steps.
#include <gtest/gtest.h>

#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/http_client.h"
#include "service_fixture.h"

namespace caldrix::test {
namespace {

TEST_F(ServiceTest, TokenAnswersNeverReachTheLogWhateverTheirLayout) {
    struct Case {
        const char* name;
        const char* layout;  // printf-style: access token, refresh token
    };
    // The last three layouts also leave out expires_in, and their tokens must be stored all the
    // same.
    const Case cases[] = {
        {"compact", R"({"access_token":"%s","refresh_token":"%s","expires_in":3600})"},
        {"blank after colon", R"({"access_token": "%s", "refresh_token": "%s", "expires_in": 3600})"},
        {"blanks around colon", R"({"access_token" : "%s", "refresh_token" : "%s"})"},
        {"one member per line", "{\n    \"access_token\": \"%s\",\n    \"refresh_token\":\n        \"%s\"\n}"},
        {"tabs", "{\"access_token\":\t\"%s\",\t\"refresh_token\"\t:\t\"%s\"}"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // The round number makes the tokens differ per layout, so a stored value can only come
        // from this round's answer. It is raised on the next line, after both have used it: the
        // first pair holds "layout0", the second "layout1".
        const std::string access = "eyJhbGciOiJub25lIn0.layout" + std::to_string(round) + "access.c2ln";
        const std::string refresh = "layout" + std::to_string(round++) + "-refresh-8c1e07";
        char body[512];
        // The layout is the format string itself, so a new one needs exactly two %s and no other
        // percent sign. Text beyond 511 characters would be cut off.
        std::snprintf(body, sizeof body, c.layout, access.c_str(), refresh.c_str());
        server->clear_faults();
        answer_with("/v1/oauth/token", 200, body, "POST");
        api->get_access_token(BOB, BOB_PASSWORD);
        EXPECT_EQ(stored("refreshToken"), refresh) << c.name;  // the answer was read
        const std::string log = read_file(log_file());
        EXPECT_EQ(log.find(access), std::string::npos) << c.name;
        EXPECT_EQ(log.find(refresh), std::string::npos) << c.name;
    }
}

TEST_F(ServiceTest, AnswerThatIsNotDataIsReportedInWordsAUserCanActOn) {
    sign_in(BOB, BOB_PASSWORD);
    // The brackets balance, so the body built from this is well-formed JSON. The error expected
    // for it comes from the depth alone, not from a syntax mistake.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        const char* name;
        std::string body;
        const char* content_type;
        const char* expected;
    };
    const Case cases[] = {
        {"a proxy's sign-in page", "\n<!DOCTYPE html><html><body>Sign in to the guest network</body></html>",
         "text/html", "The service answered with an HTML page instead of data (HTTP 200)"},
        {"cut off", R"({"data": [{"id": "c1", "name": "Ma)", "application/json",
         "The service's answer could not be read as data (HTTP 200)"},
        {"nested without end", R"({"data": )" + deep + "}", "application/json",
         "The service's answer could not be read as data (HTTP 200)"},
    };
    for (const auto& c : cases) {
        server->clear_faults();
        // The status is 200 in all three cases, so the client has to recognise the failure from
        // the body.
        answer_with("/v1/api/graph/user/inventories", 200, c.body, "GET", -1, c.content_type);
        try {
            api->get_catalog_list(false);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const CaldrixAPIError& e) {
            // The expected text has to open the message; more words may follow it.
            EXPECT_EQ(e.get_user_message().rfind(c.expected, 0), 0u) << c.name << ": " << e.get_user_message();
            // The JSON library's own wording must not show through in what().
            EXPECT_EQ(std::string(e.what()).find("json.exception"), std::string::npos) << c.name;
        }
    }
}

TEST_F(ServiceTest, DeeplyNestedErrorAnswerIsAnErrorNotACrash) {
    sign_in(BOB, BOB_PASSWORD);
    // Far deeper than the 600 levels above: a reader that calls itself once per level could
    // exhaust the stack here and end the program instead of failing the test.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    for (const int status : {200, 500}) {
        server->clear_faults();
        answer_with("/v1/api/graph/user/inventories", status, R"({"message": )" + deep + "}", "GET");
        try {
            api->get_catalog_list(false);
            ADD_FAILURE() << status << ": no error";
        } catch (const CaldrixAPIError& e) {
            // The error carries the HTTP status as received, even when that is 200 and only the
            // body was unusable.
            EXPECT_EQ(e.status_code, status);
        }
    }
    // The writer itself copes with any depth a value can have.
    Json nested = Json::array();
    // Wraps the value from the inside out. Moving it spares a copy of the whole nest at each step.
    for (int i = 0; i < 100000; ++i) nested = Json::array({std::move(nested)});
    const std::string text = to_json_text(nested);
    // The innermost array and 100000 around it make 100001, each written as "[" and "]": 200002
    // characters.
    EXPECT_EQ(text.size(), 2u * 100001u);
    // Writing and reading differ on purpose: the reader refuses this depth with an exception.
    EXPECT_THROW(parse_json_text(text), Json::parse_error);
}

TEST_F(ServiceTest, AnswerLargerThanTheLimitIsAClearErrorAndNothingIsKept) {
    // 5000 letters plus two brackets and two quotes make 5004 bytes, above the first limit of 4096
    // and below the second of 8192.
    answer_with("/v1/api/graph/user/inventories", 200, "[\"" + std::string(5000, 'x') + "\"]", "GET");
    http::Request request;
    request.url = api->base_url() + "/v1/api/graph/user/inventories";
    request.ca_bundle = api->ca_bundle();
    request.max_body_bytes = 4096;
    try {
        http::perform(request);
        ADD_FAILURE() << "the answer was read";
    } catch (const CaldrixTransportError& e) {
        EXPECT_NE(std::string(e.what()).find("is larger than 4096 bytes, more than anything"), std::string::npos) << e.what();
    }
    // The same request with only the limit raised now succeeds, which shows that the size alone
    // caused the error.
    request.max_body_bytes = 8192;
    EXPECT_EQ(http::perform(request).body.size(), 5004u);
    // The default limit is 64 MiB, 67108864 bytes.
    EXPECT_EQ(http::Request().max_body_bytes, std::size_t(64) << 20);
}

TEST_F(ServiceTest, IdsThatLookLikePathStepsReachTheServiceAsSent) {
    sign_in(BOB, BOB_PASSWORD);
    for (const std::string id : {".", ".."}) {
        // Drops the sign-in's requests, so that the journal holds just those made for this id.
        server->clear_journal();
        try {
            api->get_catalog_document_by_id(id);
        } catch (const CaldrixAPIError&) {
            // no such catalog: the point is where the request went
        }
        std::vector<std::string> paths;
        for (const auto& entry : server->journal()) paths.push_back(entry.method + " " + entry.path);
        // URL clean-up would turn "/v1/api/inventory/.." into "/v1/api/", a different resource.
        // Comparing the whole list also rules out a second request.
        EXPECT_EQ(paths, std::vector<std::string>{"GET /v1/api/inventory/" + id}) << id;
    }
}

}  // namespace
}  // namespace caldrix::test
