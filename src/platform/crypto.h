#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace caldrix::platform {

// Fills the buffer from the system's cryptographically secure random source (PKCE verifiers, state
// values, UUIDs). Throws std::runtime_error when the source fails; never falls back to a weaker one.
void secure_random_bytes(void* buffer, std::size_t size);

// The SHA-256 digest of the bytes. Throws std::runtime_error when the system's implementation fails.
std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace caldrix::platform
