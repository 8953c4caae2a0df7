#include <thread>

#include "platform/environment.h"

namespace caldrix::platform {

namespace {
// Set while static objects are made, which happens on the thread the process started on.
const std::thread::id g_main_thread = std::this_thread::get_id();
}  // namespace

bool is_main_thread() {
    return std::this_thread::get_id() == g_main_thread;
}

}  // namespace caldrix::platform
