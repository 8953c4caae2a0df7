#pragma once
// Secrets of the browser sign-in: the OAuth "state" and the PKCE code verifier with its S256
// challenge (RFC 7636). Every random byte comes from OpenSSL's RAND_bytes, the operating system's
// cryptographically secure source; a failing source throws instead of degrading.
#include <cstddef>
#include <string>
#include <string_view>

namespace caldrix::pkce {

// n bytes from the cryptographically secure source. Throws std::runtime_error when it fails.
std::string random_bytes(std::size_t n);

// URL-safe Base64 (RFC 4648 section 5) without padding.
std::string base64url(std::string_view bytes);

// 64 random bytes in URL-safe Base64 without padding: 86 characters.
std::string make_state();

// 64 characters drawn uniformly from the unreserved set of RFC 7636 (A-Z a-z 0-9 - . _ ~).
std::string make_code_verifier();

// The S256 challenge: URL-safe Base64 without padding of SHA-256 over the verifier's ASCII text.
std::string code_challenge(std::string_view verifier);

inline constexpr std::string_view CHALLENGE_METHOD = "S256";

}  // namespace caldrix::pkce
