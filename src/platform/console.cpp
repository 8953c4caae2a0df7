#include "platform/console.h"

#include <cstdlib>

namespace caldrix::platform {

void exit_now(int status) noexcept {
    // A password prompt cut short must not leave the user's terminal without echo.
    restore_echo_now();
    std::_Exit(status);
}

}  // namespace caldrix::platform
