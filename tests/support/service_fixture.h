#pragma once
// A running substitute service and signed-in clients against it, over real HTTPS. Header-only, so
// only test programs that link caldrix_sdk and caldrix_substitute pull it in.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "caldrix_sdk/caldrix_api.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "substitute/substitute_server.h"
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

// Holds the service's answers to method + path (every such request, until released): the client
// sees a request under way for as long as the test wants, however fast or slow the machine. The
// requests go on when released, when this object ends, or after WAIT_LIMIT at the latest.
class RequestHold {
  public:
    RequestHold(substitute::SubstituteServer& server, const std::string& method, const std::string& path)
        : request_(method + " " + path) {
        substitute::FaultRule rule;
        rule.method = method;
        rule.path = path;
        rule.hold = [state = state_] {
            std::unique_lock lock(state->mutex);
            ++state->arrived;
            state->changed.notify_all();
            state->changed.wait_for(lock, WAIT_LIMIT, [&] { return state->released; });
        };
        server.add_fault(rule);
    }
    ~RequestHold() { release(); }
    RequestHold(const RequestHold&) = delete;
    RequestHold& operator=(const RequestHold&) = delete;

    // Until a request is being held.
    ::testing::AssertionResult wait_arrived() {
        std::unique_lock lock(state_->mutex);
        return wait_until(request_ + " to reach the service", state_->changed, lock,
                          [&] { return state_->arrived > 0; });
    }
    void release() {
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;        // guarded by mutex
        bool released = false;  // guarded by mutex
    };
    std::string request_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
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
