/*
 * Asks each candidate program for its version in turn and keeps the best answer so far, logging
 * both the finds and the failures.
 */
#include "kicad_interface/kicad_cli_lookup.h"

#include "common/constants.h"
#include "common/logger.h"
#include "kicad_interface/kicad_wrapper.h"
#include "platform/environment.h"

namespace caldrix {

std::optional<FoundKiCadCli> find_kicad_cli(const platform::InstallPlaces& places) {
    static Logger log = LoggerFactory::get_logger("kicadWrapper");
    std::optional<FoundKiCadCli> newest;
    for (const auto& candidate : platform::find_program_everywhere(constants::KICAD_CLI, places)) {
        const std::string path = platform::path_to_utf8(candidate);
        // Caught per candidate, so one that fails does not end the search. newest changes only
        // after a version was read, so a failure leaves the earlier best in place.
        try {
            const std::string version = KiCadWrapper::get_version(candidate);
            CLOG_INFO(log, "Found kicad-cli {} at {}", version, path);
            if (!newest || platform::compare_versions(version, newest->version) > 0)
                newest = FoundKiCadCli{candidate, version};
        } catch (const std::exception& error) {
            CLOG_WARNING(log, "Skipped kicad-cli at {}: {}", path, error.what());
        }
    }
    return newest;
}

}  // namespace caldrix
