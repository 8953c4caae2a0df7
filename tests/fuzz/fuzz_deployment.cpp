// The deployment file named by CALDRIX_DEPLOYMENT: hosts, identifiers and CA bundle of the three
// environments.
#include <stdexcept>

#include "common/constants.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace caldrix;
    try {
        const Deployment deployment =
            Deployment::from_json_text(fuzz::text_of(data, size), "fuzz-deployment.json");
        for (const auto& name : constants::ENV_OPTIONS()) {
            (void)deployment.environment(name);
            (void)deployment.api_url(name);
            (void)deployment.login_url(name);
        }
    } catch (const std::runtime_error&) {
        // Not usable: the documented refusal, naming the file.
    }
    return 0;
}
