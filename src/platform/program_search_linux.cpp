#include "platform/program_search.h"

namespace caldrix::platform {

InstallPlaces kicad_install_places() {
    // Distribution packages install to /usr/bin, builds from source to /usr/local/bin.
    return {{"/usr/bin", "/usr/local/bin"}, {}};
}

}  // namespace caldrix::platform
