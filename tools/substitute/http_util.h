#pragma once
// Text helpers of the substitute service: URL coding, query and cookie parsing, HTML escaping.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace caldrix::substitute::http {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-decoding; "+" becomes a blank when plus_as_space (form and query encoding).
std::string url_decode(std::string_view text, bool plus_as_space);
// Encodes everything but letters, digits and "-._~".
std::string url_encode(std::string_view text);
// Encodes only what may not stand in a Location header (controls, blanks, non-ASCII, quotes, <>\^`{|}).
std::string encode_for_location(std::string_view url);
// "a=1&b=2" in order, decoded.
Pairs parse_query(std::string_view query);
std::string first(const Pairs& pairs, const std::string& name);
bool has(const Pairs& pairs, const std::string& name);
// "name=value; other=value" -> the value of name.
std::optional<std::string> cookie(std::string_view header, std::string_view name);
std::string html_escape(std::string_view text);

struct HostInfo {
    std::string role;         // "app", "api" or "login"
    std::string environment;  // "Production", "Stage" or "Development"
};
// "api.dev.localhost" -> {"api", "Development"}; nothing for other names.
std::optional<HostInfo> classify_host(std::string_view host);
// The environment's host suffix: "localhost", "stage.localhost", "dev.localhost".
std::string environment_domain(const std::string& environment);
// http://localhost:<port> or http://127.0.0.1:<port>, optionally with a path.
bool is_loopback_redirect(std::string_view uri);

}  // namespace caldrix::substitute::http
