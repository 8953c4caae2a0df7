#pragma once
// A client wired to its own in-process substitute service over real HTTPS, with its own settings file.
#include <gtest/gtest.h>

#include <memory>

#include "caldrix_sdk/caldrix_api.h"
#include "common/constants.h"
#include "substitute/substitute_server.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace caldrix::test {

// Demo fixture accounts by name (values in support/service_fixture.h).
inline constexpr const char* ALICE = ADMIN_USER;  // admin of "Acme Electronics" (not enforced)
inline constexpr const char* ALICE_PASSWORD = ADMIN_PASSWORD;
inline constexpr const char* BOB = EDITOR_USER;  // member, permission "w"
inline constexpr const char* BOB_PASSWORD = EDITOR_PASSWORD;
inline constexpr const char* ERIN = ENFORCED_ADMIN_USER;  // admin of "Globex Hardware" (enforced)
inline constexpr const char* ERIN_PASSWORD = ENFORCED_ADMIN_PASSWORD;

inline Deployment deployment_of(const substitute::SubstituteServer& server) {
    return Deployment::from_json_text(to_json_text(server.deployment_json()), "substitute");
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<substitute::SubstituteServer>();
        server->start();
        api = make_client();
    }

    // A fresh client on the same settings file (as after a restart). secrets: the credential store,
    // none keeps the tokens in the file.
    std::unique_ptr<CaldrixAPI> make_client(std::shared_ptr<platform::SecretStore> secrets = nullptr) {
        config = std::make_shared<ConfigManager>(Json::object(), settings_file, std::move(secrets));
        return std::make_unique<CaldrixAPI>(deployment_of(*server), config);
    }

    void sign_in(const std::string& user, const std::string& password) {
        api->get_access_token(user, password);
        ASSERT_TRUE(api->check_user_profile());
    }

    std::string stored(const char* key) const {
        const Json value = config->get(key);
        return value.is_string() ? value.get<std::string>() : std::string();
    }

    // The substitute answers requests to path (and method, when given) with status and body instead.
    void answer_with(const std::string& path, int status, std::string body, const std::string& method = "",
                     int times = -1, std::string content_type = "application/json") {
        substitute::FaultRule rule;
        rule.method = method;
        rule.path = path;
        rule.status = status;
        rule.body = std::move(body);
        rule.content_type = std::move(content_type);
        rule.times = times;
        server->add_fault(rule);
    }

    std::size_t renewals() const { return server->count_requests("POST", "/v1/oauth/token/renew"); }

    // Journal entries for one method and path, in order.
    std::vector<substitute::JournalEntry> requests(const std::string& method, const std::string& path) const {
        std::vector<substitute::JournalEntry> out;
        for (auto& entry : server->journal())
            if (entry.method == method && entry.path == path) out.push_back(entry);
        return out;
    }

    TempDir dir{"caldrix-service"};
    std::filesystem::path settings_file = dir / "caldrix_settings.json";
    std::unique_ptr<substitute::SubstituteServer> server;
    std::shared_ptr<ConfigManager> config;
    std::unique_ptr<CaldrixAPI> api;
};

// The process's log file (HOME is private to the test process).
inline std::filesystem::path log_file() {
    return constants::LOG_FOLDER() / std::string(constants::LOG_FILE_NAME);
}

}  // namespace caldrix::test
