// The real kicad_caldrix program under Xvfb against the substitute service: signed in with
// keystrokes, settings window, "Sign Out", sign-in dialog again, end with status 0; a second start
// meanwhile ends at once; refused tokens lead to the sign-in dialog, an unreachable service to the
// start-up error box. Windows are found and driven with xdotool, as a person's keyboard would. The
// sessions run under openbox, as users have a window manager, and (registered a second time) on a
// bare display; screenshots show the whole screen.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/serializable.h"
#include "gui/desktop.h"
#include "platform/process.h"
#include "support/service_fixture.h"
#include "support/temp_dir.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;

std::filesystem::path app_path() {
    return binary_dir() / "src" / "app" / "kicad_caldrix";
}

std::filesystem::path screenshot_path(const std::string& name) {
    const auto dir = binary_dir() / "artifacts" / "screenshots";
    std::filesystem::create_directories(dir);
    return dir / (name + ".png");
}

// Screenshot names say whether a window manager framed the windows.
std::string screen_name(const std::string& name) {
    return name + (window_manager_wanted() ? "_openbox" : "_no_window_manager");
}

std::string run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
    const auto result = platform::run_process(args, {.timeout = limit});
    return result.stdout_text;
}

// The id of a visible window whose title matches the pattern (a regular expression), or nothing.
// Looks every 200 ms: the window appears when the program has got that far, however long it takes.
std::optional<std::string> find_window(const std::string& pattern, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = run({"xdotool", "search", "--onlyvisible", "--name", pattern});
        if (const auto end = out.find('\n'); end != std::string::npos) return out.substr(0, end);
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

// Gives the window the keyboard and returns once it has it (xdotool's --sync waits for that): through
// the window manager when one runs, as a click on the window would; directly on a bare display.
void bring_to_front(const std::string& window) {
    if (window_manager_wanted()) run({"xdotool", "windowactivate", "--sync", window});
    run({"xdotool", "windowfocus", "--sync", window});
}

// The whole screen, window manager's frames included.
void screenshot(const std::string& name) {
    run({"import", "-window", "root", screenshot_path(name).string()});
}

// The desktop program running in the background with its own HOME.
class RunningApp {
  public:
    RunningApp(const std::filesystem::path& home, const std::filesystem::path& deployment)
        : environment_(environment_for(home, deployment)) {
        thread_ = std::thread([this] { result_ = run_to_end(environment_); });
    }
    ~RunningApp() { wait(); }

    // Starts the program in the foreground and returns once it has ended.
    static platform::ProcessResult run_to_end(const std::filesystem::path& home,
                                              const std::filesystem::path& deployment) {
        return run_to_end(environment_for(home, deployment));
    }
    const platform::ProcessResult& wait() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }

  private:
    static std::map<std::string, std::string> environment_for(const std::filesystem::path& home,
                                                              const std::filesystem::path& deployment) {
        std::map<std::string, std::string> environment = {
            {"HOME", home.string()},
            {"CALDRIX_DEPLOYMENT", deployment.string()},
            {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
            {"DISPLAY", std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""}};
        if (const char* auth = std::getenv("XAUTHORITY")) environment["XAUTHORITY"] = auth;
        // A sanitizer build of the program reports with the options (suppressions) the tests run with.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) environment[name] = value;
        // No session bus: the tokens stay in the settings file, where the test can read them.
        return environment;
    }
    static platform::ProcessResult run_to_end(const std::map<std::string, std::string>& environment) {
        try {
            return platform::run_process({app_path().string()},
                                         {.environment = environment, .timeout = 180s});
        } catch (const std::exception& e) {
            platform::ProcessResult failed;
            failed.exit_code = -1000;
            failed.stderr_text = e.what();
            return failed;
        }
    }

    std::map<std::string, std::string> environment_;
    std::thread thread_;
    platform::ProcessResult result_;
};

class AppSession : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
        desktop = std::make_unique<TestDesktop>();
        std::cout << "[ desktop  ] " << desktop->describe() << std::endl;
        service.server().write_deployment(deployment);
    }

    std::filesystem::path settings_file() const {
        return home / "caldrix_kicad_integration" / "caldrix_settings.json";
    }
    // Every log file: a second start rotates the log at its start, and the running instance goes on
    // writing into the file that became caldrix.log.1.
    std::string log_text() const {
        std::string text;
        const auto logs = home / "caldrix_kicad_integration" / "logs";
        for (const char* name : {"caldrix.log.2", "caldrix.log.1", "caldrix.log"})
            if (std::filesystem::exists(logs / name)) text += read_file(logs / name);
        return text;
    }
    Json settings() const { return parse_json_text(read_file(settings_file())); }

    // Leaves tokens of a signed-in user in the settings file, as an earlier session would.
    void store_tokens_of(const char* user, const char* password) {
        auto api = service.signed_in(user, password);
        Json stored = Json::object();
        stored["environment"] = "Production";
        stored["accessToken"] = api->config().get("accessToken");
        stored["refreshToken"] = api->config().get("refreshToken");
        std::filesystem::create_directories(settings_file().parent_path());
        write_file(settings_file(), to_json_text(stored));
    }

    void type_sign_in(const std::string& window, const std::string& user, const std::string& password) {
        // Keys that follow the focus reach the dialog in order, however busy the machine is.
        bring_to_front(window);
        run({"xdotool", "type", "--delay", "25", user});
        run({"xdotool", "key", "Tab"});
        run({"xdotool", "type", "--delay", "25", password});
        run({"xdotool", "key", "Return"});
    }

    std::unique_ptr<TestDesktop> desktop;
    TempDir home{"caldrix-app-home"};
    ServiceFixture service;
    std::filesystem::path deployment = home / "deployment.json";
};

TEST_F(AppSession, SignInSettingsSignOutAndSignInAgainThenCancelEndsWithStatusZero) {
    RunningApp app(home.path(), deployment);
    const auto dialog = find_window("Authorization Dialog");
    ASSERT_TRUE(dialog) << "no sign-in dialog; log:\n" << log_text();
    screenshot(screen_name("app_sign_in_dialog"));
    type_sign_in(*dialog, ADMIN_USER, ADMIN_PASSWORD);

    const auto window = find_window("Integration Settings");
    ASSERT_TRUE(window) << "no settings window; log:\n" << log_text();
    EXPECT_TRUE(settings().contains("accessToken"));

    // A second start meanwhile ends at once, without a window and without touching the first.
    const auto second = RunningApp::run_to_end(home.path(), deployment);
    EXPECT_FALSE(second.timed_out) << "the second start did not end by itself";
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_EQ(second.stderr_text,
              "kicad_caldrix is already running for this user; no second instance is started.\n");
    EXPECT_TRUE(find_window("Integration Settings", 2s));

    screenshot(screen_name("app_settings_window"));
    // "Sign Out" is the first control that takes the focus; the space bar presses it.
    bring_to_front(*window);
    run({"xdotool", "key", "space"});

    const auto again = find_window("Authorization Dialog");
    ASSERT_TRUE(again) << "no sign-in dialog after Sign Out; log:\n" << log_text();
    EXPECT_FALSE(find_window("Integration Settings", 1s));
    EXPECT_FALSE(settings().contains("accessToken")) << "sign-out removes both tokens";
    EXPECT_FALSE(settings().contains("refreshToken"));
    bring_to_front(*again);
    run({"xdotool", "key", "Escape"});

    const auto& result = app.wait();
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_FALSE(result.timed_out);
    EXPECT_NE(log_text().find("Auth cancelled: exiting."), std::string::npos) << log_text();
}

TEST_F(AppSession, RefusedTokensAtStartLeadToTheSignInDialog) {
    store_tokens_of(EDITOR_USER, EDITOR_PASSWORD);
    service.server().add_fault({.method = "GET",
                                .path = "/v1/api/identity/userprofile",
                                .status = 401,
                                .body = "{\"message\": \"expired\"}"});
    RunningApp app(home.path(), deployment);
    const auto dialog = find_window("Authorization Dialog");
    ASSERT_TRUE(dialog) << "log:\n" << log_text();
    EXPECT_FALSE(find_window("Error", 1s)) << "no error box for refused tokens";
    EXPECT_FALSE(settings().contains("accessToken"));
    bring_to_front(*dialog);
    run({"xdotool", "key", "Escape"});
    EXPECT_EQ(app.wait().exit_code, 0);
    EXPECT_NE(log_text().find("catch auth error. 401"), std::string::npos) << log_text();
}

TEST_F(AppSession, UnreachableServiceShowsTheStartUpErrorBoxAndEnds) {
    store_tokens_of(EDITOR_USER, EDITOR_PASSWORD);
    service.server().stop();
    RunningApp app(home.path(), deployment);
    const auto box = find_window("\\[CALDRIX\\] Error");
    ASSERT_TRUE(box) << "log:\n" << log_text();
    screenshot(screen_name("app_startup_error"));
    EXPECT_FALSE(find_window("Authorization Dialog", 1s));
    bring_to_front(*box);
    run({"xdotool", "key", "Return"});
    const auto& result = app.wait();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_FALSE(result.timed_out) << "the box was answered and the program ended";
    EXPECT_NE(log_text().find("catch error."), std::string::npos) << log_text();
}

}  // namespace
}  // namespace caldrix::test
