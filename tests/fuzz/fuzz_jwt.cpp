// The JWT reader: claims, user name and expiry of an access token as it comes from the service (or
// from a settings file, a token file, an environment variable).
#include <cstdint>
#include <limits>

#include "common/jwt_helper.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    caldrix::fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using caldrix::JWTHelper;
    const std::string token = caldrix::fuzz::text_of(data, size);
    const auto claims = JWTHelper::decode_token(token);
    if (!claims.is_null() && !claims.is_object()) __builtin_trap();  // documented: an object or null
    (void)JWTHelper::get_username(token);
    const auto expiry = JWTHelper::get_expiry(token);
    for (const std::int64_t seconds :
         {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0}, std::int64_t{60},
          std::numeric_limits<std::int64_t>::max()}) {
        const bool soon = JWTHelper::is_expiring_soon(token, seconds);
        if (!expiry && !soon) __builtin_trap();  // no readable expiry must count as expiring
    }
    return 0;
}
