// The loopback server's handling of the browser's redirect after the sign-in. The input is the raw
// request as the browser sends it; its request target (what the server hands the handler) goes to
// MFAhandler::do_GET, which reads the query and, for the running sign-in's state, exchanges the code.
// The exchange here goes to a closed loopback port, so it fails at once without leaving the machine.
#include <stdexcept>

#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/caldrix_handler.h"
#include "fuzz_support.h"

namespace {

caldrix::MFASharedState& sign_in() {
    static caldrix::MFASharedState state;
    return state;
}

// The request target of the request line "GET <target> HTTP/1.1"; a text without one is taken whole.
std::string target_of(const std::string& request) {
    const std::string line = request.substr(0, request.find_first_of("\r\n"));
    const auto first = line.find(' ');
    if (first == std::string::npos) return line;
    const auto second = line.find(' ', first + 1);
    return line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    auto& state = sign_in();
    state.initial_state = "Zq3b8Q0yJ1m-5aQfT2u9c3f7GxwKpH4nV6rE1sLdY8o";  // the seed corpus's state
    state.code_verifier = "M4xk2aQ9vT7LpW3nR8sD1fG6hJ0cZ5bY2eU9iO4tA7mK3qX8wV1rN6yP0jH5gF2d";
    state.token_request_uri = "https://127.0.0.1:1/code-exchange";
    state.ca_bundle = "/dev/null";
    state.port = 3000;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace caldrix;
    const std::string target = target_of(fuzz::text_of(data, size));
    for (const auto& [name, value] : parse_query(target))
        if (value.empty()) __builtin_trap();  // documented: empty values are left out
    try {
        const LoopbackReply reply = MFAhandler(sign_in()).do_GET(target);
        if (reply.status != 200 || reply.body != MFAhandler::PAGE) __builtin_trap();
    } catch (const CaldrixTransportError&) {
        // The code exchange found no server: the server answers 500 then.
    }
    std::lock_guard lock(sign_in().mutex);
    if (sign_in().access_token_available) __builtin_trap();  // no tokens can come from a closed port
    return 0;
}
