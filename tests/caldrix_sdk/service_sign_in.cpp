// Password sign-in, the token lock and renewal, the profile and sign-out, against the substitute.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <memory>
#include <thread>

#include "common/jwt_helper.h"
#include "service_fixture.h"

namespace caldrix::test {
namespace {

using SignInTest = ServiceTest;

TEST_F(SignInTest, PasswordSignInSendsTheFormInOrderAndStoresBothTokens) {
    api->get_access_token(ALICE, ALICE_PASSWORD);
    const auto entries = requests("POST", "/v1/oauth/token");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(entries[0].header("Accept"), "application/json");
    EXPECT_EQ(entries[0].body,
              "grant_type=password&username=alice%40acme.example&password=alice-demo-1&plugin=" +
                  http::form_encode({{"p", "Name: KiCad Integration, Version: " + constants::VERSION()}})
                      .substr(2));

    EXPECT_EQ(JWTHelper::get_username(stored(ConfigKeys::ACCESS_TOKEN)), ALICE);
    EXPECT_FALSE(stored(ConfigKeys::REFRESH_TOKEN).empty());
    // Saved: a restarted client finds the tokens and reads the profile with them.
    auto restarted = make_client();
    EXPECT_TRUE(restarted->check_user_profile());
    EXPECT_EQ(restarted->username(), ALICE);
}

TEST_F(SignInTest, RefusedSignInRaisesTheAuthorizationError) {
    EXPECT_THROW(api->get_access_token(ALICE, "wrong password"), CaldrixAPIAuthorizationError);
    EXPECT_TRUE(config->get(ConfigKeys::ACCESS_TOKEN).is_null());
    // A sign-in answered with nothing counts as refused too.
    answer_with("/v1/oauth/token", 200, "");
    try {
        api->get_access_token(ALICE, ALICE_PASSWORD);
        FAIL() << "no error";
    } catch (const CaldrixAPIAuthorizationError& e) {
        EXPECT_EQ(e.message, "Unauthorized");
    }
}

TEST_F(SignInTest, ProfileSetsTheUserStateAndSignOutForgetsIt) {
    EXPECT_FALSE(api->check_user_profile()) << "no token stored yet";
    EXPECT_TRUE(server->journal().empty());

    sign_in(ALICE, ALICE_PASSWORD);
    const UserState state = api->user_state();
    EXPECT_EQ(state.username, ALICE);
    EXPECT_EQ(state.team_name, "Acme Electronics");
    EXPECT_EQ(state.user_permission, "w");
    EXPECT_TRUE(state.is_admin);
    const auto profile = requests("GET", "/v1/api/identity/userprofile");
    ASSERT_EQ(profile.size(), 1u);
    ASSERT_EQ(profile[0].params.size(), 2u);
    EXPECT_EQ(profile[0].params[0].first, "token");
    EXPECT_EQ(profile[0].params[0].second, stored(ConfigKeys::ACCESS_TOKEN));
    EXPECT_EQ(profile[0].params[1], (std::pair<std::string, std::string>{"user", ALICE}));

    api->set_team_settings(Serializable{{"thumbnailMethod", "x"}});
    const std::size_t before = server->journal().size();
    api->sign_out();
    EXPECT_EQ(server->journal().size(), before) << "sign-out sends nothing";
    EXPECT_EQ(api->username(), ALICE) << "kept for the next sign-in";
    EXPECT_FALSE(api->is_admin());
    EXPECT_EQ(api->user_permission(), std::nullopt);
    EXPECT_EQ(api->team_name(), std::nullopt);
    EXPECT_EQ(api->team_settings(), std::nullopt);
    const std::string file = read_file(settings_file);
    EXPECT_EQ(file.find("accessToken"), std::string::npos) << file;
    EXPECT_EQ(file.find("refreshToken"), std::string::npos) << file;
    EXPECT_THROW(api->_get_token(), CaldrixAPIAuthorizationError);
}

TEST_F(SignInTest, ProfileWithoutEmailOrUnreadableTokenGivesNoProfile) {
    sign_in(BOB, BOB_PASSWORD);
    // An access token that is no JWT: no user name, so no request and no profile.
    api->store_tokens("garbage", stored(ConfigKeys::REFRESH_TOKEN));
    const std::size_t before = server->journal().size();
    EXPECT_TRUE(api->get_user_info().is_null());
    EXPECT_FALSE(api->check_user_profile());
    EXPECT_EQ(server->journal().size(), before);
    EXPECT_EQ(api->username(), std::nullopt);

    // A profile answer without "userEmail".
    api->get_access_token(BOB, BOB_PASSWORD);
    answer_with("/v1/api/identity/userprofile", 200, R"({"teamName": "Acme Electronics"})");
    EXPECT_FALSE(api->check_user_profile());
}

TEST_F(SignInTest, TokenIsRenewedOnlyWithinTheMargin) {
    sign_in(BOB, BOB_PASSWORD);
    const std::string refresh = stored(ConfigKeys::REFRESH_TOKEN);

    // Two minutes left: used unchanged.
    const std::string fresh = server->issue_access_token(BOB, "Production", std::chrono::seconds(120));
    api->store_tokens(fresh, refresh);
    EXPECT_EQ(api->_get_token(), fresh);
    EXPECT_EQ(renewals(), 0u);

    // 59 seconds left: renewed once, with the stored refresh token, and both new tokens are stored.
    const std::string expiring = server->issue_access_token(BOB, "Production", std::chrono::seconds(59));
    api->store_tokens(expiring, refresh);
    const std::string renewed = api->_get_token();
    EXPECT_NE(renewed, expiring);
    EXPECT_EQ(renewals(), 1u);
    const auto renewal = requests("POST", "/v1/oauth/token/renew");
    EXPECT_EQ(Json::parse(renewal[0].body), (Json{{"refresh_token", refresh}}));
    EXPECT_EQ(renewal[0].header("Content-Type"), "application/json");
    EXPECT_EQ(stored(ConfigKeys::ACCESS_TOKEN), renewed);
    EXPECT_NE(stored(ConfigKeys::REFRESH_TOKEN), refresh) << "the service rotates refresh tokens";
    EXPECT_EQ(api->_get_token(), renewed);
    EXPECT_EQ(renewals(), 1u);
}

TEST_F(SignInTest, TenConcurrentRequestsNearExpiryCauseOneRenewal) {
    sign_in(BOB, BOB_PASSWORD);
    api->store_tokens(server->issue_access_token(BOB, "Production", std::chrono::seconds(30)),
                      stored(ConfigKeys::REFRESH_TOKEN));
    server->clear_journal();

    std::vector<std::thread> threads;
    std::vector<Json> answers(10);
    std::vector<std::string> failures(10);
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] {
            try {
                answers[i] = api->get_template_list();
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(failures[i], "") << i;
        EXPECT_TRUE(answers[i].is_array()) << i;
    }
    EXPECT_EQ(renewals(), 1u);
    const auto reads = requests("GET", "/v1/api/document/templates/mine");
    ASSERT_EQ(reads.size(), 10u);
    for (const auto& read : reads) EXPECT_EQ(read.param("token"), stored(ConfigKeys::ACCESS_TOKEN));
}

TEST_F(SignInTest, RefusedRenewalRaisesAndKeepsTheTokens) {
    sign_in(BOB, BOB_PASSWORD);
    const std::string expiring = server->issue_access_token(BOB, "Production", std::chrono::seconds(10));
    const std::string refresh = stored(ConfigKeys::REFRESH_TOKEN);
    api->store_tokens(expiring, refresh);
    server->revoke_refresh_tokens(BOB);
    EXPECT_THROW(api->get_catalog_list(), CaldrixAPIAuthorizationError);
    EXPECT_EQ(renewals(), 1u);
    EXPECT_EQ(requests("GET", "/v1/api/graph/user/inventories").size(), 0u) << "no request with a dead token";
    EXPECT_EQ(stored(ConfigKeys::ACCESS_TOKEN), expiring);
    EXPECT_EQ(stored(ConfigKeys::REFRESH_TOKEN), refresh);

    // An empty renewal answer is refused as well.
    answer_with("/v1/oauth/token/renew", 201, "");
    try {
        api->_refresh_token();
        FAIL() << "no error";
    } catch (const CaldrixAPIAuthorizationError& e) {
        EXPECT_EQ(e.message, "Unauthorized");
    }
}

// A shared token file that cannot take the renewed tokens stops the renewals: the file still holds
// the refresh token the service just retired, and reading it back to renew again would send it.
TEST_F(SignInTest, ASharedTokenFileThatCannotBeWrittenStopsEveryFurtherRenewal) {
    sign_in(BOB, BOB_PASSWORD);
    const std::filesystem::path file = dir / "tokens.json";
#ifdef _WIN32
    // Held open unshared, as another program may: its lock works, reading and replacing it never.
    // (A folder in its place would not do: Wine's ReplaceFileW moves a folder in the way aside.)
    test::write_file(file, "{}");
    const std::unique_ptr<void, decltype(&::CloseHandle)> held(
        ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), &::CloseHandle);
    ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
#else
    std::filesystem::create_directories(file);  // a folder in its place: its lock works, writing it never
#endif
    api->share_tokens({file, nullptr});
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            api->_refresh_token();
            FAIL() << "attempt " << attempt << ": the renewal went through";
        } catch (const std::runtime_error& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("The new tokens could not be written to " + file.string() + ": ", 0), 0u)
                << message;
            EXPECT_NE(message.find("Sign in again"), std::string::npos) << message;
        }
    }
    EXPECT_EQ(renewals(), 1u) << "renewed again after the tokens could not be kept";
}

TEST_F(SignInTest, TokenWithoutExpiryIsRenewedBeforeUse) {
    sign_in(BOB, BOB_PASSWORD);
    // Header {"alg":"none"}, payload {"sub":"bob@acme.example"}: readable, but no "exp".
    api->store_tokens("eyJhbGciOiJub25lIn0.eyJzdWIiOiJib2JAYWNtZS5leGFtcGxlIn0.",
                      stored(ConfigKeys::REFRESH_TOKEN));
    EXPECT_TRUE(api->get_template_list().is_array());
    EXPECT_EQ(renewals(), 1u);
}

}  // namespace
}  // namespace caldrix::test
