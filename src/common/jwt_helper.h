#pragma once
// JWTHelper: reads the claims of an access token. The signature is not verified: the token comes from
// the service over a verified connection and is only read to learn the user name and the expiry.
#include <cstdint>
#include <optional>
#include <string>

#include "common/serializable.h"

namespace caldrix {

class JWTHelper {
  public:
    // The payload's claims (a JSON object), or null when the text is not a JWT with a JSON-object
    // payload; the failure is logged as "JWT decode error: {error}". Time claims are not checked.
    static Json decode_token(const std::string& token);
    // The "sub" claim when it is a text.
    static std::optional<std::string> get_username(const std::string& token);
    // The "exp" claim in whole seconds since 1970-01-01 UTC, when it is a number an int64 holds.
    static std::optional<std::int64_t> get_expiry(const std::string& token);
    // True when the token must be renewed: no readable expiry, or less than `seconds` left. The log
    // lines of this class come from the logger "jwt_helper".
    static bool is_expiring_soon(const std::string& token, std::int64_t seconds = 60);
};

}  // namespace caldrix
