// kicad_caldrix: the desktop program. Takes the per-user lock, writes the start banner, then runs the
// session loop: sign in unless the stored tokens yield a profile, show the settings window, and on
// "Sign Out" sign out and start again.
#include <curl/curlver.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/version.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "app/session_loop.h"
#include "app/stale_run_folders.h"
#include "common/common_helper.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/logger.h"
#include "kicad_interface/kicad_ipc_client.h"
#include "platform/environment.h"
#include "platform/instance_lock.h"

namespace {

// Held for the life of the process; the operating system frees it at exit.
std::unique_ptr<caldrix::platform::InstanceLock> g_instance_lock;

bool is_another_instance_running() {
    g_instance_lock = caldrix::platform::InstanceLock::try_acquire(caldrix::constants::LOCK_FILE());
    return g_instance_lock == nullptr;
}

// Started from KiCad's toolbar, the program gets KiCad's API socket in KICAD_API_SOCKET: the project
// that KiCad has open becomes the program's project, unless the settings name one already.
void adopt_kicad_project(caldrix::Logger& log) {
    using namespace caldrix;
    if (const auto socket = platform::environment_variable("KICAD_API_SOCKET"); !socket || socket->empty())
        return;
    // A project that cannot be taken over is no reason not to start: the user can still choose one.
    try {
        // Only the settings file is read and rewritten; the tokens in the credential store stay untouched.
        ConfigManager settings(Json::object(), constants::SETTINGS_FILEPATH());
        if (!settings.get(ConfigKeys::KICAD_PROJECT).is_null()) return;
        // KiCad answers from its GUI thread; a busy one may take longer than the usual few hundred ms.
        const auto project =
            KiCadIpcClient(KiCadIpcClient::default_socket_url(), std::chrono::seconds(5)).get_open_project();
        settings.set(ConfigKeys::KICAD_PROJECT, project.string());
        settings.save();
        CLOG_INFO(log, "KiCad project taken from the KiCad that started the program: {}", project.string());
    } catch (const std::exception& e) {
        CLOG_WARNING(log, "No project taken from the KiCad that started the program: {}", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace caldrix;
    // "--version" prints the version read from the resources and ends, touching nothing else: it shows
    // that an installed copy finds its resource folder.
    if (const auto args = platform::program_arguments(argc, argv);
        args.size() == 2 && args[1] == "--version") {
        std::cout << "kicad_caldrix " << constants::VERSION() << std::endl;
        return 0;
    }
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
        if (is_another_instance_running()) {
            // Started again from a terminal or a launcher: say why no window opens.
            std::cerr << "kicad_caldrix is already running for this user; no second instance is started."
                      << std::endl;
            return 0;
        }
        CLOG_INFO(log,
                  "[{}] application has been started! Caldrix version: {}; Settings path: {}; "
                  "Runtime: C++ {} with libcurl {} and wxWidgets {}",
                  constants::PROJECT_ROOT().string(), constants::VERSION(), constants::USER_FOLDER().string(),
                  __cplusplus, LIBCURL_VERSION, wxVERSION_NUM_DOT_STRING);
        CLOG_INFO(log, "CA certificate bundle: {}", constants::CA_BUNDLE_PATH());
        // The lock is ours: no other process of the program can own a run folder now.
        app::remove_stale_run_folders(constants::OUTPUT_FOLDER());
        CommonHelper::initialize_conversion_dependencies();
        adopt_kicad_project(log);

        wxApp::SetInstance(new app::CaldrixApp);
        toolkit_started = wxEntryStart(argc, argv) && wxTheApp->CallOnInit();
        if (!toolkit_started)
            throw std::runtime_error("the window system could not be opened (is DISPLAY set?)");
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
