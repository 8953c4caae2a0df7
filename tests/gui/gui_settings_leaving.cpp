// Leaving the settings window in the middle of work: closing it or signing out during a schematic
// refresh, a part-list lookup or a BOM run. A run is asked about first; the work is cancelled and the
// window goes only once every worker has ended, so that nothing a worker holds (the client, the
// toolkit) goes before it and no request of the old run reaches the service after the sign-out.
#include "settings_fixture.h"
#include "support/process_ended.h"
#include "support/request_hold.h"

namespace caldrix::test {
namespace {

using namespace std::chrono_literals;

// The tests hold requests by method and path, so this has to equal the path the window's part-list
// lookup asks for; otherwise lookup.wait_arrived() has nothing to report.
const std::string LOOKUP_PATH = "/v1/api/document/product/" + std::string(constants::SOURCE_PRODUCT_NAME);
constexpr const char* IMPORT_PATH = "/v1/api/import/bom";

// Each scenario follows one order: hold the request or export that will block, get the window's
// work going, call watch_departure() on that window, then close it or sign out. After that,
// departure_ is what tells whether the window has gone, because window_ can no longer be used once
// it is deleted.
class LeavingTest : public SettingsWindowTest {
  protected:
    // What held at the moment the window was deleted.
    struct Departure {
        bool gone = false;
        bool workers_ended = false;
        // Requests the service had logged by the time the window was destroyed. The sign-out test
        // compares it with the size after api_->sign_out(), so a single later entry fails the
        // test.
        std::size_t journal_entries = 0;
    };

    // Has to be called again for every new window, since the handler is bound to the window that
    // window_ points to now. The facts are taken inside the destroy event because a check made
    // after pump_until() returns could find a worker that ended only after the window went.
    void watch_departure() {
        Window* window = window_;
        window->Bind(wxEVT_DESTROY, [this, window](wxWindowDestroyEvent& event) {
            // Destroy events are command events and travel up from child controls, so the
            // destruction of a mere button or label could arrive here too. Only the window's own
            // event counts.
            if (event.GetEventObject() == window) {
                departure_.gone = true;
                departure_.workers_ended = !Window::background_work_under_way();
                departure_.journal_entries = service_.server().journal().size();
            }
            event.Skip();
        });
    }

    // The note the window shows while it waits for its work to stop, when it is on screen.
    gui::ProgressDialog* stopping_note() {
        // Searches all top-level windows. A dialog that is hidden or already scheduled for
        // deletion can still be in this list, hence the two checks, and the label tells the note
        // from another ProgressDialog, such as one showing a run's progress.
        for (wxWindow* top : wxTopLevelWindows) {
            auto* dialog = dynamic_cast<gui::ProgressDialog*>(top);
            if (dialog != nullptr && dialog->IsShown() && !dialog->IsBeingDeleted() &&
                dialog->message_label->GetLabel() == Window::STOPPING_TEXT)
                return dialog;
        }
        return nullptr;
    }

    // The close was refused for now: the window waits, with its note, for the work to stop.
    void expect_waiting(const char* for_what) {
        // Handling the queued events first gives a wrongly scheduled deletion the chance to
        // happen, so that the check below notices it.
        pump_pending();
        EXPECT_TRUE(window_ref_) << "the window went while " << for_what << " still ran";
        // EXPECT_TRUE does not stop the function, and window_ must not be dereferenced once the
        // window is gone.
        if (!window_ref_) return;
        EXPECT_TRUE(window_->is_leaving());
        EXPECT_NE(stopping_note(), nullptr) << "no note while waiting for " << for_what;
    }

    // Starts a BOM run (its preview answered Send) whose part-list import is held at the service.
    void start_held_run(BoxRecorder& boxes, RequestHold& import) {
        // Both boxes and import must exist before this click: the first records the preview, the
        // second catches the upload. On return exactly one question is recorded, which is why the
        // callers expect 2 after their first question and 3 after their second.
        ASSERT_TRUE(click(control<wxButton>("bom_btn")));
        ASSERT_TRUE(pump_until([&] { return !boxes.of_kind(&RecordedBox::is_question).empty(); },
                               "the run's preview", std::chrono::minutes(3)));
        ASSERT_EQ(boxes.of_kind(&RecordedBox::is_question).size(), 1u) << boxes.describe();
        ASSERT_TRUE(boxes.boxes.back().is_preview) << boxes.describe();
        ASSERT_TRUE(import.wait_arrived());
    }

    Departure departure_;
};

// Two windows are opened in turn. The first is closed while its schematic export hangs, which can
// be killed; the second while its lookup is held at the service, which has to be waited for.
// Neither may ask a question.
TEST_F(LeavingTest, CloseDuringARefreshOrALookupStopsItWithoutAskingAndClosesOnceItEnded) {
#ifdef _WIN32
    GTEST_SKIP() << "its kicad-cli is a shell script around the real one, which has no Windows build here";
#endif
    // A kicad-cli whose schematic exports hang (noting their sleeping child) while the file "hang"
    // exists; the version comes from the real one.
    const fs::path hang = work_ / "hang";
    const fs::path sleeper = work_ / "sleeper.pid";
    const fs::path cli = work_ / "cli" / "kicad-cli";
    // The script starts sleep as a child of its own, so killing the shell alone would leave that
    // child alive for up to 600 seconds. The process id is written to a .tmp file and then
    // renamed, so once sleeper.pid exists its content is complete. Without the hang file, or for
    // commands other than sch, exec hands over to the real program.
    write_file(cli, "#!/bin/sh\nif [ \"$1\" = sch ] && [ -e '" + hang.string() +
                        "' ]; then sleep 600 & echo $! > '" + sleeper.string() + ".tmp'; mv '" +
                        sleeper.string() + ".tmp' '" + sleeper.string() + "'; wait; exit 1; fi\nexec " +
                        KICAD_CLI.string() + " \"$@\"\n");
    fs::permissions(cli, fs::perms::owner_all);
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo(), cli);

    {
        SCOPED_TRACE("during the refresh: its kicad-cli is stopped at once");
        // Created before construct(), because the window starts its refresh without a click, and
        // after sign_in(), which already uses this kicad-cli.
        write_file(hang, "");
        BoxRecorder boxes;
        construct();
        watch_departure();
        ASSERT_TRUE(pump_until([&] { return fs::exists(sleeper); }, "the refresh's export to start", 2min));
        // echo ends the id with a newline, which is cut off here: "1234\n" becomes "1234".
        const std::string child = read_file(sleeper).substr(0, read_file(sleeper).find('\n'));
        window_->Close();
        // Nothing is asked for a refresh; the window goes once the killed export has ended it.
        ASSERT_TRUE(
            pump_until([&] { return departure_.gone; }, "the window to close after the refresh stopped"));
        EXPECT_TRUE(departure_.workers_ended) << "the window went before its refresh ended";
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
        // This is the sleep process, not the script. It is polled for because its end may be seen
        // slightly later than the window's.
        EXPECT_TRUE(
            pump_until([&] { return process_ended(child); }, "the export's child " + child + " to end"));
        EXPECT_EQ(stopping_note(), nullptr) << "the note outlived the window";
        // The next window's refresh must run through to reach its lookup, so exports may no longer
        // hang.
        fs::remove(hang);
    }
    {
        SCOPED_TRACE("during the lookup of the part list: the window waits for its answer");
        // Without the reset, gone would still be true from the first window and the wait below
        // would succeed at once.
        departure_ = {};
        RequestHold lookup(service_.server(), "GET", LOOKUP_PATH);
        BoxRecorder boxes;
        construct();
        watch_departure();
        ASSERT_TRUE(lookup.wait_arrived());
        window_->Close();
        expect_waiting("the lookup");
        EXPECT_FALSE(departure_.gone);
        lookup.release();
        ASSERT_TRUE(
            pump_until([&] { return departure_.gone; }, "the window to close after the lookup ended"));
        EXPECT_TRUE(departure_.workers_ended) << "the window went before its lookup ended";
        EXPECT_TRUE(boxes.boxes.empty()) << boxes.describe();
    }
}

// The same run is closed twice. No must leave the window, the run and its Cancel button as they
// were; Yes must cancel the run and delete the window after the held import is released. At the
// end no entry whose name starts with "run-" may remain in the output folder.
TEST_F(LeavingTest, CloseDuringARunAsksNoKeepsItYesCancelsItAndClosesOnceItEnded) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    open();
    watch_departure();
    RequestHold import(service_.server(), "POST", IMPORT_PATH);
    BoxRecorder boxes;
    start_held_run(boxes, import);

    {
        SCOPED_TRACE("No");
        // The answer is queued first because the question is asked, and answered, within Close()
        // itself; the count is checked right after it without pumping events.
        boxes.answers.push_back(wxID_NO);
        window_->Close();
        const auto questions = messages(boxes.of_kind(&RecordedBox::is_question));
        ASSERT_EQ(questions.size(), 2u) << boxes.describe();
        EXPECT_EQ(questions[1], Window::CLOSE_DURING_RUN_QUESTION);
        // A deletion that was only scheduled would take effect here, before the window is checked.
        pump_pending();
        ASSERT_TRUE(window_ref_) << "No closed the window";
        EXPECT_FALSE(window_->is_leaving());
        EXPECT_EQ(stopping_note(), nullptr);
        // Certain to be still running, as its import request is held until import.release().
        EXPECT_EQ(TaskManager::get_manager().status(Window::START_BOM_PROCESS), TaskStatus::RUNNING);
        auto* cancel = find<wxButton>(window_, "cancel_btn");
        ASSERT_NE(cancel, nullptr) << "the run's progress dialog went";
        EXPECT_TRUE(cancel->IsEnabled()) << "No cancelled the run";
    }
    {
        SCOPED_TRACE("Yes");
        boxes.answers.push_back(wxID_YES);
        window_->Close();
        // The preview, the question answered No and the one answered Yes.
        ASSERT_EQ(messages(boxes.of_kind(&RecordedBox::is_question)).size(), 3u) << boxes.describe();
        expect_waiting("the run");
        auto* cancel = find<wxButton>(window_, "cancel_btn");
        // Either outcome is accepted: the run's dialog is already gone, or it still exists with
        // its button disabled and its window hidden.
        EXPECT_TRUE(cancel == nullptr || !cancel->IsEnabled()) << "Yes did not cancel the run";
        EXPECT_TRUE(cancel == nullptr || !wxGetTopLevelParent(cancel)->IsShown())
            << "the run's own dialog stays beside the note";
        // A missing note has already been reported by expect_waiting(), so here it only skips the
        // layout check and screenshot.
        if (auto* note = stopping_note()) {
            EXPECT_TRUE(wait_until_on_screen(note));
            EXPECT_TRUE(usable_layout(note));
            screenshot(window_, "settings_leaving_stopping_the_run", note);
        }
        import.release();
        ASSERT_TRUE(pump_until([&] { return departure_.gone; }, "the window to close after the run ended"));
        EXPECT_TRUE(departure_.workers_ended) << "the window went before its run ended";
        EXPECT_TRUE(boxes.of_kind(&RecordedBox::is_error).empty()) << boxes.describe();
        EXPECT_EQ(stopping_note(), nullptr) << "the note outlived the window";
    }
    // The run's working folder went with it.
    for (const auto& entry : fs::directory_iterator(constants::OUTPUT_FOLDER()))
        EXPECT_NE(entry.path().filename().string().rfind("run-", 0), 0u) << "left behind: " << entry.path();
}

// Signing out leads to the same waiting as closing, but with its own question and with a flag that
// tells the session loop to sign out afterwards.
TEST_F(LeavingTest, SignOutDuringARunAsksAndNoRequestOfTheRunFollowsTheSignOut) {
#ifdef _WIN32
    GTEST_SKIP() << "it runs the real kicad-cli, which has no Windows build here (the windows tests run the "
                    "desktop program with the stand-in kicad-cli.exe)";
#endif
    sign_in(EDITOR_USER, EDITOR_PASSWORD, demo());
    api_->config().set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_NONE));
    Window& window = open();
    watch_departure();
    // Shared ownership keeps the flag readable after the window is deleted; the reference window
    // is not used past that point.
    const std::shared_ptr<bool> sign_out = window.sign_out_flag();
    RequestHold import(service_.server(), "POST", IMPORT_PATH);
    BoxRecorder boxes;
    start_held_run(boxes, import);

    {
        SCOPED_TRACE("No: the user stays signed in and the run goes on");
        boxes.answers.push_back(wxID_NO);
        ASSERT_TRUE(click(control<wxButton>("signout_btn")));
        const auto questions = messages(boxes.of_kind(&RecordedBox::is_question));
        ASSERT_EQ(questions.size(), 2u) << boxes.describe();
        EXPECT_EQ(questions[1], Window::SIGN_OUT_DURING_RUN_QUESTION);
        pump_pending();
        ASSERT_TRUE(window_ref_) << "No closed the window";
        // After No neither the shared flag nor the window's own member may be set, or a later
        // plain close could be taken for a sign-out.
        EXPECT_FALSE(*sign_out);
        EXPECT_FALSE(window.sign_out_requested);
        EXPECT_EQ(TaskManager::get_manager().status(Window::START_BOM_PROCESS), TaskStatus::RUNNING);
    }
    {
        SCOPED_TRACE("Yes: the run ends before the window, then the session loop signs out");
        boxes.answers.push_back(wxID_YES);
        ASSERT_TRUE(click(control<wxButton>("signout_btn")));
        ASSERT_EQ(messages(boxes.of_kind(&RecordedBox::is_question)).size(), 3u) << boxes.describe();
        expect_waiting("the run");
        import.release();
        ASSERT_TRUE(pump_until([&] { return departure_.gone; }, "the window to close after the run ended"));
        EXPECT_TRUE(*sign_out);
        EXPECT_TRUE(departure_.workers_ended) << "the window went before its run ended";
        // What the session loop does next.
        Window::wait_for_background_work();
        // The order matters: the background work is waited for first, then the client signs out,
        // and only then is the journal compared with the count taken at the window's destruction.
        api_->sign_out();
        EXPECT_EQ(service_.server().journal().size(), departure_.journal_entries)
            << "a request of the old run reached the service after the sign-out";
    }
}

}  // namespace
}  // namespace caldrix::test
