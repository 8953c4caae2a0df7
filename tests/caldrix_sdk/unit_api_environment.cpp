// Environments and the URLs derived from the deployment record.
#include <gtest/gtest.h>

#include "caldrix_sdk/caldrix_api.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

// Checks how a CaldrixAPI client turns a deployment record and a stored environment name into its
// URLs, client id, auth endpoint and CA bundle. The record made here lists three environments, and
// the fixture supplies a configuration backed by a settings path in a temporary directory. A
// choice made through one client therefore reaches a later one only after its configuration is
// saved. Unknown names are tried both as an argument and as stored text, because they fail at
// different points.
Deployment test_deployment() {
    Deployment d;
    d.ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
    d.environments = {
        {"Development", "https://app.dev.example.test", "devClient00000000001", "devAuth0000000000001"},
        {"Stage", "https://app.stage.example.test", "stgClient00000000002", "stgAuth0000000000002"},
        {"Production", "https://app.example.test:8443", "prdClient00000000003", "prdAuth0000000000003"},
    };
    return d;
}

struct EnvironmentTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path settings = dir / "caldrix_settings.json";
    // Each call makes a new manager over the same path, so two clients in one test share the file
    // but not their in-memory values.
    std::shared_ptr<ConfigManager> config() {
        return std::make_shared<ConfigManager>(Json::object(), settings);
    }
};

TEST_F(EnvironmentTest, NoStoredEnvironmentMeansProduction) {
    CaldrixAPI api(test_deployment(), config());
    EXPECT_EQ(api.get_environment(), std::nullopt);
    EXPECT_EQ(api.base_url(), "https://api.example.test:8443");
    EXPECT_EQ(api.get_api_url(), "https://api.example.test:8443");
    EXPECT_EQ(api.get_web_url(), "https://app.example.test:8443");
    EXPECT_EQ(api.get_login_url(), "https://login.example.test:8443");
    EXPECT_EQ(api.get_code_exchangeUrl(), "https://api.example.test:8443/code-exchange");
    EXPECT_EQ(api.get_signout_url(), "https://login.example.test:8443/login/signout");
    EXPECT_EQ(api.get_session_url(), "https://login.example.test:8443/api/v1/authn");
    EXPECT_EQ(api.get_client_id(), "prdClient00000000003");
    EXPECT_EQ(api.get_auth_endpoint(), "prdAuth0000000000003");
    EXPECT_EQ(api.ca_bundle(), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_EQ(CaldrixAPI::base_headers(),
              (Headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}}));
}

TEST_F(EnvironmentTest, SavedEnvironmentSwitchesEveryUrlWithoutWritingTheFile) {
    CaldrixAPI api(test_deployment(), config());
    api.save_environment("Stage");
    EXPECT_EQ(api.get_environment(), "Stage");
    EXPECT_EQ(api.base_url(), "https://api.stage.example.test");
    EXPECT_EQ(api.get_login_url(), "https://login.stage.example.test");
    EXPECT_EQ(api.get_client_id(), "stgClient00000000002");
    EXPECT_EQ(api.get_auth_endpoint(), "stgAuth0000000000002");
    EXPECT_FALSE(std::filesystem::exists(settings)) << "the sign-in that follows saves";

    // An unknown name changes nothing.
    EXPECT_THROW(api.save_environment("Moon"), std::invalid_argument);
    // The name has to be checked before anything is assigned, so both the stored name and the
    // derived URLs still belong to Stage after the throw.
    EXPECT_EQ(api.get_environment(), "Stage");
    EXPECT_EQ(api.base_url(), "https://api.stage.example.test");

    // A stored environment is used by the next client.
    api.config().save();
    CaldrixAPI next(test_deployment(), config());
    EXPECT_EQ(next.base_url(), "https://api.stage.example.test");
    api.save_environment("Production");
    // Production is kept as the absence of a stored name, so choosing it reads back the same as
    // never having chosen.
    EXPECT_EQ(api.get_environment(), std::nullopt);
}

TEST_F(EnvironmentTest, UnknownStoredEnvironmentFailsTheConstructor) {
    // The file must exist before the client is built. A bad name found in storage gives
    // runtime_error, while the same name passed to save_environment gives invalid_argument.
    test::write_file(settings, R"({"environment": "Moon"})");
    EXPECT_THROW(CaldrixAPI(test_deployment(), config()), std::runtime_error);
}

TEST_F(EnvironmentTest, CaBundleComesFromTheArgumentOrTheDeployment) {
    EXPECT_EQ(CaldrixAPI(test_deployment(), config(), "/tmp/other.pem").ca_bundle(), "/tmp/other.pem");
    EXPECT_EQ(CaldrixAPI(test_deployment(), config()).ca_bundle(), "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace
}  // namespace caldrix
