/*
 * Generates the random state and code verifier for a sign-in and derives the challenge from the
 * verifier. State and verifier both draw on random_bytes, while state and challenge are both
 * encoded by base64url. Nothing is kept between calls, so the caller must hold on to the verifier
 * whose challenge it sends.
 */
#include "caldrix_sdk/pkce.h"

#include <stdexcept>

#include "platform/crypto.h"

namespace caldrix::pkce {

namespace {

constexpr std::string_view BASE64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
// RFC 7636 allows 43 to 128 characters.
constexpr std::size_t VERIFIER_LENGTH = 64;
constexpr std::size_t STATE_BYTES = 64;

}  // namespace

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    platform::secure_random_bytes(bytes.data(), n);
    return bytes;
}

std::string base64url(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Without the cast, a negative char would sign-extend and overwrite the neighbouring bytes'
    // bits in v.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
        out += BASE64URL[(v >> 6) & 63];
        out += BASE64URL[v & 63];
    }
    // One leftover byte gives two characters, two give three; no "=" follows.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0u);
        out += BASE64URL[(v >> 18) & 63];
        out += BASE64URL[(v >> 12) & 63];
        if (rest == 2) out += BASE64URL[(v >> 6) & 63];
    }
    return out;
}

std::string make_state() {
    return base64url(random_bytes(STATE_BYTES));
}

std::string make_code_verifier() {
    // Rejection sampling keeps every character equally likely: 66 characters, so only bytes below
    // 198 (3 * 66) are used, each as byte % 66.
    constexpr unsigned limit = 256 / UNRESERVED.size() * UNRESERVED.size();
    std::string verifier;
    verifier.reserve(VERIFIER_LENGTH);
    // About 50 of 64 bytes pass the limit on average, so a second batch is usually drawn.
    while (verifier.size() < VERIFIER_LENGTH) {
        for (const char c : random_bytes(VERIFIER_LENGTH)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= limit) continue;
            verifier += UNRESERVED[byte % UNRESERVED.size()];
            if (verifier.size() == VERIFIER_LENGTH) break;
        }
    }
    return verifier;
}

std::string code_challenge(std::string_view verifier) {
    const auto digest = platform::sha256(verifier);
    // Encodes the raw digest, not its hex text: 32 bytes become 43 characters.
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace caldrix::pkce
