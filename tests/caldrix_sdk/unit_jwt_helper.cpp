// Reading access-token claims without verification, and the renewal margin.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "common/constants.h"
#include "common/jwt_helper.h"
#include "common/serializable.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix {
namespace {

// Encodes without "=" padding, as the segments of a JWT are written. Example: the two bytes of
// "{}" are 16 bits, which give two full groups of six and four bits left over, so the result has
// three characters, "e30".
std::string base64url(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Old bits are not cleared but move out at the top. At most 5 unread bits remain before 8 more
    // arrive, so 13 of the 32 are in use and the mask 0x3F picks the right six.
    std::uint32_t buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3F];
        }
    }
    // The last 2 or 4 bits are moved to the top of a final group of six; without this line the end
    // of the input would be lost.
    if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 0x3F];
    return out;
}

// The third segment is the same fixed text whatever the claims are, so it is no signature of them.
// The tests can vary the payload freely because the claims are read without verification.
std::string make_jwt(const Json& claims) {
    return base64url(R"({"alg":"RS256","typ":"JWT"})") + "." + base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// Whole seconds since the epoch, the unit of the "exp" claim; the fraction is cut off.
std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(JWTHelper, ReadsClaimsOfUnverifiedAndExpiredTokens) {
    // Expired long ago and signed with nonsense: the claims are still read.
    const std::string token =
        make_jwt({{"sub", "alice@acme.example"}, {"exp", 1000}, {"name", "J\xc3\xb6rg"}});
    const Json claims = JWTHelper::decode_token(token);
    ASSERT_TRUE(claims.is_object());
    EXPECT_EQ(claims["name"], "J\xc3\xb6rg");
    EXPECT_EQ(JWTHelper::get_username(token), "alice@acme.example");
    EXPECT_EQ(JWTHelper::get_expiry(token), 1000);
    EXPECT_TRUE(JWTHelper::is_expiring_soon(token));

    // Padding and a fractional expiry are accepted.
    const std::string padded = make_jwt({{"exp", 2000000000.7}}) + "";
    // The fraction is cut, not rounded: 2000000000.7 is read as 2000000000. The token has no
    // "sub", so it has no user name either.
    EXPECT_EQ(JWTHelper::get_expiry(padded), 2000000000);
    EXPECT_EQ(JWTHelper::get_username(padded), std::nullopt);
}

// The inputs fail at different stages: too few or too many segments, characters outside the
// alphabet, a payload that is not JSON, and a payload that is JSON but not an object. Each ends as
// null or nullopt, not as an exception.
TEST(JWTHelper, RejectsWhatIsNotAJwt) {
    const std::string not_json = base64url("{}") + "." + base64url("not json") + ".x";
    const std::string array_payload = base64url("{}") + "." + base64url("[1,2]") + ".x";
    for (const std::string& token :
         {std::string(), std::string("abc"), std::string("a.b"), std::string("a.b.c.d"),
          std::string("!!!.###.$$$"), not_json, array_payload}) {
        EXPECT_TRUE(JWTHelper::decode_token(token).is_null()) << token;
        EXPECT_EQ(JWTHelper::get_username(token), std::nullopt) << token;
        EXPECT_EQ(JWTHelper::get_expiry(token), std::nullopt) << token;
        // Unreadable tokens are renewed before use.
        EXPECT_TRUE(JWTHelper::is_expiring_soon(token)) << token;
    }
    // A readable token without "exp" must be renewed too; a text "exp" is no expiry.
    EXPECT_TRUE(JWTHelper::is_expiring_soon(make_jwt({{"sub", "a"}})));
    EXPECT_TRUE(JWTHelper::is_expiring_soon(make_jwt({{"exp", "9999999999"}})));
}

TEST(JWTHelper, RenewalMarginIsSixtySeconds) {
    // The clock may tick between making the token and checking it: tried again until both happen
    // within one second, so the boundary is checked exactly.
    bool at_59 = false, at_60 = true, at_60_with_30 = true, at_29_with_30 = false;
    ASSERT_TRUE(test::wait_until("the tokens made and checked within one second of the clock", [&] {
        // A token counts as expiring when less than the margin remains: 59 seconds are below 60,
        // while exactly 60 are not. With the margin given as 30, the same edge lies between 29 and
        // 30.
        const std::int64_t before = now_seconds();
        at_59 = JWTHelper::is_expiring_soon(make_jwt({{"exp", before + 59}}));
        at_60 = JWTHelper::is_expiring_soon(make_jwt({{"exp", before + 60}}));
        at_60_with_30 = JWTHelper::is_expiring_soon(make_jwt({{"exp", before + 30}}), 30);
        at_29_with_30 = JWTHelper::is_expiring_soon(make_jwt({{"exp", before + 29}}), 30);
        // If the second changed in between, the remaining time was one less than intended, and the
        // round is repeated.
        return now_seconds() == before;
    }));
    EXPECT_TRUE(at_59);
    EXPECT_FALSE(at_60);
    EXPECT_FALSE(at_60_with_30);
    EXPECT_TRUE(at_29_with_30);
}

// INT64_MAX is about 9.22e18, so 9.3e18 lies just above it, and 1 << 63 is exactly one more than
// it. Such values must not be cast and wrap into some other date; they give no expiry, and the
// token is due for renewal.
TEST(JWTHelper, ExpiryBeyondTheRangeOfSecondsCountsAsExpired) {
    struct Case {
        const char* name;
        Json exp;
    };
    const Case cases[] = {
        {"float far beyond int64", 1e300},
        {"float just beyond int64", 9.3e18},
        {"float far below int64", -1e300},
        {"unsigned above INT64_MAX", std::numeric_limits<std::uint64_t>::max()},
        {"unsigned just above INT64_MAX", std::uint64_t(1) << 63},
    };
    for (const auto& c : cases) {
        const std::string token = make_jwt({{"sub", "a@b.c"}, {"exp", c.exp}});
        EXPECT_EQ(JWTHelper::get_expiry(token), std::nullopt) << c.name;
        EXPECT_TRUE(JWTHelper::is_expiring_soon(token)) << c.name;
    }
    // In range but at the very ends: read as they are, compared without overflow.
    const auto lowest = std::numeric_limits<std::int64_t>::min();
    const auto highest = std::numeric_limits<std::int64_t>::max();
    // The lowest value is a real expiry here, not nullopt as in the table above. Subtracting the
    // current time from it would overflow.
    EXPECT_EQ(JWTHelper::get_expiry(make_jwt({{"exp", lowest}})), lowest);
    EXPECT_TRUE(JWTHelper::is_expiring_soon(make_jwt({{"exp", lowest}})));
    EXPECT_FALSE(JWTHelper::is_expiring_soon(make_jwt({{"exp", highest}})));
}

// The text has no dots and so only one segment, which is what the logged reason says. The log file
// is read back from disk to check the file and function names on the line.
TEST(JWTHelper, DecodeErrorsAreLoggedUnderItsOwnName) {
    EXPECT_TRUE(JWTHelper::decode_token("not-a-jwt-4b1d").is_null());
    const std::string log = test::read_file(constants::LOG_FOLDER() / std::string(constants::LOG_FILE_NAME));
    EXPECT_NE(log.find("[File:jwt_helper] [Function:decode_token]: JWT decode error: Not enough segments"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace caldrix
