// PKCE and state generation, the authorization request text and the loopback handler's decisions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "caldrix_sdk/caldrix_handler.h"
#include "caldrix_sdk/pkce.h"

namespace caldrix {
namespace {

// Covers the parts of the browser sign-in that need no browser or listening server. Random states
// and verifiers are generated and hashed, the authorization request is built as text, and request
// targets are parsed and passed straight to the handler. The handler works on a shared sign-in
// state, and the tests read that state back to see whether a request changed anything. A request
// must carry both a code and the expected state before the handler attempts an exchange.
TEST(Pkce, MatchesTheKnownAnswerOfRfc7636AppendixB) {
    const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    const std::string verifier =
        pkce::base64url(std::string(reinterpret_cast<const char*>(octets), sizeof(octets)));
    // The 32 octets become 43 characters without padding. Checking the verifier first separates an
    // encoding failure from a hashing one, since the challenge is computed from this text and not
    // from the octets.
    EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(pkce::code_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, Base64UrlHasNoPaddingAndTheUrlSafeAlphabet) {
    // One, two and three bytes give 2, 3 and 4 characters, with no "=" to fill up a group. The
    // last row consists of the 6-bit values 62 and 63, which ordinary base64 would write as
    // "+/+/".
    const struct {
        std::string bytes;
        std::string encoded;
    } cases[] = {
        {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
    };
    for (const auto& c : cases) EXPECT_EQ(pkce::base64url(c.bytes), c.encoded) << c.encoded;
}

TEST(Pkce, StatesAndVerifiersAreFreshAndWellFormed) {
    std::set<std::string> states, verifiers;
    for (int i = 0; i < 200; ++i) {
        const std::string state = pkce::make_state();
        // 86 characters is the unpadded base64url length of 64 bytes: 512 bits in groups of six,
        // rounded up.
        ASSERT_EQ(state.size(), 86u);
        EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << state;
        states.insert(state);

        const std::string verifier = pkce::make_code_verifier();
        // PKCE allows verifiers of 43 to 128 characters. The set checked below also has "." and
        // "~", which a state does not use.
        ASSERT_EQ(verifier.size(), 64u);
        EXPECT_EQ(
            verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos)
            << verifier;
        verifiers.insert(verifier);
        // A SHA-256 digest is 32 bytes, so the challenge has 43 characters whatever the verifier's
        // length.
        EXPECT_EQ(pkce::code_challenge(verifier).size(), 43u);
    }
    EXPECT_EQ(states.size(), 200u);
    EXPECT_EQ(verifiers.size(), 200u);

    // Every character of the unreserved set turns up: a verifier drawn from a narrower set (say
    // hexadecimal digits) would be far weaker than its length suggests.
    std::set<char> seen;
    for (const auto& v : verifiers) seen.insert(v.begin(), v.end());
    // The set has 26 + 26 + 10 + 4 = 66 characters. With 200 verifiers of 64 characters there are
    // 12800 draws, so missing one by chance is practically impossible.
    EXPECT_EQ(seen.size(), 66u);
}

TEST(AuthorizationRequest, TravelsWholeAsTheValueOfFromUri) {
    const std::string opened = mfa_authorization_url("https://login.example/login/signout",
                                                     "https://login.example", "aus1", "http://localhost:9090",
                                                     "client-9", "STATE_x-1", "CHALLENGE-_", "session+to/ken=");
    // The inner request's separators are written as %26 so that the outer URL doesn't split at
    // them. The session token is encoded twice, once for each level: "+" becomes %2B and then
    // %252B.
    EXPECT_EQ(opened,
              "https://login.example/login/signout?fromURI=https://login.example/oauth2/aus1/v1/authorize"
              "?response_type=code%26scope=openid%20profile%20offline_access%20email"
              "%26redirect_uri=http://localhost:9090%26client_id=client-9%26state=STATE_x-1"
              "%26code_challenge=CHALLENGE-_%26code_challenge_method=S256%26sessionToken=session%252Bto%252Fken%253D");
    // A single raw ampersand would end fromURI early and turn the rest of the request into
    // parameters of the outer page.
    EXPECT_EQ(opened.find('&'), std::string::npos);
}

TEST(LoopbackHandler, ParsesTheQueryLikeABrowserFormsIt) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Values are decoded, with "+" read as a space. Names without a value, such as "code=" and
    // "flag", are dropped, repeated names stay in order, and the fragment is cut off. Malformed
    // escapes such as "%zz" and "%4" stay as they were.
    const struct {
        std::string target;
        Pairs pairs;
    } cases[] = {
        {"/", {}},
        {"/favicon.ico", {}},
        {"/?code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
        {"/?code=a%2Fb%3D&state=x+y", {{"code", "a/b="}, {"state", "x y"}}},
        {"/?code=&state=s&flag", {{"state", "s"}}},
        {"/?state=1&state=2#frag", {{"state", "1"}, {"state", "2"}}},
        {"/?bad=%zz%4", {{"bad", "%zz%4"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query(c.target), c.pairs) << c.target;
}

// The exchange URL points at a closed port: a handler that tried to exchange would throw.
class HandlerDecisions : public ::testing::Test {
  protected:
    void SetUp() override {
        state.initial_state = "the-state";
        state.code_verifier = "v";
        state.token_request_uri = "http://127.0.0.1:1/code-exchange";
        state.port = 3000;
    }
    MFASharedState state;
};

TEST_F(HandlerDecisions, RequestsWithoutAMatchingStateGetThePageAndChangeNothing) {
    const MFAhandler handler(state);
    // Each target lacks a non-empty code, lacks a state, or has one that differs, if only in case.
    // In the last target a correct state follows a wrong one and must not rescue the request.
    for (const std::string target : {"/", "/favicon.ico", "/?state=the-state", "/?code=c",
                                     "/?code=c&state=wrong", "/?code=c&state=", "/?code=&state=the-state",
                                     "/?code=c&state=THE-STATE", "/?state=wrong&code=c&state=the-state"}) {
        LoopbackReply reply;
        ASSERT_NO_THROW(reply = handler.do_GET(target)) << target;
        // The browser gets the same finished page whether or not its request was accepted, so the
        // reply alone does not tell the two apart.
        EXPECT_EQ(reply.status, 200) << target;
        EXPECT_EQ(reply.content_type, "text/html");
        EXPECT_EQ(
            reply.body,
            "<html><head><meta http-equiv='refresh'></head><body>Caldrix authentication finished. Please "
            "return to the KiCad Integration.</body></html>");
        EXPECT_FALSE(state.access_token_available) << target;
        EXPECT_EQ(state.access_token, "");
    }
}

TEST_F(HandlerDecisions, NoSignInRunningMeansNoStateMatches) {
    // With an empty expected state, a plain comparison would accept an empty or absent one. The
    // handler has to refuse both, or these calls would reach the exchange and throw.
    state.initial_state.clear();
    EXPECT_NO_THROW(MFAhandler(state).do_GET("/?code=c&state="));
    EXPECT_NO_THROW(MFAhandler(state).do_GET("/?code=c"));
}

TEST_F(HandlerDecisions, TheMatchingStateSendsTheExchange) {
    // The exchange is attempted (and fails on the closed port): proof the two tests above are not
    // passing merely because no exchange can ever be sent.
    EXPECT_ANY_THROW(MFAhandler(state).do_GET("/?code=c&state=the-state"));
    // An exchange that fails must not mark a token as available.
    EXPECT_FALSE(state.access_token_available);
}

}  // namespace
}  // namespace caldrix
