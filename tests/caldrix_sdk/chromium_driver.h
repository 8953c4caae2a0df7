#pragma once
// Real headless Chromium as the user's browser in the browser sign-in: tests/browser/mfa_sign_in.js
// (playwright-core) opens the URL, enters the second factor and lets the redirect reach the loopback
// port. Shared by the client's and the sign-in dialog's browser tests.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/serializable.h"
#include "platform/process.h"
#include "substitute/substitute_server.h"
#include "support/temp_dir.h"

namespace caldrix::test {

// A user of the demo fixture whose account asks for a second factor.
struct SecondFactorUser {
    std::string username, password, code;
};

inline SecondFactorUser second_factor_user() {
    const Json fixture = parse_json_text(read_file(substitute::demo_fixture_path()));
    for (const auto& user : fixture["users"])
        if (user.value("secondFactor", Json()).is_string() && user.value("password", Json()).is_string())
            return {user["username"], user["password"], user["secondFactor"]};
    throw std::runtime_error("the fixture has no account with a second factor and a plain password");
}

// Launches the driver without waiting for it, as a desktop's "open URL" does.
class ChromiumLauncher {
  public:
    ChromiumLauncher(std::string spki, std::string passcode, std::filesystem::path screenshot)
        : spki_(std::move(spki)), passcode_(std::move(passcode)), screenshot_(std::move(screenshot)) {}
    ~ChromiumLauncher() { finish(); }
    ChromiumLauncher(const ChromiumLauncher&) = delete;
    ChromiumLauncher& operator=(const ChromiumLauncher&) = delete;

    void operator()(const std::string& url) {
        opened_ = url;
        const std::vector<std::string> args = {"node",       driver().string(), url,
                                               "--passcode", passcode_,         "--spki",
                                               spki_,        "--screenshot",    screenshot_.string()};
        thread_ = std::thread([this, args] {
            try {
                result_ = platform::run_process(args, {.timeout = std::chrono::seconds(150)});
            } catch (const std::exception& e) {
                result_.exit_code = -1;
                result_.stderr_text = e.what();
            }
        });
    }

    // Waits for the driver and returns what it reported.
    const platform::ProcessResult& finish() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    const std::string& opened() const { return opened_; }

    static std::filesystem::path driver() { return source_dir() / "tests" / "browser" / "mfa_sign_in.js"; }
    // Empty when the browser test set-up is complete, otherwise what is missing.
    static std::string missing_setup() {
        if (!std::filesystem::exists("/usr/bin/chromium")) return "Chromium is part of the set-up";
        if (!std::filesystem::exists(source_dir() / "tests" / "browser" / "node_modules" / "playwright-core"))
            return "run scripts/setup-node.sh to install playwright-core";
        return {};
    }

  private:
    std::string spki_, passcode_;
    std::filesystem::path screenshot_;
    std::string opened_;
    std::thread thread_;
    platform::ProcessResult result_;
};

}  // namespace caldrix::test
