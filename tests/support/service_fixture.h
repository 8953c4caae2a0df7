#pragma once
// A running substitute service and signed-in clients against it, over real HTTPS. Header-only, so
// only test programs that link caldrix_sdk and caldrix_substitute pull it in.
#include <memory>
#include <string>

#include "caldrix_sdk/caldrix_api.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "substitute/substitute_server.h"
#include "support/request_hold.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix::test {

class ServiceFixture {
  public:
    explicit ServiceFixture(substitute::ServerOptions options = {})
        : server_(with_output(std::move(options))) {
        server_.start();
        server_.write_deployment(dir_ / "deployment.json");
        deployment_ = Deployment::from_file(dir_ / "deployment.json");
    }

    substitute::SubstituteServer& server() { return server_; }
    const Deployment& deployment() const { return deployment_; }
    const TempDir& dir() const { return dir_; }

    // A client with its own settings file (tokens kept in that file), not signed in.
    std::unique_ptr<CaldrixAPI> client(const std::string& settings_name = "settings.json") {
        auto config = std::make_shared<ConfigManager>(Json::object(), dir_ / settings_name);
        return std::make_unique<CaldrixAPI>(deployment_, config);
    }

    // A client signed in by password, with the user's profile read.
    std::unique_ptr<CaldrixAPI> signed_in(const std::string& username, const std::string& password) {
        auto api = client("settings-" + username + ".json");
        api->get_access_token(username, password);
        if (!api->check_user_profile()) throw std::runtime_error("profile of " + username + " not readable");
        return api;
    }

  private:
    substitute::ServerOptions with_output(substitute::ServerOptions options) {
        if (options.output_dir.empty()) options.output_dir = dir_ / "substitute";
        return options;
    }

    TempDir dir_{"caldrix-service"};
    substitute::SubstituteServer server_;
    Deployment deployment_;
};

// Demo fixture accounts (tools/substitute/fixtures/demo.json).
inline constexpr const char* ADMIN_USER = "alice@acme.example";
inline constexpr const char* ADMIN_PASSWORD = "alice-demo-1";
inline constexpr const char* EDITOR_USER = "bob@acme.example";
inline constexpr const char* EDITOR_PASSWORD = "bob-demo-1";
inline constexpr const char* READER_USER = "carol@acme.example";
inline constexpr const char* READER_PASSWORD = "carol-demo-1";
inline constexpr const char* VIEWER_USER = "victor@acme.example";
inline constexpr const char* VIEWER_PASSWORD = "victor-demo-1";
inline constexpr const char* ENFORCED_ADMIN_USER =
    "erin@globex.example";  // admin of a team that enforces settings
inline constexpr const char* ENFORCED_ADMIN_PASSWORD = "erin-demo-1";

}  // namespace caldrix::test
