/*
 * Gets random bytes and SHA-256 digests from OpenSSL, turning a reported failure into
 * std::runtime_error.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <stdexcept>

#include "platform/crypto.h"

namespace caldrix::platform {

void secure_random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // RAND_bytes takes its count as an int, so a larger buffer is filled in pieces of at most
        // INT_MAX bytes; a size of zero makes no call.
        const int chunk = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, chunk) != 1) throw std::runtime_error("The system's secure random source failed");
        out += chunk;
        size -= static_cast<std::size_t>(chunk);
    }
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

}  // namespace caldrix::platform
