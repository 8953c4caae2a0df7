// kicad_caldrix: entry point. Takes the per-user lock, writes the start banner and (once the GUI
// exists) runs the session loop.
#include <curl/curlver.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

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

int main() {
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
    try {
        if (is_another_instance_running()) return 0;
        CLOG_INFO(log,
                  "[{}] application has been started! Caldrix version: {}; Settings path: {}; "
                  "Runtime: C++ {} with libcurl {}",
                  constants::PROJECT_ROOT().string(), constants::VERSION(), constants::USER_FOLDER().string(),
                  __cplusplus, LIBCURL_VERSION);
        CLOG_INFO(log, "CA certificate bundle: {}", constants::CA_BUNDLE_PATH());
        CommonHelper::initialize_conversion_dependencies();
        // The session loop (sign-in dialog and settings window) is not built yet.
        CLOG_INFO(log, "No user interface in this build yet: exiting.");
    } catch (const std::exception& e) {
        CLOG_ERROR(log, "Integration: catch error. {}", e.what());
    }
    return 0;
}
