#include <gtest/gtest.h>

#include "common/constants.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

const char* kGood =
    R"({"webPrefix": "https://app.", "apiPrefix": "https://api.", "loginPrefix": "https://login.",
  "caBundle": null,
  "environments": {
    "Development": {"webUrl": "https://app.dev.localhost:8443", "clientId": "0oaDEV0000000000000a", "authServerId": "ausDEV00000000000000"},
    "Stage": {"webUrl": "https://app.stage.localhost:8443", "clientId": "0oaSTG0000000000000a", "authServerId": "ausSTG00000000000000"},
    "Production": {"webUrl": "https://app.localhost:8443", "clientId": "0oaPRD0000000000000a", "authServerId": "ausPRD00000000000000"}}})";

TEST(Deployment, DerivesApiAndLoginUrlsFromTheWebUrl) {
    const auto d = Deployment::from_json_text(kGood, "test");
    EXPECT_EQ(d.api_url("Stage"), "https://api.stage.localhost:8443");
    EXPECT_EQ(d.login_url("Production"), "https://login.localhost:8443");
    EXPECT_EQ(d.environment("Development").client_id, "0oaDEV0000000000000a");
    EXPECT_TRUE(d.ca_bundle.empty());
    EXPECT_THROW(d.environment("Nowhere"), std::out_of_range);
}

TEST(Deployment, IncompleteOrUnreadableFilesFailWithAClearMessage) {
    struct Case {
        const char* name;
        std::string text;
        const char* message_part;
    };
    std::string no_stage = kGood;
    no_stage.replace(no_stage.find("\"Stage\""), 7, "\"Stagy\"");
    std::string bad_ca = kGood;
    bad_ca.replace(bad_ca.find("null"), 4, "\"/no/such/ca.pem\"");
    std::string no_client = kGood;
    no_client.replace(no_client.find("\"clientId\": \"0oaPRD"), 10, "\"client\"  ");
    const Case cases[] = {
        {"not json", "{", "not valid JSON"},
        {"missing environment", no_stage, "environment \"Stage\" is missing"},
        {"unreadable CA bundle", bad_ca, "/no/such/ca.pem"},
        {"missing client id", no_client,
         "\"clientId\" is missing or not a text in environment \"Production\""},
        {"missing prefix", R"({"apiPrefix": "x"})", "\"webPrefix\""},
    };
    for (const auto& c : cases) {
        try {
            Deployment::from_json_text(c.text, "/etc/deploy.json");
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("/etc/deploy.json"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(Deployment::from_file("/no/such/deployment.json"), std::runtime_error);
}

TEST(Constants, PathsLiveInTheUserFolderAndLinksPointToProduction) {
    EXPECT_EQ(constants::USER_FOLDER(), constants::HOME_FOLDER() / "caldrix_kicad_integration");
    EXPECT_EQ(constants::LOCK_FILE().filename(), ".caldrix_app.lock");
    EXPECT_EQ(constants::THUMBNAILS_FOLDER(), constants::USER_FOLDER() / "output" / "thumbnails");
    EXPECT_EQ(constants::ENV_OPTIONS().back(), "Production");
    EXPECT_EQ(constants::CREATE_ACCOUNT_LINK(), constants::CALDRIX_URL() + "/sign-up");
    EXPECT_EQ(constants::FORGOT_PASSWORD_LINK(), constants::CALDRIX_URL() + "/password-recovery-request");
    for (const auto& env : constants::DEPLOYMENT().environments) {
        EXPECT_EQ(env.client_id.size(), 20u);
        EXPECT_EQ(env.auth_server_id.size(), 20u);
    }
    EXPECT_EQ(constants::TEMPLATE_DEFAULT, " ");
}

}  // namespace
}  // namespace caldrix
