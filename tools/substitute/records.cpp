// What the server and the client side that drives a substitute in another process
// (remote_server.cpp) share: journal entries and faults as JSON (what the admin endpoints send and
// take), the hosts' addresses and the CA file.
#include <cctype>
#include <stdexcept>
#include <string>

#include "substitute/http_util.h"
#include "substitute/substitute_server.h"

namespace caldrix::substitute {

namespace {

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Reads the list of two-element arrays that to_json() writes. [["a","1"],["a","2"]] gives two
// pairs, with order and repeated names kept. An element that is too short or not text throws.
std::vector<std::pair<std::string, std::string>> pairs_of(const Json& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& pair : list)
        out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    return out;
}

}  // namespace

std::string JournalEntry::param(const std::string& name) const {
    return http::first(params, name);
}

// Header names are compared without regard to case, and the first match wins. An absent header and
// one with an empty value both give "".
std::string JournalEntry::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted) return v;
    return "";
}

// The member names here are a contract with from_json(), which requires each of them; a field
// added to one must be added to the other.
Json JournalEntry::to_json() const {
    Json j = {{"sequence", sequence},
              {"method", method},
              {"host", host},
              {"path", path},
              {"target", target},
              {"query", query},
              {"params", Json::array()},
              {"headers", Json::array()},
              {"body", body},
              {"parts", Json::array()},
              {"status", status}};
    // Pairs become arrays such as ["a","1"] instead of object members, because an object could not
    // keep a name that occurs twice.
    for (const auto& [k, v] : params) j["params"].push_back(Json::array({k, v}));
    for (const auto& [k, v] : headers) j["headers"].push_back(Json::array({k, v}));
    // Uploaded parts are described by name, type and size only; their content is not among the
    // members written here.
    for (const auto& p : parts)
        j["parts"].push_back({{"field", p.field},
                              {"filename", p.filename},
                              {"contentType", p.content_type},
                              {"size", p.size}});
    return j;
}

// Strict on purpose of the shared format: at() throws on a missing member, so an incomplete entry
// is never returned half filled.
JournalEntry JournalEntry::from_json(const Json& value) {
    JournalEntry e;
    e.sequence = value.at("sequence").get<std::uint64_t>();
    e.method = value.at("method").get<std::string>();
    e.host = value.at("host").get<std::string>();
    e.path = value.at("path").get<std::string>();
    e.target = value.at("target").get<std::string>();
    e.query = value.at("query").get<std::string>();
    e.params = pairs_of(value.at("params"));
    e.headers = pairs_of(value.at("headers"));
    e.body = value.at("body").get<std::string>();
    // The braces fill the part by position, so the values must stay in the order in which its
    // struct declares the members.
    for (const auto& p : value.at("parts"))
        e.parts.push_back({p.at("field").get<std::string>(), p.at("filename").get<std::string>(),
                           p.at("contentType").get<std::string>(), p.at("size").get<std::size_t>()});
    e.status = value.at("status").get<int>();
    return e;
}

// Only "path" is required; other members fall back to the defaults below. A member that is present
// with the wrong type throws instead of taking its default.
FaultRule fault_from_json(const Json& value) {
    if (!value.is_object()) throw std::invalid_argument("a fault must be a JSON object");
    FaultRule rule;
    rule.path = value.value("path", std::string());
    if (rule.path.empty()) throw std::invalid_argument("a fault needs a \"path\"");
    rule.method = value.value("method", std::string());
    rule.latency = std::chrono::milliseconds(value.value("latencyMs", 0));
    rule.status = value.value("status", 0);
    rule.body = value.value("body", std::string());
    rule.content_type = value.value("contentType", std::string("application/json"));
    rule.drop_connection = value.value("drop", false);
    rule.times = value.value("times", -1);
    // 0 stands for no status given and passes. Otherwise 100 to 599 is accepted: 503 passes, 99
    // and 600 throw.
    if (rule.status != 0 && (rule.status < 100 || rule.status > 599))
        throw std::invalid_argument("a fault's \"status\" must be an HTTP status");
    return rule;
}

// The inverse of fault_from_json(), with the same member names. A hold has no JSON form, so such a
// rule is refused rather than sent without it.
Json fault_to_json(const FaultRule& rule) {
    if (rule.hold)
        throw std::invalid_argument("a fault that holds requests cannot be sent: use hold_requests");
    return {{"method", rule.method},        {"path", rule.path},  {"latencyMs", rule.latency.count()},
            {"status", rule.status},        {"body", rule.body},  {"contentType", rule.content_type},
            {"drop", rule.drop_connection}, {"times", rule.times}};
}

std::string SubstituteServer::web_url(const std::string& environment) const {
    return "https://app." + http::environment_domain(environment) + ":" + std::to_string(port());
}
std::string SubstituteServer::api_url(const std::string& environment) const {
    return "https://api." + http::environment_domain(environment) + ":" + std::to_string(port());
}
std::string SubstituteServer::login_url(const std::string& environment) const {
    return "https://login." + http::environment_domain(environment) + ":" + std::to_string(port());
}

// Impl::call() in remote_server.cpp builds the same path for libcurl, so the file name must stay
// equal in both.
std::filesystem::path SubstituteServer::ca_file() const {
    return output_dir() / "ca.pem";
}

}  // namespace caldrix::substitute
