// The sign-in dialog against the substitute service over real HTTPS: field checks, the password path,
// the second-factor path in headless Chromium with the dialog kept alive, failures that name their
// cause, requests held at the service while the dialog stays alive and Cancel ends the wait, the
// "Show" toggle, keys, and the environment chooser that only the debug marker brings.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <wx/button.h>
#include <wx/timer.h>
#include <wx/uiaction.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "caldrix_sdk/browser_signin_support.h"
#include "caldrix_sdk/chromium_driver.h"
#include "common/constants.h"
#include "gui/auth_dialog.h"
#include "gui/ui_helper.h"
#include "gui/wx_test_support.h"
#include "support/scoped_environment.h"
#include "support/service_fixture.h"

namespace caldrix::test {
namespace {

using gui::AuthDialog;
using gui::utf8;
using gui::wxs;

// Clicks a control with the mouse, as a person would.
void click(wxWindow* control) {
    wxUIActionSimulator sim;
    const wxRect rect = control->GetScreenRect();
    sim.MouseMove(rect.GetLeft() + rect.GetWidth() / 2, rect.GetTop() + rect.GetHeight() / 2);
    sim.MouseClick();
}

void press(int key) {
    wxUIActionSimulator sim;
    sim.Char(key);
}

// A loopback port that nothing listens on (bound once by the system's choice, then closed).
int unused_port() {
#ifdef _WIN32
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) throw std::runtime_error("Winsock could not start");
    const SOCKET fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int size = sizeof(sockaddr_in);
#else
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = sizeof(sockaddr_in);
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
#ifdef _WIN32
    ::closesocket(fd);
    ::WSACleanup();
#else
    ::close(fd);
#endif
    if (!bound) throw std::runtime_error("no loopback port could be bound");
    return ntohs(address.sin_port);
}

class AuthDialogTest : public ::testing::Test {
  protected:
    std::string stored_environment() {
        const Json value = api->config().get(ConfigKeys::ENVIRONMENT);
        return value.is_string() ? value.get<std::string>() : "";
    }

    // Runs the dialog modally with script running inside its modal loop; returns the modal result.
    int run(AuthDialog* dialog, std::function<void()> script) {
        run_when_modal([dialog, script = std::move(script)] {
            // The dialog has the keyboard and has run its posted set-up by now.
            focus_window(dialog);
            EXPECT_TRUE(
                pump_until([&] { return dialog->login_ctrl->HasFocus(); }, "the user name field's focus"));
            script();
        });
        const int result = dialog->ShowModal();
        dialog->destroy();
        return result;
    }

    ServiceFixture service;
    std::unique_ptr<CaldrixAPI> api = service.client();
};

TEST_F(AuthDialogTest, EmptyPasswordWarnsOnceKeepsTheDialogOpenAndHasSavedTheEnvironment) {
    api->config().set(ConfigKeys::ENVIRONMENT,
                      "Stage");  // without the marker every attempt stores Production
    BoxRecorder boxes;
    auto* dialog = new AuthDialog(*api);
    EXPECT_EQ(dialog->env_choice, nullptr) << "no debug marker in this HOME";
    EXPECT_EQ(gui::UIHelper::actual_parent(), dialog);
    EXPECT_EQ(dialog->GetTitle(), gui::versioned_title("Authorization Dialog"));
    bool still_open = false;
    const int result = run(dialog, [&] {
        dialog->login_ctrl->SetValue("  alice@acme.example ");
        EXPECT_TRUE(usable_layout(dialog));
        click(dialog->FindWindow(wxID_OK));
        EXPECT_TRUE(pump_until([&] { return !boxes.boxes.empty(); }, "the warning about the empty password"));
        still_open = dialog->IsModal() && dialog->IsShown();
        save_screenshot(dialog, "sign_in_dialog");
        press(WXK_ESCAPE);  // Escape anywhere ends the dialog with Cancel
    });
    EXPECT_EQ(result, wxID_CANCEL);
    EXPECT_TRUE(still_open);
    ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
    EXPECT_EQ(boxes.boxes[0].message, AuthDialog::EMPTY_FIELDS_TEXT);
    EXPECT_EQ(boxes.boxes[0].caption, "[CALDRIX] Warning");
    EXPECT_EQ(stored_environment(), "Production");
    EXPECT_EQ(service.server().count_requests("POST", "/v1/oauth/token"), 0u) << "nothing was sent";
    EXPECT_EQ(gui::UIHelper::actual_parent(), nullptr) << "destroy clears the parent of boxes";
}

TEST_F(AuthDialogTest, WrongCredentialsGiveOneBoxThenThePasswordAccountSignsIn) {
    BoxRecorder boxes;
    auto* dialog = new AuthDialog(*api);
    std::size_t boxes_after_wrong = 0;
    const int result = run(dialog, [&] {
        dialog->login_ctrl->SetValue(ADMIN_USER);
        dialog->password_ctrl->SetValue("not-the-password");
        press(WXK_RETURN);  // Enter signs in wherever the focus is (here: the user name field)
        EXPECT_TRUE(pump_until([&] { return !boxes.boxes.empty() && !dialog->signing_in(); },
                               "the failed sign-in to end with its box"));
        boxes_after_wrong = boxes.boxes.size();
        // The user corrects the password: the focus is there, the wrong one selected to be typed over.
        EXPECT_TRUE(pump_until([&] { return dialog->password_ctrl->HasFocus(); },
                               "the focus to move into the password field"));
        dialog->password_ctrl->SetValue(ADMIN_PASSWORD);
        click(dialog->FindWindow(wxID_OK));
    });
    EXPECT_EQ(boxes_after_wrong, 1u) << boxes.describe();
    ASSERT_GE(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].message, "The credentials provided were invalid.");
    EXPECT_TRUE(boxes.boxes[0].is_error());
    EXPECT_EQ(boxes.boxes.size(), 1u) << "no box for the successful sign-in\n" << boxes.describe();
    EXPECT_EQ(result, wxID_OK);
    EXPECT_TRUE(api->config().get(ConfigKeys::ACCESS_TOKEN).is_string());
    EXPECT_TRUE(api->config().get(ConfigKeys::REFRESH_TOKEN).is_string());
    EXPECT_EQ(api->username(), std::optional<std::string>(ADMIN_USER));
    EXPECT_TRUE(api->is_admin());
    // The password path was tried once per attempt; the second-factor path only after the failure.
    EXPECT_EQ(service.server().count_requests("POST", "/v1/oauth/token"), 2u);
    EXPECT_EQ(service.server().count_requests("POST", "/api/v1/authn"), 1u);
}

TEST_F(AuthDialogTest, ShowTwiceKeepsTextFocusAndTabOrder) {
    BoxRecorder boxes;  // a failed sign-in must not leave a real box waiting for a person
    auto* dialog = new AuthDialog(*api);
    const std::string password = EDITOR_PASSWORD;
    std::vector<std::string> failures;
    const auto check = [&](const char* when, bool masked) {
        wxTextCtrl* field = dialog->password_ctrl;
        if (utf8(field->GetValue()) != password) failures.push_back(std::string(when) + ": text lost");
        if (((field->GetWindowStyleFlag() & wxTE_PASSWORD) != 0) != masked)
            failures.push_back(std::string(when) + ": masking wrong");
        if (!pump_until([&] { return field->HasFocus(); }, "the password field's focus"))
            failures.push_back(std::string(when) + ": focus not in the password field");
        if (dialog->login_ctrl->GetNextSibling() != field)
            failures.push_back(std::string(when) + ": not right after the user name in the tab order");
        // Tab from the user name field lands in the password field.
        dialog->login_ctrl->SetFocus();
        EXPECT_TRUE(
            pump_until([&] { return dialog->login_ctrl->HasFocus(); }, "the user name field's focus"));
        press(WXK_TAB);
        if (!pump_until([&] { return field->HasFocus(); }, "Tab to move the focus"))
            failures.push_back(std::string(when) + ": Tab did not reach the password field");
    };
    const int result = run(dialog, [&] {
        dialog->login_ctrl->SetValue(EDITOR_USER);
        dialog->password_ctrl->SetValue(wxs(password));
        click(dialog->show_pw_cb);
        EXPECT_TRUE(pump_until([&] { return dialog->show_pw_cb->GetValue(); }, "\"Show\" to be checked"));
        check("shown", false);
        save_screenshot(dialog, "sign_in_dialog_password_shown");
        click(dialog->show_pw_cb);
        EXPECT_TRUE(pump_until([&] { return !dialog->show_pw_cb->GetValue(); }, "\"Show\" to be unchecked"));
        check("hidden again", true);
        // Enter in the new field still signs in (through the key hook; the field has no binding).
        dialog->password_ctrl->SetFocus();
        press(WXK_RETURN);
    });
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(result, wxID_OK) << "the password kept through both toggles signs in\n" << boxes.describe();
}

TEST_F(AuthDialogTest, SecondFactorSignInThroughChromiumKeepsTheDialogAlive) {
#ifdef _WIN32
    GTEST_SKIP() << "it drives headless Chromium, which has no Windows build here";
#endif
    ASSERT_EQ(ChromiumLauncher::missing_setup(), "");
    LoopbackPortsLock ports;  // other processes using the fixed loopback ports wait
    const SecondFactorUser user = second_factor_user();
    ChromiumLauncher chromium(service.server().server_spki_sha256(), user.code,
                              screenshots_dir() / "browser_second_factor_page.png");

    // A 50 ms timer on the GUI thread, measured from the moment the browser opens until the dialog ends.
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> waiting_since, last_tick;
    Clock::duration longest_gap{};
    int ticks_while_waiting = 0;
    bool screenshot_taken = false;
    AuthDialog* dialog = nullptr;
    BrowserSignInOptions browser{.open_browser =
                                     [&](const std::string& url) {
                                         waiting_since = last_tick = Clock::now();
                                         chromium(url);
                                     },
                                 .wait = std::chrono::seconds(90)};
    dialog = new AuthDialog(*api, browser);
    wxTimer timer;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!waiting_since) return;
        const auto now = Clock::now();
        longest_gap = std::max(longest_gap, now - *last_tick);
        last_tick = now;
        ++ticks_while_waiting;
    });
    timer.Start(50);
    // The picture is taken by a timer of its own: its pumping must not hold up the measuring one.
    wxTimer camera;
    camera.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (screenshot_taken || ticks_while_waiting < 5) return;
        screenshot_taken = true;
        EXPECT_FALSE(dialog->login_ctrl->IsEnabled()) << "input is off while the browser sign-in waits";
        EXPECT_TRUE(dialog->FindWindow(wxID_CANCEL)->IsEnabled());
        // What to do now, and the address in case no browser opened.
        EXPECT_TRUE(dialog->waiting_panel->IsShownOnScreen());
        EXPECT_TRUE(dialog->waiting_lbl->GetLabel().StartsWith("Continue in your browser"));
        EXPECT_TRUE(dialog->waiting_url->GetValue().StartsWith("https://login.localhost"))
            << dialog->waiting_url->GetValue();
        EXPECT_TRUE(usable_layout(dialog));
        save_screenshot(dialog, "sign_in_dialog_waiting_for_browser");
    });
    camera.Start(100);
    BoxRecorder boxes;
    const int result = run(dialog, [&] {
        dialog->login_ctrl->SetValue(wxs(user.username));
        dialog->password_ctrl->SetValue(wxs(user.password));
        press(WXK_RETURN);
    });
    timer.Stop();
    camera.Stop();
    const auto& driver = chromium.finish();
    ASSERT_EQ(driver.exit_code, 0) << driver.stderr_text;
    EXPECT_EQ(result, wxID_OK) << boxes.describe();
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
    EXPECT_TRUE(api->config().get(ConfigKeys::ACCESS_TOKEN).is_string());
    EXPECT_EQ(api->username(), std::optional<std::string>(user.username));

    const auto gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest_gap).count();
    RecordProperty("longest_timer_gap_ms", static_cast<int>(gap_ms));
    RecordProperty("timer_ticks_while_waiting", ticks_while_waiting);
    std::cout << "[ figures  ] browser wait: " << ticks_while_waiting << " timer ticks, longest gap "
              << gap_ms << " ms\n";
    EXPECT_GT(ticks_while_waiting, 0) << "the GUI thread handled no timer event during the browser wait";
}

TEST_F(AuthDialogTest, CancelDuringTheBrowserWaitReturnsToTheDialogAndASecondCancelEndsIt) {
    struct Case {
        const char* name;
        bool browser_opens;
        const char* notice;  // how the notice starts
    };
    for (const Case& c : {Case{"browser opened", true, "Continue in your browser"},
                          Case{"no browser", false, "The web browser could not be opened"}}) {
        SCOPED_TRACE(c.name);
        bool browser_asked = false;
        BrowserSignInOptions browser{.open_browser =
                                         [&](const std::string&) {
                                             browser_asked = true;
                                             if (!c.browser_opens)
                                                 throw std::runtime_error("no browser here");
                                         },
                                     .wait = std::chrono::seconds(120),
                                     .ports = {0}};  // any free port: no browser will come
        auto* dialog = new AuthDialog(*api, browser);
        const auto user = second_factor_user();
        BoxRecorder boxes;
        // Once the notice shows, the Cancel button (still enabled) stops the wait. A timer, because the
        // wait runs inside the key handler and only timer and input events reach the GUI thread meanwhile.
        wxTimer canceller;
        std::string notice, address;
        canceller.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!dialog->waiting_panel->IsShown()) return;
            canceller.Stop();
            notice = utf8(dialog->waiting_lbl->GetLabel());
            address = utf8(dialog->waiting_url->GetValue());
            click(dialog->FindWindow(wxID_CANCEL));
        });
        canceller.Start(50);
        bool back_in_dialog = false, focus_in_password = false;
        const int result = run(dialog, [&] {
            dialog->login_ctrl->SetValue(wxs(user.username));
            dialog->password_ctrl->SetValue(wxs(user.password));
            press(WXK_RETURN);
            EXPECT_TRUE(pump_until([&] { return !notice.empty() && !dialog->signing_in(); },
                                   "the browser wait to begin and end with Cancel"));
            back_in_dialog =
                dialog->IsModal() && !dialog->waiting_panel->IsShown() && dialog->login_ctrl->IsEnabled();
            focus_in_password = static_cast<bool>(
                pump_until([&] { return dialog->password_ctrl->HasFocus(); }, "the password field's focus"));
            click(dialog->FindWindow(wxID_CANCEL));  // now it ends the dialog
        });
        canceller.Stop();
        EXPECT_TRUE(browser_asked);
        EXPECT_EQ(notice.rfind(c.notice, 0), 0u) << notice;
        EXPECT_EQ(address.rfind("https://login.localhost", 0), 0u) << address;
        EXPECT_TRUE(back_in_dialog)
            << "Cancel during the wait returns to the dialog, ready for another attempt";
        EXPECT_TRUE(focus_in_password);
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
        EXPECT_FALSE(api->config().get(ConfigKeys::ACCESS_TOKEN).is_string());
    }
}

TEST_F(AuthDialogTest, FailedSignInsKeepTheFixedLineAndNameTheCause) {
    const SecondFactorUser second_factor = second_factor_user();
    ScopedEnvironment no_proxies;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        no_proxies.set(name, std::nullopt);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(unused_port());
    ServiceFixture stopped;  // a service that has gone: nothing listens on its port any more
    stopped.server().stop();
    const auto own_settings = [&](const std::string& name) {
        return std::make_shared<ConfigManager>(Json::object(), service.dir() / (name + ".json"));
    };
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CaldrixAPI>()> client;
        std::optional<std::string> https_proxy;
        std::string login, password;
        BrowserSignInOptions browser;
        std::vector<std::string> causes;  // each in the box, below the fixed line
    };
    const BrowserSignInOptions no_browser_needed{};
    const Case cases[] = {
        {"certificate not trusted by the CA bundle in use",
         [&] {
             // The system's roots only, as when a company proxy inspects TLS with its own CA.
             return std::make_unique<CaldrixAPI>(service.deployment(), own_settings("system-roots"),
                                                 "/etc/ssl/certs/ca-certificates.crt");
         },
         std::nullopt,
         ADMIN_USER,
         ADMIN_PASSWORD,
         no_browser_needed,
         {"could not be verified", "not trusted by the CA bundle /etc/ssl/certs/ca-certificates.crt"}},
        {"service unreachable",
         [&] { return stopped.client(); },
         std::nullopt,
         ADMIN_USER,
         ADMIN_PASSWORD,
         no_browser_needed,
         {"Could not connect to login.localhost"}},
        {"proxy unreachable",
         [&] { return service.client("settings-proxy.json"); },
         proxy,
         ADMIN_USER,
         ADMIN_PASSWORD,
         no_browser_needed,
         {"The proxy " + proxy + " named by the environment (https_proxy) could not be used"}},
        {"browser sign-in timed out",
         [&] { return service.client("settings-timeout.json"); },
         std::nullopt,
         second_factor.username,
         second_factor.password,
         BrowserSignInOptions{.open_browser = [](const std::string&) {},  // the page is never completed
                              .wait = std::chrono::seconds(1),
                              .ports = {0}},
         {"timed out", "within 1 second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment proxy_setting("https_proxy", c.https_proxy);
        const std::unique_ptr<CaldrixAPI> client = c.client();
        auto* dialog = new AuthDialog(*client, c.browser);
        BoxRecorder boxes;
        bool stayed_open = false;
        const int result = run(dialog, [&] {
            dialog->login_ctrl->SetValue(wxs(c.login));
            dialog->password_ctrl->SetValue(wxs(c.password));
            press(WXK_RETURN);
            EXPECT_TRUE(pump_until([&] { return !boxes.boxes.empty() && !dialog->signing_in(); },
                                   "the failed sign-in to end with its box"));
            stayed_open = dialog->IsModal() && dialog->login_ctrl->IsEnabled();
            dialog->on_cancel();
        });
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_TRUE(stayed_open) << "the dialog stays for another attempt";
        ASSERT_EQ(boxes.boxes.size(), 1u) << boxes.describe();
        const RecordedBox& box = boxes.boxes[0];
        EXPECT_TRUE(box.is_error()) << boxes.describe();
        EXPECT_EQ(box.message.rfind(std::string(AuthDialog::MFA_FAILED_TEXT) + "\n\n", 0), 0u) << box.message;
        for (const std::string& cause : c.causes)
            EXPECT_NE(box.message.find(cause), std::string::npos) << box.message;
        EXPECT_FALSE(client->config().get(ConfigKeys::ACCESS_TOKEN).is_string());
    }
}

TEST_F(AuthDialogTest, AHeldRequestLeavesTheDialogAliveCancelEndsTheWaitAndTheLateAnswerIsDropped) {
    const SecondFactorUser second_factor = second_factor_user();
    struct Case {
        const char* name;
        const char* held_path;
        std::string login, password;
        bool close_and_drop_the_client;  // else: another attempt after the Cancel signs in
    };
    const Case cases[] = {
        {"password sign-in", "/v1/oauth/token", ADMIN_USER, ADMIN_PASSWORD, false},
        {"session token", "/api/v1/authn", second_factor.username, second_factor.password, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path settings =
            service.dir() / (std::string("settings-held-") + c.held_path[1] + ".json");
        std::unique_ptr<CaldrixAPI> client = service.client(settings.filename().string());
        RequestHold hold(service.server(), "POST", c.held_path);
        std::atomic<bool> held{false};
        std::thread watcher([&] { held = static_cast<bool>(hold.wait_arrived()); });

        auto* dialog = new AuthDialog(*client);
        BoxRecorder boxes;
        // While the request is held: the dialog's timer keeps ticking, input is off, Cancel is on;
        // after a few ticks the Cancel button is clicked. A timer, because the wait runs inside the
        // key handler and only timer and input events reach the test meanwhile.
        int ticks_while_held = 0;
        bool cancel_clicked = false, input_disabled = false, cancel_enabled = false;
        wxTimer timer;
        timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (!held || cancel_clicked || ++ticks_while_held < 5) return;
            input_disabled = !dialog->login_ctrl->IsEnabled() && !dialog->FindWindow(wxID_OK)->IsEnabled();
            cancel_enabled = dialog->FindWindow(wxID_CANCEL)->IsEnabled();
            save_screenshot(dialog, std::string("sign_in_dialog_request_held_") + c.held_path[1]);
            cancel_clicked = true;
            click(dialog->FindWindow(wxID_CANCEL));
        });
        timer.Start(50);
        bool back_in_dialog = false;
        int in_flight_after_cancel = 0;
        const int result = run(dialog, [&] {
            dialog->login_ctrl->SetValue(wxs(c.login));
            dialog->password_ctrl->SetValue(wxs(c.password));
            press(WXK_RETURN);
            EXPECT_TRUE(pump_until([&] { return cancel_clicked && !dialog->signing_in(); },
                                   "the held request's wait to end with Cancel"));
            timer.Stop();
            // The request is still held at the service: Cancel did not wait for its answer.
            in_flight_after_cancel = AuthDialog::requests_in_flight();
            back_in_dialog = dialog->IsModal() && dialog->login_ctrl->IsEnabled();
            if (c.close_and_drop_the_client) {
                click(dialog->FindWindow(wxID_CANCEL));  // the second Cancel ends the dialog
                return;
            }
            hold.release();
            EXPECT_TRUE(pump_until([] { return AuthDialog::requests_in_flight() == 0; },
                                   "the cancelled request to end"));
            pump_pending();
            EXPECT_FALSE(client->config().get(ConfigKeys::ACCESS_TOKEN).is_string())
                << "the answer that came after Cancel signed the user in";
            EXPECT_TRUE(dialog->IsModal());
            press(WXK_RETURN);  // another attempt, with nothing held now
        });
        timer.Stop();
        EXPECT_TRUE(held) << "the request never reached the service";
        EXPECT_GE(ticks_while_held, 5) << "the dialog handled no timer event while the request was held";
        EXPECT_TRUE(input_disabled);
        EXPECT_TRUE(cancel_enabled);
        EXPECT_TRUE(back_in_dialog) << "Cancel returns to the dialog, ready for another attempt";
        EXPECT_GE(in_flight_after_cancel, 1);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
        if (c.close_and_drop_the_client) {
            EXPECT_EQ(result, wxID_CANCEL);
            // Dialog and client are gone; the worker's late answer must touch neither.
            client.reset();
            hold.release();
            EXPECT_TRUE(wait_until("the cancelled request to end",
                                   [] { return AuthDialog::requests_in_flight() == 0; }));
            pump_pending();
            if (std::filesystem::exists(settings)) {
                EXPECT_EQ(read_file(settings).find("accessToken"), std::string::npos);
            }
        } else {
            EXPECT_EQ(result, wxID_OK) << "the attempt after the Cancel signs in";
            EXPECT_EQ(client->username(), std::optional<std::string>(c.login));
        }
        watcher.join();
    }
}

TEST_F(AuthDialogTest, ButtonsKeepTheirSizeUnderTheWindowManager) {
    // Each dialog is a first showing of its own; the squeeze came at most first showings.
    for (int showing = 1; showing <= 3; ++showing) {
        SCOPED_TRACE("showing " + std::to_string(showing));
        auto* dialog = new AuthDialog(*api);
        int sign_in_height = 0, cancel_height = 0;
        run_when_modal([&] {
            EXPECT_TRUE(wait_until_on_screen(dialog));
            sign_in_height = dialog->FindWindow(wxID_OK)->GetSize().GetHeight();
            cancel_height = dialog->FindWindow(wxID_CANCEL)->GetSize().GetHeight();
            EXPECT_TRUE(usable_layout(dialog));
            if (showing == 1) save_screenshot(dialog, "sign_in_dialog_first_showing");
            dialog->on_cancel();
        });
        EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
        dialog->destroy();
        EXPECT_GE(sign_in_height, 20) << "\"Sign In\" is drawn as a line";
        EXPECT_GE(cancel_height, 20) << "\"Cancel\" is drawn as a line";
    }
}

// ---- the environment chooser: DEBUG_FLAG is read once per process, so each case runs in a child ----

constexpr const char* CHILD_CASE = "CALDRIX_TEST_CHOOSER_CASE";

TEST(AuthDialogChooser, OnlyTheDebugMarkerBringsTheChooserWhichOpensOnTheSavedEnvironment) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs itself again through /proc/self/exe";
#endif
    struct Case {
        bool marker;
        const char* saved;     // "" when nothing is saved
        const char* expected;  // the chooser's selection, "" for no chooser
    };
    for (const Case& c : {Case{false, "Stage", ""}, Case{true, "Stage", "Stage"},
                          Case{true, "", "Production"}, Case{true, "Development", "Development"}}) {
        SCOPED_TRACE(std::string("marker ") + (c.marker ? "yes" : "no") + ", saved '" + c.saved + "'");
        TempDir home("caldrix-chooser-home");
        if (c.marker) {
            std::filesystem::create_directories(home / "caldrix_kicad_integration");
            std::ofstream(home / "caldrix_kicad_integration" / "debug").put('\n');
        }
        auto env = current_environment();
        env["HOME"] = home.path().string();
        env["CALDRIX_TEST_KEEP_HOME"] = "1";
        env[CHILD_CASE] = std::string(c.saved) + "|" + c.expected;
        const auto child = platform::run_process(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
             "--gtest_filter=AuthDialogChooserChild.DISABLED_Case"},
            {.environment = env, .timeout = std::chrono::seconds(120)});
        EXPECT_EQ(child.exit_code, 0) << child.stdout_text << child.stderr_text;
        EXPECT_NE(child.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text;
    }
}

// Disabled in plain runs: AuthDialogChooser starts it in a child process with its HOME and case.
TEST(AuthDialogChooserChild, DISABLED_Case) {
    const char* spec = std::getenv(CHILD_CASE);
    if (spec == nullptr) GTEST_FAIL() << "runs only as a child of AuthDialogChooser";
    const std::string text = spec;
    const std::string saved = text.substr(0, text.find('|'));
    const std::string expected = text.substr(text.find('|') + 1);

    ServiceFixture service;
    auto api = service.client();
    if (!saved.empty()) api->config().set(ConfigKeys::ENVIRONMENT, saved);
    auto* dialog = new AuthDialog(*api);
    ASSERT_EQ(dialog->env_choice != nullptr, !expected.empty());
    std::string stored;
    run_when_modal([&] {
        EXPECT_TRUE(wait_until_on_screen(dialog));
        EXPECT_TRUE(usable_layout(dialog));
        if (dialog->env_choice != nullptr) {
            EXPECT_EQ(dialog->env_choice->GetStringSelection(), wxs(expected));
            EXPECT_EQ(dialog->env_choice->GetCount(), 3u);
            save_screenshot(dialog, "sign_in_dialog_with_chooser_" + expected);
            // The chosen entry is what an attempt stores, even one with empty fields.
            dialog->env_choice->SetSelection(1);
        }
        BoxRecorder boxes;
        dialog->on_sign_in();
        EXPECT_EQ(boxes.boxes.size(), 1u);
        const Json value = api->config().get(ConfigKeys::ENVIRONMENT);
        stored = value.is_string() ? value.get<std::string>() : "";
        dialog->on_cancel();
    });
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    dialog->destroy();
    EXPECT_EQ(stored, expected.empty() ? "Production" : "Stage");
}

}  // namespace
}  // namespace caldrix::test
