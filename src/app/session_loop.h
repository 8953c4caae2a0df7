#pragma once
// The desktop program's application object and session loop (kept apart from main() so the loop
// reads as one piece).
#include <wx/app.h>

namespace caldrix::app {

class CaldrixApp : public wxApp {
  public:
    bool OnInit() override { return true; }
    // An error that escapes an event handler is logged and the event loop goes on.
    bool OnExceptionInMainLoop() override;
};

// Runs until the user gives up signing in or closes the settings window; handles every error of a
// turn itself (logged, at most one box).
void run_session_loop();

}  // namespace caldrix::app
