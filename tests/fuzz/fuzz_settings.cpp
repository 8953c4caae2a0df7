// The settings file: loaded by ConfigManager as at start-up, read by what reads it (the environment,
// the saved catalog and template references, the team-settable keys), saved and loaded again. Once
// with the tokens in a credential store (an in-memory one, never a keyring) and once with the tokens
// in the file itself (no store answers, or caldrix-bom's token file). The file lives in the scratch
// folder; the work runs on a 512 KiB stack (see run_on_small_stack).
#include <memory>
#include <stdexcept>

#include "caldrix_sdk/caldrix_api.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "fuzz_support.h"
#include "platform/memory_secret_store.h"

namespace {

void read_settings(const std::uint8_t* data, std::size_t size) {
    using namespace caldrix;
    static const auto file = fuzz::scratch() / "caldrix_settings.json";
    for (const bool with_store : {true, false}) {
        fuzz::write_file(file, data, size);
        std::shared_ptr<platform::SecretStore> secrets;
        if (with_store) secrets = std::make_shared<platform::MemorySecretStore>();
        auto config = std::make_shared<ConfigManager>(Json::object(), file, secrets);
        for (const auto& key : ConfigKeys::values()) (void)config->get(key, true, "default");
        for (const char* key : {ConfigKeys::DEFAULT_CATALOG, ConfigKeys::BOM_TEMPLATE}) {
            try {
                (void)config->get_reference(key);
            } catch (const std::invalid_argument&) {
                // A map without "id" and "name": the documented refusal.
            }
        }
        (void)config->get_cloud_configuration();
        (void)config->all();
        try {
            CaldrixAPI api(Deployment::compiled_in(), config, "/dev/null");
            (void)api.get_api_url();
        } catch (const std::runtime_error&) {
            // The stored environment is not a name, or not one of the deployment's.
        }
        config->save();
        ConfigManager reloaded(Json::object(), file, secrets);
        (void)reloaded.all();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    caldrix::fuzz::run_on_small_stack(512 * 1024, read_settings, data, size);
    return 0;
}
