/*
 * Parses and escapes the text that passes through the substitute's HTTP handling: URL parts, query
 * strings, cookies, HTML and host names. The functions keep no state between calls and mostly
 * report absence through an empty string or nullopt. Query parsing builds a list of decoded pairs,
 * which first() and has() then search in order.
 */
#include "substitute/http_util.h"

#include <cctype>
#include <regex>

namespace caldrix::substitute::http {

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// An escape without two hex digits after it is kept literally: "%41" becomes "A", while "%4" and
// "%zz" stay as they are. An encoded plus, "%2B", remains a plus even when plus_as_space is set.
std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

std::string url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned bytes are needed here: a negative char would be invalid for isalnum and would give
    // a negative index into kHex.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Takes a complete URL, so "%", "&", "/" and "?" pass through and existing escapes are not encoded
// twice. Control characters, including line breaks, are escaped and cannot split the header.
std::string encode_for_location(std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kUnsafe = "\"<>\\^`{|}";
    std::string out;
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7f || kUnsafe.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. Order and duplicates
// are kept, and empty parts are skipped: "a=1&&b" gives a with "1" and b with "".
Pairs parse_query(std::string_view query) {
    Pairs out;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        if (!part.empty()) {
            const auto eq = part.find('=');
            out.emplace_back(url_decode(part.substr(0, eq), true),
                             eq == std::string_view::npos ? "" : url_decode(part.substr(eq + 1), true));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// Returns "" both for a missing name and for an empty value; has() tells them apart.
std::string first(const Pairs& pairs, const std::string& name) {
    for (const auto& [k, v] : pairs)
        if (k == name) return v;
    return "";
}

bool has(const Pairs& pairs, const std::string& name) {
    for (const auto& p : pairs)
        if (p.first == name) return true;
    return false;
}

// The first match wins, and its value is returned undecoded. Only the first "=" separates, so
// "a=1; sid=x=y" gives "x=y" for sid.
std::optional<std::string> cookie(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name)
            return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        header.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

// Escapes both kinds of quote, so the result also fits inside a quoted attribute value.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Strips the role prefix, then compares the rest exactly: "api.stage.localhost" is role api in
// Stage. Matching is case-sensitive, and a host that still carries a port gives nullopt.
std::optional<HostInfo> classify_host(std::string_view host) {
    HostInfo info;
    for (const char* role : {"app", "api", "login"}) {
        const std::string prefix = std::string(role) + ".";
        if (host.substr(0, prefix.size()) == prefix) {
            info.role = role;
            host.remove_prefix(prefix.size());
            break;
        }
    }
    if (info.role.empty()) return std::nullopt;
    if (host == "localhost")
        info.environment = "Production";
    else if (host == "stage.localhost")
        info.environment = "Stage";
    else if (host == "dev.localhost")
        info.environment = "Development";
    else
        return std::nullopt;
    return info;
}

// Reverses the mapping in classify_host, except that an unknown environment falls back to the
// Production domain.
std::string environment_domain(const std::string& environment) {
    if (environment == "Development") return "dev.localhost";
    if (environment == "Stage") return "stage.localhost";
    return "localhost";
}

// The port is mandatory, and the pattern leaves no room for a query, fragment or user name. Five
// digits at most keep stoi in range, and the check after it rejects 0 and values such as 70000.
bool is_loopback_redirect(std::string_view uri) {
    static const std::regex pattern(R"(^http://(localhost|127\.0\.0\.1):([0-9]{1,5})(/[A-Za-z0-9._~/-]*)?$)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(uri.begin(), uri.end(), m, pattern)) return false;
    const int port = std::stoi(m[2].str());
    return port >= 1 && port <= 65535;
}

}  // namespace caldrix::substitute::http
