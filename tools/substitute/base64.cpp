// Base64 and its URL-safe form, in plain C++: built for the Windows test programs too
// (remote_server.cpp), which have no OpenSSL.
#include "substitute/base64.h"

#include <stdexcept>

namespace caldrix::substitute::crypto {

namespace {

// A character's position is its 6-bit value. The URL form is swapped in afterwards, so '+' and '/'
// must stay at 62 and 63 to match decode().
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes, bool url) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One or two bytes are left over, and the missing low bits count as zero. The single byte "M"
    // (77) gives indices 19 and 16, so "TQ==" in the standard form and "TQ" in the URL form, which
    // carries no padding.
    if (i < bytes.size()) {
        unsigned v = at(i) << 16;
        if (i + 1 < bytes.size()) v |= at(i + 1) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (i + 1 < bytes.size()) out.push_back(kAlphabet[(v >> 6) & 63]);
        if (!url) out.append(i + 1 < bytes.size() ? "=" : "==");
    }
    if (url)
        for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Collects 6 bits per character and emits a byte once 8 are there, so padding isn't needed to find
// the end. "TQ" brings 12 bits: the top 8 are 77, "M", and the last 4 are dropped. Empty text
// gives an empty string.
std::string decode(std::string_view text, bool url) {
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == (url ? '-' : '+'))
            d = 62;
        else if (c == (url ? '_' : '/'))
            d = 63;
        else if (!url && (c == '=' || c == '\n' || c == '\r'))
            continue;
        else
            throw std::invalid_argument("invalid Base64 text");
        // Bits already emitted stay in v and shift out at the top; unsigned arithmetic makes that
        // well defined, and the 0xff mask below hides them.
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((v >> bits) & 0xff));
        }
    }
    return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, true);
}
std::string base64url_decode(std::string_view text) {
    return decode(text, true);
}
std::string base64_encode(std::string_view bytes) {
    return encode(bytes, false);
}
std::string base64_decode(std::string_view text) {
    return decode(text, false);
}

}  // namespace caldrix::substitute::crypto
