#pragma once
// Small cryptographic helpers of the substitute service, all on OpenSSL.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "substitute/base64.h"

namespace caldrix::substitute::crypto {

std::string random_bytes(std::size_t count);
// count random bytes in URL-safe Base64 without padding.
std::string random_token(std::size_t count = 32);
std::string random_hex(std::size_t count);

std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view bytes);
bool equal_constant_time(std::string_view a, std::string_view b);

// RFC 7636 S256: base64url(SHA-256(verifier)).
std::string pkce_challenge(std::string_view verifier);

// "pbkdf2-sha256$<iterations>$<salt>$<hash>" (Base64 parts).
std::string hash_password(std::string_view password);
bool verify_password(std::string_view password, std::string_view stored);

struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// A fresh CA and a server certificate it signs, listing every DNS name (and 127.0.0.1) as SANs.
struct Certificates {
    X509Ptr ca_cert;
    KeyPtr ca_key;
    X509Ptr server_cert;
    KeyPtr server_key;
    std::string ca_pem;
    std::string server_spki_sha256;  // Base64 SHA-256 of the server key's SubjectPublicKeyInfo
};
Certificates make_certificates(const std::vector<std::string>& dns_names);

}  // namespace caldrix::substitute::crypto
