// The browser sign-in against the substitute identity provider over real HTTPS. The "browser" here
// walks the sign-out and authorization pages with plain requests (accounts without a second factor
// are sent straight back to the loopback port); the browser-labelled test drives real Chromium.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "browser_signin_support.h"
#include "caldrix_sdk/caldrix_handler.h"
#include "caldrix_sdk/pkce.h"
#include "support/service_fixture.h"

namespace caldrix::test {
namespace {

constexpr const char* PAGE =
    "<html><head><meta http-equiv='refresh'></head><body>Caldrix authentication finished. Please return to "
    "the KiCad Integration.</body></html>";
constexpr const char* NO_TOKEN = "Authorization failed. No access token obtained.";

std::string log_text() {
    return read_file(constants::LOG_FOLDER() / std::string(constants::LOG_FILE_NAME));
}

// The message of the std::runtime_error that f throws ("" when it throws nothing).
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string header_as_sent(const substitute::JournalEntry& entry, const std::string& name) {
    for (const auto& [key, value] : entry.headers)
        if (key == name) return value;
    return "<no header named exactly " + name + ">";
}

class BrowserSignInService : public ::testing::Test {
  protected:
    // These sign-ins listen on any free port, which the identity provider must then accept.
    BrowserSignInService() {
        service.server().merge_state({{"redirectUris", {{"Production", {substitute::kAnyLocalhostPort}}}}});
    }

    substitute::SubstituteServer& server() { return service.server(); }
    std::string ca() { return server().ca_file().string(); }
    std::string authorize_path() { return "/oauth2/" + server().auth_server_id() + "/v1/authorize"; }

    // What a browser does with the opened text for an account without a second factor: the sign-out
    // page continues to the authorization request, which redirects to the loopback port with a code.
    std::string loopback_redirect_of(const std::string& opened) {
        const Fetched signout = fetch(opened, ca());
        EXPECT_EQ(signout.status, 302) << signout.body << signout.error;
        const Fetched authorize = fetch(signout.location, ca());
        EXPECT_EQ(authorize.status, 302) << authorize.body << authorize.error;
        EXPECT_EQ(authorize.location.rfind("http://localhost:", 0), 0u) << authorize.location;
        return authorize.location;
    }

    std::vector<substitute::JournalEntry> requests(const std::string& method, const std::string& path) {
        std::vector<substitute::JournalEntry> out;
        for (auto& entry : server().journal())
            if (entry.method == method && entry.path == path) out.push_back(entry);
        return out;
    }

    std::string stored(const char* key) {
        const Json value = api->config().get(key);
        return value.is_string() ? value.get<std::string>() : "";
    }

    ServiceFixture service;
    std::unique_ptr<CaldrixAPI> api = service.client();
};

TEST_F(BrowserSignInService, SessionTokenComesFromTheIdentityProviderOrTheSignInFails) {
    const std::string token = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);
    EXPECT_FALSE(token.empty());
    const auto sent = requests("POST", "/api/v1/authn");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, "login.localhost");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("Accept"), "application/json");
    const Json body = parse_json_text(sent[0].body);
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "username");
    EXPECT_EQ(body["username"], EDITOR_USER);
    EXPECT_EQ(body["password"], EDITOR_PASSWORD);
    // The request core's success line carries the answer with the session token hidden.
    EXPECT_EQ(log_text().find(token), std::string::npos);

    try {
        get_session_token(*api, EDITOR_USER, "wrong password");
        FAIL() << "a wrong password gave a session token";
    } catch (const CaldrixAPIError& e) {
        EXPECT_EQ(e.status_code, 401);
        EXPECT_EQ(e.message, "The credentials provided were invalid.");
    }

    substitute::FaultRule no_token;
    no_token.path = "/api/v1/authn";
    no_token.status = 200;
    no_token.body = R"({"status": "SUCCESS"})";
    server().add_fault(no_token);
    EXPECT_NE(error_of([&] { get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD); }).find("sessionToken"),
              std::string::npos);
}

TEST_F(BrowserSignInService, CodeExchangeWithPkceStoresTokensAndASecondSignInWorksAgain) {
    std::vector<std::string> states, access_tokens;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("sign-in " + std::to_string(round + 1));
        server().clear_journal();
        const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);

        std::string opened;
        Fetched reply;
        BrowserSignInOptions options;
        options.ports = {0};
        options.open_browser = [&](const std::string& url) {
            opened = url;
            reply = fetch(loopback_redirect_of(url));
        };
        mfa_authorize(*api, session, options);

        EXPECT_EQ(opened.find('&'), std::string::npos) << opened;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.content_type, "text/html");
        EXPECT_EQ(reply.body, PAGE);

        // Stored like a password sign-in, usable for the profile, and gone from the shared state.
        EXPECT_FALSE(stored("accessToken").empty());
        EXPECT_FALSE(stored("refreshToken").empty());
        ASSERT_TRUE(api->check_user_profile());
        EXPECT_EQ(api->username(), EDITOR_USER);
        {
            MFASharedState& shared = MFAhandler::shared_state();
            std::lock_guard lock(shared.mutex);
            EXPECT_EQ(shared.access_token, "");
            EXPECT_EQ(shared.refresh_token, "");
        }

        // The authorization request as the identity provider received it, members in order.
        const auto authorize = requests("GET", authorize_path());
        ASSERT_EQ(authorize.size(), 1u);
        std::vector<std::string> names;
        for (const auto& [name, value] : authorize[0].params) names.push_back(name);
        EXPECT_EQ(names,
                  (std::vector<std::string>{"response_type", "scope", "redirect_uri", "client_id", "state",
                                            "code_challenge", "code_challenge_method", "sessionToken"}));
        EXPECT_EQ(authorize[0].param("scope"), "openid profile offline_access email");
        EXPECT_EQ(authorize[0].param("client_id"), server().client_id());
        EXPECT_EQ(authorize[0].param("sessionToken"), session);
        EXPECT_EQ(authorize[0].param("state").size(), 86u);
        const std::string redirect_uri = authorize[0].param("redirect_uri");
        EXPECT_EQ(redirect_uri.rfind("http://localhost:", 0), 0u);

        // The exchange: the verifier belongs to the challenge, the same redirect URI, accepted.
        const auto exchange = requests("POST", "/code-exchange");
        ASSERT_EQ(exchange.size(), 1u);
        EXPECT_EQ(exchange[0].host, "api.localhost");
        EXPECT_EQ(exchange[0].status, 200);
        EXPECT_EQ(header_as_sent(exchange[0], "Content-type"), "application/json");
        EXPECT_EQ(header_as_sent(exchange[0], "Accept"), "*/*");
        const Json body = parse_json_text(exchange[0].body);
        std::vector<std::string> members;
        for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
        EXPECT_EQ(members, (std::vector<std::string>{"code", "redirect_uri", "code_verifier"}));
        EXPECT_EQ(body["redirect_uri"], redirect_uri);
        const std::string verifier = body["code_verifier"].get<std::string>();
        EXPECT_EQ(verifier.size(), 64u);
        EXPECT_EQ(pkce::code_challenge(verifier), authorize[0].param("code_challenge"));

        states.push_back(authorize[0].param("state"));
        access_tokens.push_back(stored("accessToken"));
        api->sign_out();
    }
    EXPECT_NE(states[0], states[1]);
    EXPECT_NE(access_tokens[0], access_tokens[1]);
}

TEST_F(BrowserSignInService, GetsWithoutCodeOrWithAnotherStateExchangeNothingAndTheWaitEnds) {
    const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);
    std::vector<Fetched> replies;
    std::string opened;
    BrowserSignInOptions options;
    options.ports = {0};
    options.wait = std::chrono::seconds(2);
    int ticks = 0;
    options.while_waiting = [&] { ++ticks; };
    options.open_browser = [&](const std::string& url) {
        opened = url;
        // A real code from the identity provider, sent back with a state that is not the sign-in's.
        const std::string redirect = loopback_redirect_of(url);
        const std::string base = redirect.substr(0, redirect.find('/', 7));
        std::string state = raw_param(redirect, "state");
        state.back() = state.back() == 'A' ? 'B' : 'A';
        replies.push_back(fetch(base + "/favicon.ico"));
        replies.push_back(fetch(base + "/"));
        replies.push_back(fetch(base + "/?state=" + raw_param(redirect, "state")));
        replies.push_back(fetch(base + "/?code=" + raw_param(redirect, "code") + "&state=" + state));
    };
    EXPECT_EQ(error_of([&] { mfa_authorize(*api, session, options); }), NO_TOKEN);

    ASSERT_EQ(replies.size(), 4u);
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 200) << reply.error;
        EXPECT_EQ(reply.body, PAGE);
    }
    EXPECT_EQ(server().count_requests("POST", "/code-exchange"), 0u);
    EXPECT_EQ(stored("accessToken"), "");
    EXPECT_GT(ticks, 0);  // the waiting caller was given the chance to keep its window alive

    // The debug line shows the request with the session token hidden.
    const std::string log = log_text();
    EXPECT_NE(log.find("sessionToken=..."), std::string::npos);
    EXPECT_EQ(log.find(session), std::string::npos);
    EXPECT_NE(opened.find("sessionToken=" + session), std::string::npos);
}

TEST_F(BrowserSignInService, AnExchangeAnswerThatIsNotJsonLeavesTheBrowserWithoutPageAndTheSignInFails) {
    substitute::FaultRule gateway;
    gateway.method = "POST";
    gateway.path = "/code-exchange";
    gateway.status = 502;
    gateway.body = "<html><body>Bad gateway</body></html>";
    gateway.content_type = "text/html";
    server().add_fault(gateway);

    const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);
    Fetched reply;
    BrowserSignInOptions options;
    options.ports = {0};
    options.wait = std::chrono::seconds(2);
    options.open_browser = [&](const std::string& url) { reply = fetch(loopback_redirect_of(url)); };
    EXPECT_EQ(error_of([&] { mfa_authorize(*api, session, options); }), NO_TOKEN);

    EXPECT_EQ(requests("POST", "/code-exchange").size(), 1u);
    EXPECT_NE(reply.status, 200);
    EXPECT_EQ(reply.body.find("Caldrix authentication finished"), std::string::npos);
    EXPECT_EQ(stored("accessToken"), "");
}

// The two tests below bind the fixed ports the sign-in must use; LoopbackPortsLock keeps other test
// processes that do the same away meanwhile.
TEST_F(BrowserSignInService, Port3000HeldByAnotherProgramMovesTheRedirectTo9090) {
    LoopbackPortsLock ports;
    PortHolder other_program(3000);  // with SO_REUSEPORT, which must not let the sign-in share it
    ASSERT_FALSE(port_is_free(3000));
    ASSERT_TRUE(port_is_free(9090)) << "port 9090 is taken by a program outside these tests";

    EXPECT_EQ(get_mfa_free_port(), 9090);

    const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);
    std::string redirect_uri;
    Fetched reply;
    BrowserSignInOptions options;
    options.wait = std::chrono::seconds(1);
    options.open_browser = [&](const std::string& url) {
        redirect_uri = raw_param(authorization_request_of(url), "redirect_uri");
        reply = fetch("http://localhost:9090/");
    };
    EXPECT_EQ(error_of([&] { mfa_authorize(*api, session, options); }), NO_TOKEN);
    EXPECT_EQ(redirect_uri, "http://localhost:9090");
    EXPECT_EQ(reply.body, PAGE);  // the sign-in really serves there
    EXPECT_NE(log_text().find("Local port : 3000 is busy"), std::string::npos);
    EXPECT_TRUE(port_is_free(9090));  // and lets it go afterwards
}

TEST_F(BrowserSignInService, NoFreePortEndsTheSignInBeforeTheBrowserOpens) {
    LoopbackPortsLock ports;
    std::vector<std::unique_ptr<PortHolder>> holders;
    for (const int port : MFA_PORTS) {
        holders.push_back(std::make_unique<PortHolder>(port));
        ASSERT_FALSE(port_is_free(port)) << port;
    }
    const std::string expected = "Authorization failed. No free ports among: [3000, 9090, 9091, 9092]";
    EXPECT_EQ(error_of([] { get_mfa_free_port(); }), expected);

    bool opened = false;
    BrowserSignInOptions options;
    options.open_browser = [&](const std::string&) { opened = true; };
    EXPECT_EQ(error_of([&] { mfa_authorize(*api, "session", options); }), expected);
    EXPECT_FALSE(opened);
}

TEST_F(BrowserSignInService, WindowIsServedWhileTheEndWaitsForACodeExchangeInProgress) {
    RequestHold exchange(server(), "POST", "/code-exchange");
    const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);

    std::thread browser;
    Fetched reply;
    int served = 0;
    BrowserSignInOptions options;
    options.ports = {0};
    // The browser comes back at once and the exchange it starts is held at the service; the wait
    // for the browser then ends at once, with the exchange still under way.
    options.open_browser = [&](const std::string& url) {
        browser = std::thread([this, url, &reply] { reply = fetch(loopback_redirect_of(url)); });
        EXPECT_TRUE(exchange.wait_arrived());
    };
    options.wait = std::chrono::milliseconds(0);
    // Served three times while the exchange is held, which then goes on.
    options.while_waiting = [&] {
        if (++served == 3) exchange.release();
    };
    try {
        mfa_authorize(*api, session, options);
    } catch (const std::runtime_error&) {
        // whether the late tokens count is not the point here
    }
    browser.join();
    EXPECT_GE(served, 3) << "the end of the sign-in did not wait for the exchange, or froze meanwhile";
    EXPECT_EQ(requests("POST", "/code-exchange").size(), 1u);
    EXPECT_EQ(reply.body, PAGE) << reply.error;  // the browser got its page once the exchange was done
}

TEST_F(BrowserSignInService, SecondSignInStartedFromTheWaitIsRefusedNotDeadlocked) {
    const std::string session = get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD);
    std::string inner_error;
    BrowserSignInOptions inner;
    inner.ports = {0};
    inner.wait = std::chrono::milliseconds(100);
    inner.open_browser = [](const std::string&) {};
    BrowserSignInOptions options = inner;
    options.wait = std::chrono::milliseconds(300);
    options.while_waiting = [&] {
        if (!inner_error.empty()) return;
        try {
            mfa_authorize(*api, session, inner);
            inner_error = "<none>";
        } catch (const std::runtime_error& e) {
            inner_error = e.what();
        }
    };
    EXPECT_THROW(mfa_authorize(*api, session, options), std::runtime_error);
    EXPECT_EQ(inner_error, "A browser sign-in is already in progress.");
    // The refusal left the process able to sign in again.
    inner.open_browser = [&](const std::string& url) { fetch(loopback_redirect_of(url)); };
    inner.wait = std::chrono::seconds(30);
    mfa_authorize(*api, get_session_token(*api, EDITOR_USER, EDITOR_PASSWORD), inner);
    EXPECT_FALSE(stored("accessToken").empty());
}

}  // namespace
}  // namespace caldrix::test
