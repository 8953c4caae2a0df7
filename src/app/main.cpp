// kicad_caldrix: the desktop program. Takes the per-user lock, writes the start banner, then runs the
// session loop: sign in unless the stored tokens yield a profile, show the settings window, and on
// "Sign Out" sign out and start again.
#include <curl/curlver.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/version.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "app/session_loop.h"
#include "common/common_helper.h"
#include "common/constants.h"
#include "common/logger.h"
#include "platform/instance_lock.h"

namespace {

// Held for the life of the process; the operating system frees it at exit.
std::unique_ptr<caldrix::platform::InstanceLock> g_instance_lock;

bool is_another_instance_running() {
    g_instance_lock = caldrix::platform::InstanceLock::try_acquire(caldrix::constants::LOCK_FILE());
    return g_instance_lock == nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace caldrix;
    set_thread_name("MainThread");
    Logger log;
    try {
        // A deployment file that cannot be used is a start-up failure, never a silent fall-back.
        constants::DEPLOYMENT();
        log = LoggerFactory::get_logger();
    } catch (const std::exception& e) {
        std::cerr << "kicad_caldrix cannot start: " << e.what() << std::endl;
        return 1;
    }
    bool toolkit_started = false;
    try {
        if (is_another_instance_running()) return 0;
        CLOG_INFO(log,
                  "[{}] application has been started! Caldrix version: {}; Settings path: {}; "
                  "Runtime: C++ {} with libcurl {} and wxWidgets {}",
                  constants::PROJECT_ROOT().string(), constants::VERSION(), constants::USER_FOLDER().string(),
                  __cplusplus, LIBCURL_VERSION, wxVERSION_NUM_DOT_STRING);
        CLOG_INFO(log, "CA certificate bundle: {}", constants::CA_BUNDLE_PATH());
        CommonHelper::initialize_conversion_dependencies();

        wxApp::SetInstance(new app::CaldrixApp);
        toolkit_started = wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
        if (!toolkit_started) throw std::runtime_error("the window system could not be opened (is DISPLAY set?)");
        app::run_session_loop();
    } catch (const std::exception& e) {
        CLOG_ERROR(log, "Integration: catch error. {}", e.what());
    }
    if (toolkit_started) {
        wxTheApp->OnExit();
        wxEntryCleanup();
    }
    return 0;
}
