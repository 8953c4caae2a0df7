#pragma once
// Shared set-up of the substitute's service tests: a server on an ephemeral port with the demo fixture
// and a libcurl client that trusts only its generated CA.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "substitute/substitute_server.h"
#include "substitute_test_client.h"

namespace caldrix::test {

using substitute::SubstituteServer;

inline constexpr const char* kAlice = "alice@acme.example";  // team administrator
inline constexpr const char* kBob = "bob@acme.example";      // "w", "r" on Connectors
inline constexpr const char* kCarol = "carol@acme.example";  // "r"
inline constexpr const char* kVictor = "victor@acme.example";
inline constexpr const char* kMfa = "mfa@acme.example";  // second factor 246810
inline constexpr const char* kErin = "erin@globex.example";
inline constexpr const char* kPassives = "5f1e00000000000000000001";
inline constexpr const char* kConnectors = "5f1e00000000000000000002";
inline constexpr const char* kGlobexParts = "5f1e00000000000000000101";
inline constexpr const char* kStandardTemplate = "5f1e00000000000000000201";

inline std::string demo_password(const std::string& user) {
    return user.substr(0, user.find('@')) + "-demo-1";
}

class SubstituteTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_ = std::make_unique<SubstituteServer>(options());
        server_->start();
        client_ = std::make_unique<HttpsClient>(server_->ca_file().string());
    }
    virtual substitute::ServerOptions options() { return {}; }

    SubstituteServer& server() { return *server_; }
    HttpsClient& client() { return *client_; }
    std::string api(const std::string& path, const std::string& env = "Production") {
        return server_->api_url(env) + path;
    }
    std::string login(const std::string& path, const std::string& env = "Production") {
        return server_->login_url(env) + path;
    }
    std::string web(const std::string& path, const std::string& env = "Production") {
        return server_->web_url(env) + path;
    }

    // Password sign-in; the answer's members.
    Json sign_in(const std::string& user, const std::string& env = "Production") {
        auto reply = client().post_form(api("/v1/oauth/token", env),
                                        "grant_type=password&username=" + HttpsClient::escape(user) +
                                            "&password=" + HttpsClient::escape(demo_password(user)) +
                                            "&plugin=Name%3A%20KiCad%20Integration");
        EXPECT_EQ(reply.status, 200) << reply.body;
        return Json::parse(reply.body);
    }
    std::string token(const std::string& user) { return sign_in(user)["access_token"].get<std::string>(); }

    // GET of an API path with the token; the parsed answer, after checking the status.
    Json api_get(const std::string& path, const std::string& access_token, long expected = 200) {
        const std::string sep = path.find('?') == std::string::npos ? "?" : "&";
        auto reply = client().get(api(path + sep + "token=" + HttpsClient::escape(access_token)));
        EXPECT_EQ(reply.status, expected) << path << ": " << reply.body;
        return reply.body.empty() ? Json() : Json::parse(reply.body);
    }
    HttpsReply api_send(const std::string& method, const std::string& path, const std::string& access_token,
                        const Json& body) {
        return client().send_json(method, api(path + "?token=" + HttpsClient::escape(access_token)),
                                  body.dump());
    }

    std::unique_ptr<SubstituteServer> server_;
    std::unique_ptr<HttpsClient> client_;
};

}  // namespace caldrix::test
