#include <cstdlib>

#include "platform/console.h"

namespace caldrix::platform {

void exit_now(int status) noexcept {
    std::_Exit(status);
}

}  // namespace caldrix::platform
