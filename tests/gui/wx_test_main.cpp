// Entry point of the GUI tests: a fresh HOME as in every test program, then the wx application on
// the main thread (the GUI thread), then the tests on that same thread.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/logger.h"
#include "gui/desktop.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace {

class TestApp : public wxApp {
  public:
    bool OnInit() override { return true; }
    // A handler that throws must fail the test, not end the process silently.
    bool OnExceptionInMainLoop() override {
        try {
            throw;
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception escaped an event handler: " << e.what();
        }
        return true;
    }
};

}  // namespace

int main(int argc, char** argv) {
    caldrix::test::TempDir home("caldrix-home");
    if (!caldrix::platform::environment_variable("CALDRIX_TEST_KEEP_HOME")) {
        // Windows takes the user's folder from USERPROFILE first.
        for (const char* name : {"HOME", "USERPROFILE"})
            caldrix::platform::set_environment_variable(name, caldrix::platform::path_to_utf8(home.path()));
    }
    caldrix::set_thread_name("MainThread");
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (ctest's discovery, which may run without a display) needs neither the desktop
    // nor the toolkit.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Users have a window manager; the tests see what they see (CALDRIX_TEST_WINDOW_MANAGER=none
    // runs without one, CALDRIX_TEST_SCREEN=WxH on a screen of its own of that size).
    std::unique_ptr<caldrix::test::TestDesktop> desktop;
    try {
        desktop = std::make_unique<caldrix::test::TestDesktop>();
    } catch (const std::exception& e) {
        std::cerr << "the test desktop could not be set up: " << e.what() << "\n";
        return 1;
    }
    if (!caldrix::platform::environment_variable("DISPLAY")) {
        std::cerr << "GUI tests need a display (run them under xvfb-run)\n";
        return 1;
    }
    std::cout << "[ desktop  ] " << desktop->describe() << std::endl;
    wxApp::SetInstance(new TestApp);
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
        std::cerr << "wxWidgets could not start\n";
        return 1;
    }
    // A toolkit assertion (a misused sizer flag, say) fails the running test instead of opening a box.
    wxSetAssertHandler(
        [](const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
            ADD_FAILURE_AT(file.utf8_str(), line)
                << "wx assertion in " << func.utf8_str() << ": " << cond.utf8_str() << " " << msg.utf8_str();
        });
    // Toolkit errors go to standard error: a modal log box would hang the run (at exit, too).
    delete wxLog::SetActiveTarget(new wxLogStderr);
    const int status = RUN_ALL_TESTS();
    wxTheApp->OnExit();
    wxEntryCleanup();
    return status;
}
