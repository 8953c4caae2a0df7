// Service answers: the body of a success read as data, and the body of a failure through the error
// mapping to the message the user sees; also the masking applied before an answer is logged.
#include <stdexcept>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "common/logger.h"
#include "fuzz_support.h"

namespace {

void check_user_message(const caldrix::CaldrixAPIError& error) {
    const std::string shown = error.get_user_message();
    // The shown text is a piece of the message (or all of it).
    if (error.message.find(shown) == std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace caldrix;
    const std::string body = fuzz::text_of(data, size);

    // A success: parsed, or refused with a message in words.
    for (const long status : {200L, 201L}) {
        try {
            const Json answer = parse_service_answer(status, body);
            (void)to_json_text(answer);
        } catch (const CaldrixAPIError& error) {
            check_user_message(error);
        }
    }

    // A failure: every class of status the mapping tells apart.
    const std::string api_url = "https://api.caldrix.io/v1/bom";
    const std::string session_url = "https://login.caldrix.io/" + std::string(constants::SESSION_URL);
    for (const auto& [status, url] : {std::pair{400L, api_url}, std::pair{401L, api_url},
                                      std::pair{401L, session_url}, std::pair{403L, api_url},
                                      std::pair{500L, api_url}}) {
        try {
            CaldrixAPI::_handle_exception_code(status, body, url);
        } catch (const CaldrixAPIError& error) {
            check_user_message(error);
            (void)error.what();
        }
    }
    (void)extract_user_message(body);

    // What is logged of an answer.
    (void)mask_secrets(mask_answer_for_log(CaldrixAPI::mask_session_token(body)));
    return 0;
}
