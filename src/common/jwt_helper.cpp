#include "common/jwt_helper.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/logger.h"

namespace caldrix {

namespace {

// base64url without padding (RFC 7515); padding is tolerated.
std::string base64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    if (text.size() % 4 == 1) throw std::invalid_argument("Invalid payload padding");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-' || c == '+')
            value = 62;
        else if (c == '_' || c == '/')
            value = 63;
        else
            throw std::invalid_argument("Invalid payload string: not base64url");
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

Json JWTHelper::decode_token(const std::string& token) {
    static auto log = LoggerFactory::get_logger("jwt_helper");
    try {
        const std::size_t first = token.find('.');
        const std::size_t second = first == std::string::npos ? first : token.find('.', first + 1);
        if (first == std::string::npos || second == std::string::npos ||
            token.find('.', second + 1) != std::string::npos)
            throw std::invalid_argument("Not enough segments");
        // The header must be a JSON object too, or this is not a JWT.
        const Json header = Json::parse(base64url_decode(std::string_view(token).substr(0, first)));
        if (!header.is_object()) throw std::invalid_argument("Invalid header string: not a JSON object");
        Json claims;
        try {
            claims =
                Json::parse(base64url_decode(std::string_view(token).substr(first + 1, second - first - 1)));
        } catch (const Json::parse_error&) {
            throw std::invalid_argument("Invalid payload string: not valid JSON");
        }
        if (!claims.is_object()) throw std::invalid_argument("Invalid payload string: must be a json object");
        return claims;
    } catch (const std::exception& e) {
        // The message never quotes the token itself.
        CLOG_ERROR(log, "JWT decode error: {}", e.what());
        return nullptr;
    }
}

std::optional<std::string> JWTHelper::get_username(const std::string& token) {
    const Json claims = decode_token(token);
    if (claims.is_object()) {
        auto it = claims.find("sub");
        if (it != claims.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::int64_t> JWTHelper::get_expiry(const std::string& token) {
    const Json claims = decode_token(token);
    if (claims.is_object()) {
        auto it = claims.find("exp");
        if (it != claims.end()) {
            // Only values an int64 holds: anything beyond (a float of 1e300, an unsigned above
            // INT64_MAX) has no expiry one could act on and reads as none, so the token counts as
            // expired.
            if (it->is_number_unsigned()) {
                const auto value = it->get<std::uint64_t>();
                if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return static_cast<std::int64_t>(value);
            } else if (it->is_number_integer()) {
                return it->get<std::int64_t>();
            } else if (it->is_number_float()) {
                const double value = std::floor(it->get<double>());
                // -2^63 is exact in a double; 2^63 is the first value beyond the range.
                if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0)
                    return static_cast<std::int64_t>(value);
            }
        }
    }
    return std::nullopt;
}

bool JWTHelper::is_expiring_soon(const std::string& token, std::int64_t seconds) {
    const auto expiry = get_expiry(token);
    if (!expiry) return true;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // Compared without overflow: expiry may be any int64, seconds too.
    if (*expiry < now) return true;
    const std::uint64_t left = static_cast<std::uint64_t>(*expiry) - static_cast<std::uint64_t>(now);
    return seconds > 0 && left < static_cast<std::uint64_t>(seconds);
}

}  // namespace caldrix
