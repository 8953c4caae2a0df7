#pragma once
// The HTTPS core of the service client, on libcurl. One request in, one answer out; no retries, no
// redirects followed. TLS is always verified against the given CA bundle (and only against it).
//
// Every thread keeps one curl handle for its whole life, so consecutive requests of a thread reuse
// the open connection and the TLS session.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace caldrix::http {

// Ordered name/value pairs: headers, query pairs, form fields.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form body.
struct FilePart {
    std::string field_name;
    std::string file_name;
    std::string content;
    std::string content_type;
};

// The largest answer body read (no answer of the service comes near it); a larger one ends the request
// with a CaldrixTransportError that says so.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t(64) << 20;

struct Timeouts {
    long connect_seconds = 5;  // to establish the connection (TLS handshake included)
    long read_seconds = 60;    // without any data arriving
};

struct Request {
    std::string method = "GET";       // GET, POST, PUT, PATCH, DELETE; anything else sends GET
    std::string url;                  // absolute; may already carry a query
    Pairs headers;                    // sent as given
    std::optional<std::string> body;  // raw body (a JSON text), sent unchanged
    std::optional<Pairs> form;        // form fields, sent form-encoded (or as text parts beside files)
    Pairs params;                     // appended to the URL's query in this order
    std::vector<FilePart> files;      // non-empty: a multipart form body
    Timeouts timeout;
    std::string ca_bundle;  // PEM file of the trusted roots; required
    std::size_t max_body_bytes = MAX_ANSWER_BYTES;
};

struct Response {
    long status = 0;
    std::string body;
    std::string url;  // the final URL, query included
};

// Sends the request once. Throws CaldrixTransportError when no HTTP answer arrives.
// The URL's path is sent as given: "." and ".." segments (ids) are never collapsed.
// Proxies are taken from the environment as libcurl does (https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY; no_proxy, NO_PROXY); a proxy that cannot be reached or refuses the tunnel is named in
// the error. Verification of the server stays on through any proxy.
Response perform(const Request& request);

// The proxy the environment names for an https URL ("" when none, or when no_proxy exempts its host),
// without user information.
std::string proxy_for(std::string_view url);
// The environment variable the proxy is taken from (the first of https_proxy, HTTPS_PROXY, all_proxy,
// ALL_PROXY that is set), "" when none is: messages name the one the user set.
std::string proxy_variable();

// url with the pairs appended to its query, after any query it already has ("?" or "&" as needed;
// a URL ending in "?" or "&" is followed directly by the pairs).
std::string append_query(const std::string& url, const Pairs& params);
// "name=value&..." with names and values encoded as in an HTML form (blank as "+").
std::string form_encode(const Pairs& pairs);
// Every byte except letters, digits and "_", ".", "-", "~" as %XX; the slash is encoded too.
std::string percent_encode(std::string_view text);
// Host (and port, when given) of an absolute URL, without user information.
std::string host_of(std::string_view url);

}  // namespace caldrix::http
