#pragma once
// Finding kicad-cli when the settings name none and no running KiCad says where its own is.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/program_search.h"

namespace caldrix {

struct FoundKiCadCli {
    std::filesystem::path path;
    std::string version;  // as get_version reads it
};

// Every kicad-cli in places (PATH first, then KiCad's install folders; see
// platform::find_program_everywhere) is asked for its version; the one of the newest KiCad wins, the
// first found among equal versions. One that does not answer is skipped (logged). None when no
// kicad-cli answers. Each answer costs a kicad-cli start (~0.2 s).
std::optional<FoundKiCadCli> find_kicad_cli(
    const platform::InstallPlaces& places = platform::kicad_install_places());

}  // namespace caldrix
