// The browser sign-in end to end with real headless Chromium (driven by tests/browser/mfa_sign_in.js
// through playwright-core): session token from the substitute identity provider, the sign-out page
// continuing to the authorization page, the second-factor form, the redirect to the loopback port on
// the real predefined ports, the PKCE-verified code exchange and the stored tokens; twice in one
// process. Screenshots of the final page go to <build>/test-artifacts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "browser_signin_support.h"
#include "chromium_driver.h"
#include "caldrix_sdk/caldrix_handler.h"
#include "caldrix_sdk/pkce.h"
#include "platform/process.h"
#include "support/service_fixture.h"

namespace caldrix::test {
namespace {

class BrowserSignIn : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ChromiumLauncher::missing_setup(), "");
        std::filesystem::create_directories(artifacts);
    }

    std::vector<substitute::JournalEntry> requests(const std::string& method, const std::string& path) {
        std::vector<substitute::JournalEntry> out;
        for (auto& entry : service.server().journal())
            if (entry.method == method && entry.path == path) out.push_back(entry);
        return out;
    }

    std::filesystem::path artifacts = binary_dir() / "test-artifacts";
    // Other test processes that bind the fixed loopback ports wait while Chromium is redirected here.
    LoopbackPortsLock ports;
    ServiceFixture service;
    std::unique_ptr<CaldrixAPI> api = service.client();
};

TEST_F(BrowserSignIn, SecondFactorAccountSignsInThroughChromiumTwiceInOneProcess) {
    auto& server = service.server();
    const SecondFactorUser user = second_factor_user();
    const std::string authorize = "/oauth2/" + server.auth_server_id() + "/v1/authorize";

    // Such an account cannot sign in by password; that is why the browser is needed.
    EXPECT_THROW(api->get_access_token(user.username, user.password), CaldrixAPIError);

    std::string first_access_token;
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("sign-in " + std::to_string(round));
        server.clear_journal();
        const std::string session = get_session_token(*api, user.username, user.password);

        ChromiumLauncher chromium(server.server_spki_sha256(), user.code,
                                  artifacts / ("browser_signin_" + std::to_string(round) + ".png"));
        std::string error;
        try {
            mfa_authorize(*api, session, {.open_browser = std::ref(chromium)});
        } catch (const std::exception& e) {
            error = e.what();
        }
        const platform::ProcessResult& driver = chromium.finish();
        ASSERT_EQ(error, "") << "driver exit " << driver.exit_code << "\n" << driver.stderr_text;
        ASSERT_EQ(driver.exit_code, 0) << driver.stderr_text;
        EXPECT_EQ(chromium.opened().find('&'), std::string::npos);

        // What the user went through: the sign-out page, the authorization page, the loopback page.
        const Json report = parse_json_text(driver.stdout_text);
        const std::string redirect_uri = requests("GET", authorize).at(0).param("redirect_uri");
        EXPECT_EQ(report["finalOrigin"], redirect_uri);
        EXPECT_EQ(report["finalText"],
                  "Caldrix authentication finished. Please return to the KiCad Integration.");
        const std::string visited = to_json_text(report["visited"]);
        EXPECT_NE(visited.find(authorize), std::string::npos) << visited;
        const auto signout = requests("GET", "/login/signout");
        ASSERT_EQ(signout.size(), 1u);  // answered with a redirect, so no page of its own
        EXPECT_EQ(signout[0].status, 302);
        EXPECT_EQ(
            signout[0].param("fromURI").rfind(server.login_url() + authorize + "?response_type=code&", 0), 0u)
            << signout[0].param("fromURI");
        EXPECT_EQ(redirect_uri.rfind("http://localhost:", 0), 0u);
        const int port = std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1));
        EXPECT_NE(std::find(MFA_PORTS.begin(), MFA_PORTS.end(), port), MFA_PORTS.end()) << port;

        // The identity provider checked the second factor, and the service the PKCE verifier.
        EXPECT_EQ(requests("POST", authorize + "/verify").size(), 1u);
        const auto exchange = requests("POST", "/code-exchange");
        ASSERT_EQ(exchange.size(), 1u);
        EXPECT_EQ(exchange[0].status, 200);
        const Json body = parse_json_text(exchange[0].body);
        EXPECT_EQ(body["redirect_uri"], redirect_uri);
        EXPECT_EQ(pkce::code_challenge(body["code_verifier"].get<std::string>()),
                  requests("GET", authorize).at(0).param("code_challenge"));

        // Stored like a password sign-in and good for the profile.
        const Json access = api->config().get("accessToken");
        ASSERT_TRUE(access.is_string());
        EXPECT_TRUE(api->config().get("refreshToken").is_string());
        ASSERT_TRUE(api->check_user_profile());
        EXPECT_EQ(api->username(), user.username);
        if (round == 1)
            first_access_token = access.get<std::string>();
        else
            EXPECT_NE(access.get<std::string>(), first_access_token);

        EXPECT_TRUE(port_is_free(port)) << "the loopback server still holds " << port;
        api->sign_out();
    }
}

}  // namespace
}  // namespace caldrix::test
