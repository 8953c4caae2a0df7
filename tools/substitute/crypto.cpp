/*
 * Wraps OpenSSL for random values, digests, password hashes and a small certificate authority with
 * one server certificate. Digests and random bytes are raw strings, which other functions here
 * turn into Base64 or hex for use as text. A password hash carries its own salt and iteration
 * count, so checking it needs nothing but the stored string. Certificates are built in a fixed
 * order: key, unsigned certificate, extensions, then signature, with the authority finished before
 * the server certificate refers to it. The OpenSSL failures that are checked for end in
 * std::runtime_error, which password checking turns into a plain refusal.
 */
#include "substitute/crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <array>
#include <stdexcept>

namespace caldrix::substitute::crypto {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("OpenSSL: " + what + " failed");
}

// Used for new hashes only; verify_password() takes the count from the stored string, so changing
// this leaves existing hashes usable.
constexpr int kIterations = 10000;

// Derives 32 bytes with HMAC-SHA-256. The same password, salt and count give the same bytes, which
// is what verification relies on.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations) {
    std::array<unsigned char, 32> out{};
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
        fail("PBKDF2");
    return {reinterpret_cast<const char*>(out.data()), out.size()};
}

// The value is in OpenSSL's configuration syntax. Subject and issuer go into the context because
// "hash" reads the subject's public key and "keyid" reads the issuer's key identifier; a
// self-signed certificate passes itself as both.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (ext == nullptr) fail("certificate extension " + value);
    // X509_add_ext stores a copy at the end of the list (-1), so the extension made here still has
    // to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

KeyPtr make_key() {
    // RSA rather than P-256: Wine's certificate chain check (the Windows programs' tests) refuses a
    // good share of ECDSA signatures as invalid, depending on the bytes of the signature.
    KeyPtr key(EVP_RSA_gen(2048));
    if (!key) fail("RSA key generation");
    return key;
}

// Returns the certificate unsigned, because the signature covers the extensions and these are
// added later. A null issuer makes it self-issued: its own subject name is also its issuer name.
X509Ptr make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key) {
    X509Ptr cert(X509_new());
    if (!cert) fail("X509_new");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    BIGNUM* serial = BN_new();
    BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // Valid from an hour ago, so a client whose clock runs a little behind still accepts it, until
    // 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Caldrix substitute"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    (void)issuer_key;
    return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
    if (X509_sign(cert, key, EVP_sha256()) == 0) fail("certificate signing");
}

std::string to_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

}  // namespace

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        fail("RAND_bytes");
    return out;
}

// The count is in bytes before encoding: 32 random bytes become 43 characters, without padding.
std::string random_token(std::size_t count) {
    return base64url_encode(random_bytes(count));
}

std::string random_hex(std::size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a negative char shifted right would index before the table. Byte
    // 0xAF gives "af", so the result has twice count digits.
    for (unsigned char c : random_bytes(count)) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1)
        fail("SHA-256");
    return {reinterpret_cast<const char*>(out.data()), size};
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data(),
             &size) == nullptr)
        fail("HMAC");
    return {reinterpret_cast<const char*>(out.data()), size};
}

// The length check comes first, as CRYPTO_memcmp reads a.size() bytes from both. The time taken
// for equal lengths doesn't depend on where the contents differ.
bool equal_constant_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The S256 method of PKCE: the hash is taken over the verifier's text, and its 32 raw bytes become
// 43 URL-safe characters.
std::string pkce_challenge(std::string_view verifier) {
    return base64url_encode(sha256(verifier));
}

// Gives "pbkdf2-sha256$10000$salt$hash". Standard Base64 has no '$', so the fields split cleanly,
// and the fresh salt makes two hashes of one password differ.
std::string hash_password(std::string_view password) {
    const std::string salt = random_bytes(16);
    return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + base64_encode(salt) + "$" +
           base64_encode(pbkdf2(password, salt, kIterations));
}

bool verify_password(std::string_view password, std::string_view stored) {
    const std::string prefix = "pbkdf2-sha256$";
    if (stored.substr(0, prefix.size()) != prefix) return false;
    stored.remove_prefix(prefix.size());
    const auto d1 = stored.find('$');
    // Without a first '$' the search starts at npos and finds nothing; npos + 1 would wrap to 0
    // and search from the start.
    const auto d2 = stored.find('$', d1 == std::string_view::npos ? d1 : d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos) return false;
    try {
        const int iterations = std::stoi(std::string(stored.substr(0, d1)));
        // Bounds the work a stored string can demand.
        if (iterations < 1 || iterations > 10'000'000) return false;
        const std::string salt = base64_decode(stored.substr(d1 + 1, d2 - d1 - 1));
        const std::string expected = base64_decode(stored.substr(d2 + 1));
        return equal_constant_time(pbkdf2(password, salt, iterations), expected);
    } catch (const std::exception&) {
        // A count that isn't a number, bad Base64 or a failed derivation counts as a wrong
        // password.
        return false;
    }
}

Certificates make_certificates(const std::vector<std::string>& dns_names) {
    Certificates out;
    out.ca_key = make_key();
    out.ca_cert = make_cert(out.ca_key.get(), "Caldrix substitute local CA", nullptr, nullptr);
    // With pathlen:0 the authority may issue end certificates but no further authorities.
    add_extension(out.ca_cert.get(), out.ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_extension(out.ca_cert.get(), out.ca_cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Has to be there before the server certificate is made, whose authority key identifier is
    // copied from it.
    add_extension(out.ca_cert.get(), out.ca_cert.get(), NID_subject_key_identifier, "hash");
    sign(out.ca_cert.get(), out.ca_key.get());

    out.server_key = make_key();
    out.server_cert = make_cert(out.server_key.get(), dns_names.empty() ? "localhost" : dns_names.front(),
                                out.ca_cert.get(), out.ca_key.get());
    add_extension(out.server_cert.get(), out.ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(out.server_cert.get(), out.ca_cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(out.server_cert.get(), out.ca_cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(out.server_cert.get(), out.ca_cert.get(), NID_subject_key_identifier, "hash");
    add_extension(out.server_cert.get(), out.ca_cert.get(), NID_authority_key_identifier, "keyid:always");
    std::string san;
    for (const auto& name : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
    san += ",IP:127.0.0.1";
    add_extension(out.server_cert.get(), out.ca_cert.get(), NID_subject_alt_name, san);
    sign(out.server_cert.get(), out.ca_key.get());

    out.ca_pem = to_pem(out.ca_cert.get());
    unsigned char* der = nullptr;
    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, hence the
    // OPENSSL_free below. The hash covers the whole DER public key structure, algorithm included,
    // as public key pins do.
    const int size = i2d_PUBKEY(out.server_key.get(), &der);
    if (size <= 0) fail("i2d_PUBKEY");
    out.server_spki_sha256 =
        base64_encode(sha256({reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)}));
    OPENSSL_free(der);
    return out;
}

}  // namespace caldrix::substitute::crypto
