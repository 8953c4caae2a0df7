// Pure helpers of the substitute service: PKCE, password hashes, URL and query handling, permissions.
#include <gtest/gtest.h>

#include "substitute/crypto.h"
#include "substitute/http_util.h"
#include "substitute/store.h"
#include "substitute/tls_front.h"

namespace caldrix::substitute {
namespace {

TEST(SubstituteCrypto, PkceChallengeMatchesTheRfc7636Example) {
    EXPECT_EQ(crypto::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SubstituteCrypto, PasswordHashesVerifyOnlyTheirPasswordAndAreSalted) {
    const std::string a = crypto::hash_password("secret-1");
    EXPECT_TRUE(crypto::verify_password("secret-1", a));
    EXPECT_FALSE(crypto::verify_password("secret-2", a));
    EXPECT_NE(a, crypto::hash_password("secret-1"));
    EXPECT_FALSE(crypto::verify_password("secret-1", "secret-1"));
    EXPECT_FALSE(crypto::verify_password("x", "pbkdf2-sha256$0$AA==$AA=="));
}

TEST(SubstituteCrypto, Base64UrlRoundTripsEveryLength) {
    for (std::size_t n = 0; n < 40; ++n) {
        const std::string bytes = crypto::random_bytes(n);
        const std::string text = crypto::base64url_encode(bytes);
        EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(crypto::base64url_decode(text), bytes);
        EXPECT_EQ(crypto::base64_decode(crypto::base64_encode(bytes)), bytes);
    }
    EXPECT_THROW(crypto::base64url_decode("a+b"), std::invalid_argument);
}

TEST(SubstituteHttp, QueryPairsKeepOrderAndDecode) {
    const auto pairs = http::parse_query("token=a%2Bb&partNumber=Device%3AR&x&partNumber=second&s=a+b");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[0], (http::Pairs::value_type{"token", "a+b"}));
    EXPECT_EQ(pairs[1].second, "Device:R");
    EXPECT_EQ(pairs[2], (http::Pairs::value_type{"x", ""}));
    EXPECT_EQ(http::first(pairs, "partNumber"), "Device:R");
    EXPECT_EQ(http::first(pairs, "s"), "a b");
    EXPECT_EQ(http::url_decode("%zz%4", false), "%zz%4");
}

TEST(SubstituteHttp, OnlyLoopbackRedirectsAreAccepted) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://localhost:3000", true},
        {"http://127.0.0.1:9092", true},
        {"http://localhost:9090/callback", true},
        {"https://localhost:3000", false},
        {"http://localhost", false},
        {"http://localhost:0", false},
        {"http://localhost:70000", false},
        {"http://localhost.evil.example:3000", false},
        {"http://localhost:3000@evil.example", false},
        {"http://evil.example/http://localhost:3000", false},
        {"http://localhost:3000?x=1", false},
        {"", false},
    };
    for (const auto& [uri, ok] : cases) EXPECT_EQ(http::is_loopback_redirect(uri), ok) << uri;
}

TEST(SubstituteHttp, HostsMapToRoleAndEnvironment) {
    EXPECT_EQ(http::classify_host("api.dev.localhost")->environment, "Development");
    EXPECT_EQ(http::classify_host("login.stage.localhost")->role, "login");
    EXPECT_EQ(http::classify_host("app.localhost")->environment, "Production");
    EXPECT_FALSE(http::classify_host("api.prod.localhost"));
    EXPECT_FALSE(http::classify_host("localhost"));
    EXPECT_FALSE(http::classify_host("evil.api.localhost"));
}

TEST(SubstituteHttp, LocationEncodingKeepsUrlStructureAndEncodesBlanks) {
    EXPECT_EQ(http::encode_for_location("https://h/a?scope=openid profile&x=\"<>\""),
              "https://h/a?scope=openid%20profile&x=%22%3C%3E%22");
    EXPECT_EQ(http::html_escape("<a href=\"x\">'&'</a>"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

TEST(SubstituteStore, DocumentPermissionForAUser) {
    Document d;
    d.team = "A";
    d.default_permission = "r";
    d.permissions = {{"listed@a", "v"}, {"guest@b", "w"}};
    const auto user = [](std::string name, std::string team, bool admin) {
        User u;
        u.username = std::move(name);
        u.team = std::move(team);
        u.team_admin = admin;
        return u;
    };
    struct Case {
        User user;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {user("admin@a", "A", true), "w"},
        {user("listed@a", "A", false), "v"},
        {user("member@a", "A", false), "r"},
        {user("guest@b", "B", false), "w"},
        {user("stranger@b", "B", true), "no_access"},
        {user("loner", "", false), "no_access"},
    };
    for (const auto& c : cases) EXPECT_EQ(Store::permission(c.user, d), c.expected) << c.user.username;
}

TEST(SubstituteStore, BadFixturesAreRefusedAndChangeNothing) {
    Store store;
    store.load(Json::parse(R"({"environments": {"Development": {"clientId": "a", "authServerId": "b"},
        "Stage": {"clientId": "a", "authServerId": "b"}, "Production": {"clientId": "a", "authServerId": "b"}},
        "users": [{"username": "u@x", "password": "p"}]})"));
    EXPECT_THROW(
        store.merge(Json::parse(R"({"users": [{"username": "v@x", "password": "p", "perm": "admin"}]})")),
        std::invalid_argument);
    EXPECT_THROW(store.merge(Json::parse(R"({"users": [{"username": "w@x"}]})")), std::invalid_argument);
    EXPECT_THROW(
        store.merge(Json::parse(R"({"catalogs": [{"id": "c", "name": "C", "items": [{"quantity": 1}]}]})")),
        std::invalid_argument);
    EXPECT_THROW(store.load(Json::parse(R"({"users": []})")), std::invalid_argument);
    EXPECT_EQ(store.users.size(), 1u);
    EXPECT_EQ(store.environments.size(), 3u);
}

}  // namespace
}  // namespace caldrix::substitute

namespace caldrix::substitute {
namespace {

TEST(SubstituteTlsFront, OnlyRequestLinesAreRewrittenAcrossReadBoundaries) {
    EXPECT_EQ(normalise_request_line("GET /login/signout?fromURI=https://h/a?b=1%26c=2 HTTP/1.1"),
              "GET /login/signout?fromURI=https://h/a%3Fb=1%26c=2 HTTP/1.1");
    EXPECT_EQ(normalise_request_line("GET /a?b HTTP/1.1"), "GET /a?b HTTP/1.1");
    EXPECT_EQ(normalise_request_line("garbage"), "garbage");

    // Three keep-alive requests: a body that contains a request-line look-alike, a chunked body, a GET.
    const std::string body = "GET /x?y?z HTTP/1.1\r\n\r\n";
    const std::string stream = "POST /p?a?b HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body +
                               "PUT /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\nab?c?\r\n0\r\nX-T: 1\r\n\r\n"
                               "GET /r?s?t HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string expected = "POST /p?a%3Fb HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body +
                                 "PUT /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "5\r\nab?c?\r\n0\r\nX-T: 1\r\n\r\n"
                                 "GET /r?s%3Ft HTTP/1.1\r\nHost: h\r\n\r\n";
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        RequestStreamRewriter rewriter;
        std::string out;
        for (std::size_t at = 0; at < stream.size(); at += step)
            out += rewriter.feed(stream.substr(at, step));
        EXPECT_EQ(out, expected) << "step " << step;
    }
    RequestStreamRewriter bad;
    EXPECT_THROW(bad.feed("POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n"), std::runtime_error);
}

}  // namespace
}  // namespace caldrix::substitute
