// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <climits>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/crypto.h"

namespace caldrix::platform {

namespace {

// Eight hex digits after 0x make ten characters, which fit the buffer with their terminator.
std::string status_text(NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(status));
    return hex;
}

}  // namespace

void secure_random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // The count is a 32-bit ULONG, so a buffer of 4 GiB or more is filled in several pieces.
        const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
        // BCRYPT_USE_SYSTEM_PREFERRED_RNG requires the algorithm handle to be null.
        const NTSTATUS status = BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status))
            throw std::runtime_error("The system's secure random source failed (" + status_text(status) +
                                     ")");
        out += chunk;
        size -= chunk;
    }
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // status carries the first failure past the remaining steps, each of which runs only on
    // success. Control thus reaches the clean-up in every case, and the exception is thrown after
    // the handles are released.
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (BCRYPT_SUCCESS(status)) status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    // Empty input skips the loop, and finishing the hash then gives the digest of the empty
    // message.
    while (BCRYPT_SUCCESS(status) && left > 0) {
        const ULONG chunk = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
        // The API takes a non-const pointer but only reads the input, hence the const_cast.
        status = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data)), chunk, 0);
        data += chunk;
        left -= chunk;
    }
    if (BCRYPT_SUCCESS(status))
        status = BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    // The hash goes before the provider it was created from; the null checks cover steps that were
    // not reached.
    if (hash != nullptr) BCryptDestroyHash(hash);
    if (algorithm != nullptr) BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!BCRYPT_SUCCESS(status)) throw std::runtime_error("SHA-256 failed (" + status_text(status) + ")");
    return digest;
}

}  // namespace caldrix::platform
