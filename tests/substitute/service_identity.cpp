// The identity provider: session token, sign-out page, authorization with PKCE and a second factor,
// and the code exchange, driven over HTTPS as the browser and the loopback handler would.
#include <gmock/gmock.h>

#include <regex>

#include "substitute/crypto.h"
#include "substitute/http_util.h"
#include "substitute_fixture.h"

namespace caldrix::test {
namespace {

using ::testing::HasSubstr;

const std::string kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk0123456789abcdefghijkl";
const std::string kRedirect = "http://localhost:3000";

class IdentityTest : public SubstituteTest {
  protected:
    std::string session_token(const std::string& user) {
        auto reply = client().post_json(login("/api/v1/authn"),
                                        Json{{"username", user}, {"password", demo_password(user)}}.dump());
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body)["sessionToken"].get<std::string>();
    }
    // The authorization request as the application writes it, with parameters replaceable by tests.
    std::string authorize_url(std::map<std::string, std::string> overrides = {}) {
        std::map<std::string, std::string> p = {
            {"redirect_uri", kRedirect},
            {"client_id", server().client_id()},
            {"state", "state-" + std::string(80, 'x')},
            {"code_challenge", substitute::crypto::pkce_challenge(kVerifier)},
            {"code_challenge_method", "S256"},
            {"sessionToken", ""}};
        for (auto& [k, v] : overrides) p[k] = v;
        std::string url =
            login("/oauth2/" + server().auth_server_id() +
                  "/v1/authorize?response_type=code&scope=openid%20profile%20offline_access%20email");
        for (const char* k : {"redirect_uri", "client_id", "state", "code_challenge", "code_challenge_method",
                              "sessionToken"})
            if (!p[k].empty()) url += std::string("&") + k + "=" + p[k];
        return url;
    }
    // Code and state of a redirect to the loopback address.
    static std::pair<std::string, std::string> code_and_state(const HttpsReply& reply) {
        const std::string location = reply.header("location");
        EXPECT_EQ(location.rfind(kRedirect + "?", 0), 0u) << location;
        const auto pairs = substitute::http::parse_query(location.substr(location.find('?') + 1));
        return {substitute::http::first(pairs, "code"), substitute::http::first(pairs, "state")};
    }
    HttpsReply exchange(const std::string& code, const std::string& verifier,
                        const std::string& redirect = kRedirect) {
        return client().post_json(
            api("/code-exchange"),
            Json{{"code", code}, {"redirect_uri", redirect}, {"code_verifier", verifier}}.dump());
    }
    static std::string hidden_transaction(const std::string& html) {
        std::smatch m;
        std::regex_search(html, m, std::regex("name=\"transaction\" value=\"([^\"]+)\""));
        return m[1].str();
    }
};

TEST_F(IdentityTest, SignOutContinuesToTheAuthorizationWhichRedirectsWithCodeAndState) {
    // The application's text: sign-out page with the whole request as fromURI, every "&" as "%26".
    std::string authorize = authorize_url({{"sessionToken", session_token(kBob)}});
    std::string from_uri = std::regex_replace(authorize, std::regex("&"), "%26");
    auto signout = client().get(login("/login/signout?fromURI=") + from_uri);
    ASSERT_EQ(signout.status, 302) << signout.body;
    const std::string next = signout.header("location");
    EXPECT_EQ(next, authorize);

    auto redirect = client().get(next);
    ASSERT_EQ(redirect.status, 302) << redirect.body;
    auto [code, state] = code_and_state(redirect);
    EXPECT_EQ(state, "state-" + std::string(80, 'x'));

    auto tokens = exchange(code, kVerifier);
    ASSERT_EQ(tokens.status, 200) << tokens.body;
    const Json okta = Json::parse(tokens.body)["oktaTokens"];
    const std::string access = okta["access_token"].get<std::string>();
    EXPECT_FALSE(okta["refresh_token"].get<std::string>().empty());
    EXPECT_EQ(api_get("/v1/api/identity/userprofile?user=" + HttpsClient::escape(kBob), access)["userEmail"],
              kBob);
    // A code is good once.
    EXPECT_EQ(exchange(code, kVerifier).status, 400);
}

TEST_F(IdentityTest, SecondFactorAccountGetsTheFormAndOnlyTheRightCodeRedirects) {
    auto form = client().get(authorize_url({{"sessionToken", session_token(kMfa)}}));
    ASSERT_EQ(form.status, 200);
    EXPECT_THAT(form.body, HasSubstr("id=\"mfa-form\""));
    EXPECT_THAT(form.body, HasSubstr("id=\"passcode\" name=\"passcode\""));
    const std::string transaction = hidden_transaction(form.body);
    ASSERT_FALSE(transaction.empty());
    const std::string verify = login("/oauth2/" + server().auth_server_id() + "/v1/authorize/verify");

    auto wrong = client().post_form(verify, "transaction=" + transaction + "&passcode=111111");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_THAT(wrong.body, HasSubstr("id=\"error\""));
    EXPECT_TRUE(wrong.header("location").empty());

    auto right = client().post_form(verify, "transaction=" + transaction + "&passcode=246810");
    ASSERT_EQ(right.status, 302) << right.body;
    auto [code, state] = code_and_state(right);
    EXPECT_EQ(exchange(code, kVerifier).status, 200);
    // The transaction ended with the redirect.
    EXPECT_EQ(client().post_form(verify, "transaction=" + transaction + "&passcode=246810").status, 400);
}

TEST_F(IdentityTest, FiveWrongCodesEndTheTransaction) {
    auto form = client().get(authorize_url({{"sessionToken", session_token(kMfa)}}));
    const std::string transaction = hidden_transaction(form.body);
    const std::string verify = login("/oauth2/" + server().auth_server_id() + "/v1/authorize/verify");
    for (int i = 0; i < 5; ++i) client().post_form(verify, "transaction=" + transaction + "&passcode=000000");
    auto late = client().post_form(verify, "transaction=" + transaction + "&passcode=246810");
    EXPECT_EQ(late.status, 400);
    EXPECT_TRUE(late.header("location").empty());
}

TEST_F(IdentityTest, WithoutASessionTokenTheSignInFormLeadsOn) {
    auto form = client().get(authorize_url());
    ASSERT_EQ(form.status, 200);
    EXPECT_THAT(form.body, HasSubstr("id=\"signin-form\""));
    const std::string signin = login("/oauth2/" + server().auth_server_id() + "/v1/authorize/signin");
    const std::string transaction = hidden_transaction(form.body);
    EXPECT_EQ(
        client()
            .post_form(signin, "transaction=" + transaction + "&username=bob%40acme.example&password=no")
            .status,
        401);
    auto ok = client().post_form(
        signin, "transaction=" + transaction + "&username=bob%40acme.example&password=bob-demo-1");
    ASSERT_EQ(ok.status, 302);
    EXPECT_FALSE(code_and_state(ok).first.empty());
}

TEST_F(IdentityTest, AuthorizationRefusalsNeverRedirect) {
    const std::string good_token = session_token(kBob);
    for (const auto& [name, overrides] :
         std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
             {"foreign redirect", {{"redirect_uri", "https://evil.example/cb"}}},
             {"loopback look-alike", {{"redirect_uri", "http://localhost.evil.example:3000"}}},
             {"https loopback", {{"redirect_uri", "https://localhost:3000"}}},
             {"wrong client", {{"client_id", "0oaSomeOtherClient00"}}},
             {"missing state", {{"state", ""}}},
             {"plain challenge", {{"code_challenge_method", "plain"}}},
             {"short challenge", {{"code_challenge", "abc"}}},
         }) {
        auto reply = client().get(authorize_url(overrides));
        EXPECT_EQ(reply.status, 400) << name;
        EXPECT_TRUE(reply.header("location").empty()) << name;
        EXPECT_THAT(reply.body, HasSubstr("id=\"error\"")) << name;
    }
    // An unknown authorization server, and a sign-out that would continue to another site.
    EXPECT_EQ(client().get(login("/oauth2/ausUnknown0000000000/v1/authorize")).status, 404);
    auto open_redirect = client().get(login("/login/signout?fromURI=https://evil.example/x"));
    EXPECT_EQ(open_redirect.status, 400);
    EXPECT_TRUE(open_redirect.header("location").empty());
    // The session token was not spent by the refusals.
    EXPECT_EQ(client().get(authorize_url({{"sessionToken", good_token}})).status, 302);
}

TEST_F(IdentityTest, CodeExchangeChecksVerifierRedirectAndEnvironment) {
    const auto fresh_code = [&](const std::string& env = "Production") {
        auto auth = client().post_json(login("/api/v1/authn", env),
                                       Json{{"username", kBob}, {"password", demo_password(kBob)}}.dump());
        const std::string st = Json::parse(auth.body)["sessionToken"].get<std::string>();
        std::string url =
            login("/oauth2/" + server().auth_server_id(env) +
                      "/v1/authorize?response_type=code&scope=openid&redirect_uri=" + kRedirect +
                      "&client_id=" + server().client_id(env) +
                      "&state=s&code_challenge=" + substitute::crypto::pkce_challenge(kVerifier) +
                      "&code_challenge_method=S256&sessionToken=" + st,
                  env);
        return code_and_state(client().get(url)).first;
    };
    std::string wrong_verifier = kVerifier;
    wrong_verifier.back() = 'm';
    auto refused = exchange(fresh_code(), wrong_verifier);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(Json::parse(refused.body)["message"], "PKCE verification failed.");
    EXPECT_EQ(exchange(fresh_code(), kVerifier, "http://localhost:9090").status, 400);
    EXPECT_EQ(exchange(fresh_code("Stage"), kVerifier).status, 400);  // exchanged at Production's API host
    EXPECT_EQ(exchange("no-such-code", kVerifier).status, 400);
    EXPECT_EQ(client().post_json(api("/code-exchange"), "{\"code\": 1}").status, 400);
    // Codes expire.
    const std::string code = fresh_code();
    server().set_clock_offset(std::chrono::seconds(600));
    EXPECT_EQ(exchange(code, kVerifier).status, 400);
}

TEST_F(IdentityTest, SessionTokensAreOneTimeAndCredentialsAreChecked) {
    auto bad =
        client().post_json(login("/api/v1/authn"), Json{{"username", kBob}, {"password", "nope"}}.dump());
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(client().post_json(login("/api/v1/authn"), "{").status, 400);
    const std::string token = session_token(kBob);
    EXPECT_EQ(client().get(authorize_url({{"sessionToken", token}})).status, 302);
    // A second use finds no session token and asks to sign in (a new client has no cookie).
    HttpsClient other(server().ca_file().string());
    auto again = other.get(authorize_url({{"sessionToken", token}}));
    EXPECT_EQ(again.status, 200);
    EXPECT_THAT(again.body, HasSubstr("id=\"signin-form\""));
}

}  // namespace
}  // namespace caldrix::test
