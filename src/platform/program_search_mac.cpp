#include "platform/environment.h"
#include "platform/program_search.h"

namespace caldrix::platform {

InstallPlaces kicad_install_places() {
    // KiCad's disk image installs the application bundle, with kicad-cli beside the main program;
    // a user without administrator rights may have dragged it into their own Applications folder.
    const std::filesystem::path inside = "KiCad/KiCad.app/Contents/MacOS";
    return {{"/Applications" / inside, user_home() / "Applications" / inside}, {}};
}

std::filesystem::path kicad_settings_root() {
    return user_home() / "Library" / "Preferences" / "kicad";
}

std::filesystem::path kicad_template_folder(std::string_view) {
    return "/Applications/KiCad/KiCad.app/Contents/SharedSupport/template";
}

}  // namespace caldrix::platform
