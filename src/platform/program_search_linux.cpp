#include "platform/environment.h"
#include "platform/program_search.h"

namespace caldrix::platform {

InstallPlaces kicad_install_places() {
    // Distribution packages install to /usr/bin, builds from source to /usr/local/bin.
    return {{"/usr/bin", "/usr/local/bin"}, {}};
}

std::filesystem::path kicad_settings_root() {
    if (const auto xdg = environment_variable("XDG_CONFIG_HOME"); xdg && !xdg->empty())
        return path_from_utf8(*xdg) / "kicad";
    return user_home() / ".config" / "kicad";
}

std::filesystem::path kicad_template_folder(std::string_view) {
    return "/usr/share/kicad/template";
}

}  // namespace caldrix::platform
