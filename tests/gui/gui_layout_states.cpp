// Every dialog and window state a user meets, on a screen of a given size under openbox: each one
// must show its buttons at their best size, every control inside the visible client area, and its
// window on the screen (centred where it opens); a screenshot of the whole screen is kept for each.
// Registered (tests/gui/CMakeLists.txt) on its own 1600x1000 and 1024x600 screens; the plain test
// run leaves it out.
#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/collpane.h>
#include <wx/display.h>
#include <wx/gauge.h>
#include <wx/timer.h>

#include <cstdlib>
#include <fstream>

#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/chromium_driver.h"
#include "common/task_manager.h"
#include "gui/auth_dialog.h"
#include "gui/preview_dialog.h"
#include "gui/progress_dialog.h"
#include "gui/run_report_dialog.h"
#include "gui/ui_helper.h"
#include "kicad_interface/kicad_test_helpers.h"
#include "settings_fixture.h"
#include "support/scoped_environment.h"
#include "support/wait.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;
using gui::AuthDialog;

std::string screen_size() {
    const wxRect screen = wxDisplay(0u).GetGeometry();
    return std::to_string(screen.width) + "x" + std::to_string(screen.height);
}

// The screenshot's name: the screen's size, and whether a window manager framed the windows.
std::string shot_name(const std::string& state) {
    return "layout_" + screen_size() + (window_manager_wanted() ? "" : "_no_window_manager") + "_" + state;
}

// The checks every state gets, and its picture.
void check_state(wxWindow* window, const std::string& state) {
    SCOPED_TRACE(state);
    ASSERT_TRUE(wait_until_on_screen(window));
    EXPECT_TRUE(usable_layout(window));
    save_screenshot(window, shot_name(state));
}

// Where a window opened: centred on the screen's work area (a window manager may shift it by its frame).
testing::AssertionResult centred(wxWindow* window) {
    const wxRect area = wxDisplay(0u).GetClientArea();
    // The client area as the X server places it (a window manager moves the frame after the toolkit
    // has noted its own idea of the position).
    const wxRect rect(window->ClientToScreen(wxPoint(0, 0)), window->GetClientSize());
    const wxPoint offset =
        rect.GetPosition() + rect.GetSize() / 2 - (area.GetPosition() + area.GetSize() / 2);
    if (std::abs(offset.x) <= 40 && std::abs(offset.y) <= 40) return testing::AssertionSuccess();
    return testing::AssertionFailure()
           << "the window at " << rect.x << "," << rect.y << " (" << rect.width << "x" << rect.height
           << ") is " << offset.x << "," << offset.y << " px off the centre of the work area";
}

// Ends every native dialog still shown (GUI thread): a box the keyboard could not answer must not
// leave the test waiting for ever.
void respond_to_open_dialogs() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next)
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            gtk_dialog_response(GTK_DIALOG(item->data), GTK_RESPONSE_CANCEL);
    g_list_free(windows);
}

// The native dialog shown now, if any.
GtkWidget* visible_dialog() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr && found == nullptr; item = item->next)
        if (GTK_IS_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    g_list_free(windows);
    return found;
}

// Asks widget to draw itself again and runs the toolkit's loop until it has (GUI thread).
testing::AssertionResult wait_until_drawn(GtkWidget* widget) {
    if (widget == nullptr) return testing::AssertionFailure() << "no dialog is shown";
    bool drawn = false;
    const auto mark = +[](GtkWidget*, cairo_t*, gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return FALSE;
    };
    const gulong handler = g_signal_connect_after(widget, "draw", G_CALLBACK(mark), &drawn);
    gtk_widget_queue_draw(widget);
    auto result = wait_until("the dialog to draw itself", [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return drawn;
    });
    g_signal_handler_disconnect(widget, handler);
    gdk_display_sync(gtk_widget_get_display(widget));
    return result;
}

// Shows a message box for real (not recorded) and answers it with Return once it is on the screen.
// A watchdog ends a box that is still open after 90 s, so that a lost key fails the test instead of
// leaving it waiting for ever.
void show_box_and_answer(const std::function<void()>& show, const std::string& caption,
                         const std::string& state, const std::string& key = "Return") {
    wxTimer watchdog;
    watchdog.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        ADD_FAILURE() << state << ": the box \"" << caption << "\" was still open after 90 s";
        respond_to_open_dialogs();
    });
    watchdog.StartOnce(90000);
    run_when_modal([&] {
        // The box is mapped by the toolkit's own loop: it runs between the looks.
        std::string id;
        const bool appeared = wait_until("the box \"" + caption + "\" to appear", [&] {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            const auto found = platform::run_process(
                {"xdotool", "search", "--onlyvisible", "--name", caption}, {.timeout = 30s});
            id = found.stdout_text.substr(0, found.stdout_text.find('\n'));
            return !id.empty();
        });
        ASSERT_TRUE(appeared);
        const auto geometry =
            platform::run_process({"xdotool", "getwindowgeometry", "--shell", id}, {.timeout = 30s});
        std::map<std::string, int> values;
        std::istringstream lines(geometry.stdout_text);
        for (std::string line; std::getline(lines, line);)
            if (const auto eq = line.find('='); eq != std::string::npos && line.compare(0, eq, "SCREEN") != 0)
                values[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
        const wxRect box(values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]);
        EXPECT_TRUE(wxDisplay(0u).GetGeometry().Contains(box))
            << state << ": the box " << box.width << "x" << box.height << "+" << box.x << "+" << box.y
            << " reaches past the screen";
        // The picture once the box has drawn itself (in the toolkit's loop, asked for once more here).
        EXPECT_TRUE(wait_until_drawn(visible_dialog())) << state;
        platform::run_process(
            {"import", "-window", "root", (screenshots_dir() / (shot_name(state) + ".png")).string()},
            {.timeout = 60s});
        platform::run_process({"xdotool", "windowactivate", "--sync", id}, {.timeout = 30s});
        platform::run_process({"xdotool", "key", key}, {.timeout = 30s});
    });
    show();
    watchdog.Stop();
}

class LayoutStates : public SettingsWindowTest {
  protected:
    // Clicks "Create/Update BOM"; once the run's preview is on screen, checks it and takes its picture
    // (as state; none when empty), answers it (wxID_OK sends, wxID_CANCEL sends nothing) and waits for
    // the run's end, answering the box it ends with. Returns what the preview showed.
    gui::PreviewContent preview_and_answer(Window& window, const std::string& state, int answer) {
        gui::PreviewContent shown;
        bool answered = false;
        BoxRecorder boxes;
        boxes.show_previews = true;
        // A timer of its own: it still runs while the preview's modal loop runs.
        wxTimer watcher;
        watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            auto* preview = dynamic_cast<gui::PreviewDialog*>(wxWindow::FindWindowByName("bom_preview"));
            if (answered || preview == nullptr || !preview->IsModal()) return;
            watcher.Stop();
            answered = true;
            shown = preview->content();
            if (!state.empty()) {
                check_state(preview, state);
                EXPECT_TRUE(wxDisplay(0u).GetClientArea().Contains(preview->GetScreenRect()))
                    << state << ": the preview reaches past the screen's work area";
                for (wxStaticText* text : {preview->summary_lbl, preview->changes_lbl})
                    EXPECT_LE(text->GetBestSize().x, text->GetSize().x)
                        << state << ": a line of the preview is cut off: " << text->GetLabel().utf8_str();
            }
            preview->EndModal(answer);
        });
        watcher.Start(200);
        auto* bom_btn = control<wxButton>("bom_btn");
        EXPECT_TRUE(click(bom_btn));
        EXPECT_TRUE(pump_until(
            [&] {
                return answered && bom_btn->IsEnabled() &&
                       TaskManager::get_manager().status(Window::START_BOM_PROCESS) != TaskStatus::RUNNING &&
                       [&] {
                           auto* gauge = find<wxGauge>(&window, "progress_bar");
                           return gauge == nullptr || !wxGetTopLevelParent(gauge)->IsShown();
                       }();
            },
            "the BOM run to show its preview and end after the answer", 5min))
            << "preview answered: " << answered << "; boxes:\n"
            << boxes.describe();
        pump_pending();
        EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_error).empty()) << boxes.describe();
        return shown;
    }
};

TEST_F(LayoutStates, DISABLED_EveryDialogAndWindowState) {
    std::cout << "[ screen   ] " << screen_size() << "\n";
    // ---- sign-in: plain, then waiting for the browser, then back after Cancel ----
    {
        auto api = service_.client();
        bool browser_opened = false;
        BrowserSignInOptions browser{.open_browser = [&](const std::string&) { browser_opened = true; },
                                     .wait = 120s,
                                     .ports = {0}};  // any free port: no browser will come
        auto* dialog = new AuthDialog(*api, browser);
        const auto user = second_factor_user();
        enum { plain, waiting, back, done } phase = plain;
        // One timer starts the sign-in (whose wait runs inside it); another, a source of its own that
        // the toolkit still runs during that wait, sees the wait and cancels it.
        wxTimer starter, watcher;
        starter.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            check_state(dialog, "sign_in_plain");
            EXPECT_TRUE(centred(dialog));
            dialog->login_ctrl->SetValue(wxString::FromUTF8(user.username));
            dialog->password_ctrl->SetValue(wxString::FromUTF8(user.password));
            phase = waiting;
            watcher.Start(100);
            dialog->on_sign_in();  // returns once the wait has ended
            watcher.Stop();
            EXPECT_EQ(phase, back) << "the wait was never seen";
            EXPECT_TRUE(dialog->IsModal()) << "Cancel during the wait returns to the dialog";
            EXPECT_FALSE(dialog->waiting_panel->IsShown());
            EXPECT_TRUE(pump_until([&] { return dialog->password_ctrl->HasFocus(); },
                                   "the focus to return to the password field"));
            check_state(dialog, "sign_in_back_after_cancel");
            phase = done;
            dialog->on_cancel();
        });
        watcher.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            if (phase != waiting || !dialog->waiting_panel->IsShown()) return;
            phase = back;
            EXPECT_TRUE(browser_opened);
            EXPECT_TRUE(dialog->waiting_lbl->GetLabel().StartsWith("Continue in your browser"))
                << dialog->waiting_lbl->GetLabel();
            EXPECT_TRUE(dialog->waiting_url->GetValue().StartsWith("https://"))
                << dialog->waiting_url->GetValue();
            check_state(dialog, "sign_in_waiting_for_browser");
            dialog->on_cancel();
        });
        starter.StartOnce(100);
        BoxRecorder boxes;
        const int result = dialog->ShowModal();
        dialog->destroy();
        EXPECT_EQ(result, wxID_CANCEL);
        EXPECT_EQ(phase, done);
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
    }

    // ---- sign-in with the environment chooser: the debug marker is read once per process ----
    {
        TempDir home("caldrix-layout-chooser");
        std::filesystem::create_directories(home / "caldrix_kicad_integration");
        std::ofstream(home / "caldrix_kicad_integration" / "debug").put('\n');
        auto env = current_environment();
        env["HOME"] = home.path().string();
        env["CALDRIX_TEST_KEEP_HOME"] = "1";
        env.erase("CALDRIX_TEST_SCREEN");  // the child uses this screen and its window manager
        const auto child = platform::run_process(
            {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
             "--gtest_filter=LayoutStatesChild.DISABLED_SignInWithChooser"},
            {.environment = env, .timeout = 240s});
        EXPECT_EQ(child.exit_code, 0) << child.stdout_text << child.stderr_text;
        EXPECT_NE(child.stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << child.stdout_text;
    }

    // ---- the settings window: collapsed, expanded, then the progress dialog and message boxes ----
    const fs::path project = demo();
    sign_in(EDITOR_USER, EDITOR_PASSWORD, project);
    {
        Window& window = open();
        check_state(&window, "settings_collapsed");
        EXPECT_TRUE(centred(&window)) << "the window opens centred on the screen";
        toggle(control<wxCollapsiblePane>("kicad_section"), true);
        toggle(control<wxCollapsiblePane>("general_section"), true);
        ASSERT_TRUE(pump_until(
            [&] {
                auto* locate = find<wxWindow>(&window, "locate_bom_btn");
                return locate != nullptr && locate->IsShownOnScreen() && usable_layout(&window);
            },
            "the expanded window to show every control, up to \"Locate\""))
            << usable_layout(&window).message();
        check_state(&window, "settings_expanded");

        auto* progress = new gui::ProgressDialog(&window, "Initializing...", 3);
        progress->Show();
        progress->set_message("Exporting the schematic with kicad-cli");
        progress->set_progress(1);
        check_state(progress, "progress_dialog");
        progress->destroy();

        show_box_and_answer([] { gui::UIHelper::show_info("All set! Your changes have been saved!"); },
                            "\\[CALDRIX\\] Information", "message_info");
        show_box_and_answer(
            [] {
                gui::UIHelper::show_error(
                    "Failed to extract the BOM from the document.\n\nkicad-cli did not finish "
                    "in 120 s while exporting the netlist of "
                    "/home/user/projects/amplifier/amplifier.kicad_sch.");
            },
            "\\[CALDRIX\\] Error", "message_error");
        // A BOM run that failed, with its cause.
        show_box_and_answer(
            [] {
                gui::UIHelper::show_error(
                    gui::SettingsWindow::run_failure_text(CaldrixAPIError(503, "Catalog store is down")));
            },
            "\\[CALDRIX\\] Error", "bom_run_failure");
        show_box_and_answer(
            [] {
                gui::UIHelper::ask_confirmation(
                    "Do you want to create or update the BOM for this schematic?");
            },
            "\\[CALDRIX\\] Confirmation", "message_question");
        // ---- the preview before a run sends anything: a first upload, sent; the schematic changed
        // in KiCad (a value edited, a part added, one deleted), cancelled and then sent; no changes;
        // the part list on the service unreadable ----
        {
            const auto stored = [&] { return service_.server().part_list_by_source("ecc83-pp.kicad_sch"); };
            const auto references = [&] {
                std::vector<std::string> all;
                if (const auto part_list = stored())
                    for (const auto& item : (*part_list)["items"])
                        for (const auto& property : item["properties"])
                            if (property["name"] == "Reference Designator")
                                all.push_back(property["value"].get<std::string>());
                std::sort(all.begin(), all.end());
                return all;
            };
            const gui::PreviewContent first = preview_and_answer(window, "bom_preview_first_upload", wxID_OK);
            EXPECT_EQ(first.changes_heading.rfind("A new part list: all 10 lines", 0), 0u)
                << first.changes_heading;
            ASSERT_TRUE(stored()) << "Send delivered no part list";
            const std::vector<std::string> sent = references();

            const fs::path schematic = project.parent_path() / "ecc83-pp.kicad_sch";
            set_part_value(schematic, "R4", "56K");
            delete_part(schematic, "R3");
            copy_part(schematic, "R1", "R5");
            set_part_value(schematic, "R5", "2.2K");
            const gui::PreviewContent changed =
                preview_and_answer(window, "bom_preview_changes", wxID_CANCEL);
            EXPECT_EQ(changed.changes_heading,
                      "Changes to the part list on Caldrix: 1 added, 1 removed, 1 changed");
            ASSERT_EQ(changed.changes.size(), 3u);
            EXPECT_EQ(changed.changes[0].references, "R5");
            EXPECT_EQ(changed.changes[1].references, "R3");
            EXPECT_EQ(changed.changes[2].details, "Value 47K -> 56K");
            EXPECT_EQ(references(), sent) << "Cancel in the preview sent the part list";

            preview_and_answer(window, "", wxID_OK);
            const std::vector<std::string> updated = references();
            EXPECT_NE(std::find(updated.begin(), updated.end(), "R5"), updated.end())
                << "Send did not update";
            EXPECT_EQ(std::find(updated.begin(), updated.end(), "R3"), updated.end())
                << "Send did not update";

            const gui::PreviewContent same =
                preview_and_answer(window, "bom_preview_no_changes", wxID_CANCEL);
            EXPECT_TRUE(same.no_changes);
            EXPECT_EQ(same.changes_heading.rfind("No changes", 0), 0u) << same.changes_heading;

            substitute::FaultRule fault;
            fault.method = "GET";
            fault.path = "/v1/api/document/" + (*stored())["id"].get<std::string>();
            fault.status = 503;
            fault.body = Json{{"message", "Document store offline"}}.dump();
            fault.times = 1;
            service_.server().add_fault(fault);
            const gui::PreviewContent unreadable =
                preview_and_answer(window, "bom_preview_service_unreadable", wxID_CANCEL);
            EXPECT_NE(unreadable.changes_heading.find("could not be read"), std::string::npos)
                << unreadable.changes_heading;
            EXPECT_NE(unreadable.changes_heading.find("Document store offline"), std::string::npos)
                << unreadable.changes_heading;
        }
        // The question a close (or Sign Out) during a run asks first, answered No.
        show_box_and_answer(
            [&] { gui::UIHelper::ask_confirmation(gui::SettingsWindow::CLOSE_DURING_RUN_QUESTION); },
            "\\[CALDRIX\\] Confirmation", "close_during_run_question", "Escape");
        {
            RunSummary cancelled;
            cancelled.catalog_names_sent = {"Passives"};
            show_box_and_answer([&] { gui::UIHelper::show_info(cancelled_run_report(cancelled)); },
                                "\\[CALDRIX\\] Information", "bom_run_cancelled");
        }
        // The end of a run with bench_5k-sized findings: one box, collapsed, then with its details open.
        {
            RunSummary found;
            found.part_number_attribute = "MPN";
            for (int i = 0; i < 400; ++i)
                found.findings.push_back(
                    {FindingKind::merged_footprints,
                     "Parts Device:R of value " + std::to_string(i) +
                         "k have different footprints; the part list names them all: "
                         "Resistor_SMD:R_0603_1608Metric, Resistor_SMD:R_0805_2012Metric"});
            found.findings.push_back({FindingKind::left_out_dnp,
                                      "12 do-not-populate parts were left out of the part list: R1, R2, R3",
                                      12});
            found.findings.push_back(
                {FindingKind::no_catalog,
                 "Part Device:C was sent to no catalog: it is in several catalogs (A, B)"});
            for (const auto& finding : found.findings) found.warnings.push_back(finding.line);
            const auto report = gui::delivered_run_report(found);
            ASSERT_TRUE(report);
            auto* dialog =
                new gui::RunReportDialog(&window, "[CALDRIX] Information", report->message, report->details);
            dialog->Show();
            // It opens centred on the window it reports on, not on the screen, and must lie wholly
            // inside the screen's work area.
            const auto inside_work_area = [&] {
                return wxDisplay(0u).GetClientArea().Contains(dialog->GetScreenRect());
            };
            check_state(dialog, "bom_run_report_collapsed");
            EXPECT_TRUE(inside_work_area()) << "the collapsed report reaches past the screen's work area";
            dialog->show_details(true);
            ASSERT_TRUE(
                pump_until([&] { return dialog->details_text->IsShownOnScreen() && usable_layout(dialog); },
                           "the report's details to open inside the screen"))
                << usable_layout(dialog).message();
            check_state(dialog, "bom_run_report_expanded");
            EXPECT_TRUE(inside_work_area()) << "the expanded report reaches past the screen's work area";
            dialog->Destroy();
            pump_pending();
        }
        close_window();
    }

    // ---- team notice: a member under enforced team settings (read-only), expanded ----
    sign_in("frank@globex.example", "frank-demo-1", {});
    {
        Window& window = open({}, false);
        ASSERT_TRUE(window.is_read_only());
        toggle(control<wxCollapsiblePane>("general_section"), true);
        ASSERT_TRUE(pump_until([&] { return usable_layout(&window); },
                               "the read-only window to lay out its content"));
        check_state(&window, "settings_team_read_only");
        toggle(control<wxCollapsiblePane>("kicad_section"), true);
        ASSERT_TRUE(pump_until([&] { return usable_layout(&window); },
                               "the team notice window to lay out both sections"));
        check_state(&window, "settings_team_notice_expanded");
        close_window();
    }

    // ---- an administrator under enforced team settings that the team has not saved yet ----
    service_.server().merge_state(Json::parse(R"({"teams": [{"name": "Globex Hardware",
        "enableIntegrationSettingsAutoUsage": true, "integrationSettings": null}]})"));
    sign_in(ENFORCED_ADMIN_USER, ENFORCED_ADMIN_PASSWORD, {});
    {
        Window& window = open({}, false);
        ASSERT_TRUE(window.team_enforced());
        ASSERT_FALSE(window.is_read_only());
        auto* general = control<wxCollapsiblePane>("general_section");
        ASSERT_TRUE(pump_until([&] { return general->IsShownOnScreen() && usable_layout(&window); },
                               "the \"General BOM Settings\" heading to be shown"));
        check_state(&window, "settings_admin_without_team_settings");
        close_window();
    }
}

// Started by DISABLED_EveryDialogAndWindowState with a HOME that holds the debug marker.
TEST(LayoutStatesChild, DISABLED_SignInWithChooser) {
    ServiceFixture service;
    auto api = service.client();
    auto* dialog = new AuthDialog(*api);
    ASSERT_NE(dialog->env_choice, nullptr)
        << "runs only as a child of LayoutStates, whose HOME has the marker";
    run_when_modal([&] {
        check_state(dialog, "sign_in_environment_chooser");
        EXPECT_TRUE(centred(dialog));
        dialog->on_cancel();
    });
    EXPECT_EQ(dialog->ShowModal(), wxID_CANCEL);
    dialog->destroy();
}

}  // namespace
}  // namespace caldrix::test
