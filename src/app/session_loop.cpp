/*
 * Runs the desktop session as a series of turns over one CaldrixAPI object: sign in when no
 * profile can be had, create the output folder, show the settings window until it is destroyed,
 * then sign out and go round again, or stop. Errors thrown in a turn surface in the loop, where an
 * authorization error signs out and starts another turn, while the other errors caught there show
 * one message and end the session.
 */
#include "app/session_loop.h"

#include <wx/evtloop.h>

#include <filesystem>
#include <memory>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "common/constants.h"
#include "common/logger.h"
#include "gui/auth_dialog.h"
#include "gui/settings_window.h"
#include "gui/ui_helper.h"

namespace caldrix::app {

namespace {

Logger& log() {
    static Logger logger = LoggerFactory::get_logger();
    return logger;
}

// Shows the window and handles events until it is destroyed.
void run_until_destroyed(wxWindow* window) {
    wxGUIEventLoop loop;
    // Destroy events of child windows propagate up to this handler too, so only the one whose
    // object is the window itself ends the loop. Skip lets further handlers see the event.
    window->Bind(wxEVT_DESTROY, [&loop, window](wxWindowDestroyEvent& event) {
        if (event.GetEventObject() == window) loop.ScheduleExit();
        event.Skip();
    });
    window->Show();
    loop.Run();
}

enum class Turn { again, end };

Turn one_turn(CaldrixAPI& api) {
    if (!api.check_user_profile()) {
        auto* dialog = new gui::AuthDialog(api);
        const int result = dialog->ShowModal();
        dialog->destroy();
        if (result != wxID_OK) {
            CLOG_WARNING(log(), "Auth cancelled: exiting.");
            return Turn::end;
        }
    }
    std::filesystem::create_directories(constants::OUTPUT_FOLDER());

    auto* window = new gui::SettingsWindow(api);
    // Taken before the events run, because the window no longer exists once run_until_destroyed
    // returns.
    const auto sign_out = window->sign_out_flag();
    run_until_destroyed(window);
    // The window waits for its workers before it goes; one that could not (a close it had to accept)
    // left them stopping. Nothing signs out, nor ends the toolkit, while one of them still runs.
    gui::SettingsWindow::wait_for_background_work();
    if (*sign_out) {
        api.sign_out();
        return Turn::again;
    }
    return Turn::end;
}

}  // namespace

bool CaldrixApp::OnExceptionInMainLoop() {
    try {
        // Rethrows the exception now being handled to sort it by type; this works only while a
        // handler is active, which is how wxWidgets calls this method.
        throw;
    } catch (const std::exception& e) {
        CLOG_ERROR(log(), "catch error. {}", e.what());
    } catch (...) {
        CLOG_ERROR(log(), "catch error. unknown failure");
    }
    return true;
}

void run_session_loop() {
    CaldrixAPI api;
    for (;;) {
        try {
            if (one_turn(api) == Turn::end) return;
        } catch (const CaldrixAPIAuthorizationError& e) {
            gui::UIHelper::set_actual_parent(nullptr);
            CLOG_ERROR(log(), "catch auth error. {}", e.what());
            api.sign_out();
        } catch (const CaldrixAPIError& e) {
            gui::UIHelper::set_actual_parent(nullptr);
            CLOG_ERROR(log(), "catch api error. {}", e.what());
            gui::UIHelper::show_error(e.get_user_message());
            return;
        } catch (const std::exception& e) {
            gui::UIHelper::set_actual_parent(nullptr);
            CLOG_ERROR(log(), "catch error. {}", e.what());
            gui::UIHelper::show_error(
                "Failed to startup the integration app. Contact Caldrix Support to assist with the "
                "issue\n\n" +
                describe_error(e));
            return;
        }
    }
}

}  // namespace caldrix::app
