// The admin endpoints (journal, faults, clock, token lifetime, refresh-token revocation, state) and
// the faults they inject into other requests.

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "substitute/crypto.h"
#include "substitute/server_impl.h"

namespace caldrix::substitute {

namespace {

bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == path;
}

}  // namespace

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
    if (rule.status != 0 && (rule.status < 100 || rule.status > 599))
        throw std::invalid_argument("a fault's \"status\" must be an HTTP status");
    return rule;
}

void Impl::admin(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    if (!crypto::equal_constant_time(req.get_header_value("X-Substitute-Key"), key)) {
        reply_error(res, 403, "The admin key is missing or wrong.");
        return;
    }
    Json body;
    if (!req.body.empty()) {
        try {
            body = Json::parse(req.body);
        } catch (const std::exception&) {
            reply_error(res, 400, "The body is not valid JSON.");
            return;
        }
    }
    try {
        if (path == "/__admin/journal" && req.method == "GET") {
            Json out = Json::array();
            std::lock_guard lock(journal_mutex);
            for (const auto& e : journal) out.push_back(e.to_json());
            reply_json(res, 200, out);
        } else if (path == "/__admin/journal" && req.method == "DELETE") {
            std::lock_guard lock(journal_mutex);
            journal.clear();
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/faults" && req.method == "POST") {
            FaultRule rule = fault_from_json(body);
            std::lock_guard lock(fault_mutex);
            faults.push_back(std::move(rule));
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/faults" && req.method == "DELETE") {
            std::lock_guard lock(fault_mutex);
            faults.clear();
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/clock" && req.method == "POST") {
            clock_offset = body.at("offsetSeconds").get<long long>();
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/token-lifetime" && req.method == "POST") {
            token_lifetime = body.at("seconds").get<long long>();
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/revoke-refresh-tokens" && req.method == "POST") {
            revoke(body.is_object() ? body.value("username", std::string()) : std::string());
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/state" && req.method == "GET") {
            std::lock_guard lock(mutex);
            reply_json(res, 200, store.to_json());
        } else if (path == "/__admin/state" && req.method == "PUT") {
            std::lock_guard lock(mutex);
            store.load(body);
            persist_locked();
            reply_json(res, 200, Json::object());
        } else {
            reply_error(res, 404, "Unknown admin call.");
        }
    } catch (const std::exception& e) {
        reply_error(res, 400, e.what());
    }
}

void Impl::revoke(const std::string& username) {
    std::lock_guard lock(mutex);
    for (auto it = refresh_tokens.begin(); it != refresh_tokens.end();)
        it = username.empty() || it->second.username == username ? refresh_tokens.erase(it) : std::next(it);
    persist_locked();
}

std::optional<FaultRule> Impl::take_fault(const std::string& method, const std::string& path) {
    std::lock_guard lock(fault_mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if ((!it->method.empty() && it->method != method) || !path_matches(it->path, path)) continue;
        FaultRule rule = *it;
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return rule;
    }
    return std::nullopt;
}

}  // namespace caldrix::substitute
