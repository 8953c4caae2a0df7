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

// Answers the admin calls once their key matches, and keeps the list of fault rules that other
// requests are checked against. admin picks a branch by path and method, and an exception thrown
// in a branch becomes a 400 answer. hold_requests ties a Hold, stored under an id, to a fault rule
// whose callback blocks on it; held_requests and release_hold reach the same Hold through that id.
// take_fault hands out the first matching rule and counts down its uses. The journal, the faults,
// the holds and the store are guarded by separate mutexes.
bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == path;
}

}  // namespace

void Impl::admin(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    if (!crypto::equal_constant_time(req.get_header_value("X-Substitute-Key"), key)) {
        reply_error(res, 403, "The admin key is missing or wrong.");
        return;
    }
    // Set after the key check, so refused calls do not count. The steady clock is unaffected by
    // changes to the system time.
    last_admin_call = std::chrono::steady_clock::now().time_since_epoch().count();
    // Stays null when the request has no body; branches that then read a member with at() or
    // value() throw and end in the 400 below.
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
            // Parsed before the lock is taken, so a rule that throws leaves the list as it was.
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
            // A missing or non-object body gives an empty name, which revokes the refresh tokens
            // of all users.
            revoke(body.is_object() ? body.value("username", std::string()) : std::string());
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/state" && req.method == "GET") {
            std::lock_guard lock(mutex);
            reply_json(res, 200, store.to_json());
        } else if (path == "/__admin/state" && req.method == "PUT") {
            std::lock_guard lock(mutex);
            // If load throws, persist_locked is skipped and the caller gets a 400.
            store.load(body);
            persist_locked();
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/state/merge" && req.method == "POST") {
            std::lock_guard lock(mutex);
            store.merge(body);
            persist_locked();
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/access-token" && req.method == "POST") {
            const std::string environment = body.value("environment", std::string("Production"));
            std::string token;
            {
                // The lock covers the environment lookup alone and is released before
                // make_access_token runs.
                std::lock_guard lock(mutex);
                if (store.environments.count(environment) == 0)
                    throw std::invalid_argument("no environment \"" + environment + "\"");
            }
            token = make_access_token(body.at("username").get<std::string>(), environment,
                                      body.value("lifetimeSeconds", token_lifetime.load()));
            reply_json(res, 200, {{"accessToken", token}});
        } else if (path == "/__admin/holds" && req.method == "POST") {
            const std::uint64_t id =
                hold_requests(body.value("method", std::string()), body.at("path").get<std::string>());
            reply_json(res, 200, {{"id", id}});
        } else if (path.rfind("/__admin/holds/", 0) == 0 && (req.method == "GET" || req.method == "DELETE")) {
            // The id is the text after the prefix, so "/__admin/holds/12" gives 12; text without a
            // leading number makes stoull throw, which ends in a 400.
            const std::uint64_t id = std::stoull(path.substr(std::string("/__admin/holds/").size()));
            // Release comes first, then both methods report the arrivals. An unknown id passes
            // through release_hold without effect and gets its 404 below.
            if (req.method == "DELETE") release_hold(id);
            const auto arrived = held_requests(id);
            if (!arrived) {
                reply_error(res, 404, "No such hold.");
                return;
            }
            reply_json(res, 200, {{"arrived", *arrived}});
        } else if (path == "/__admin/ping" && req.method == "GET") {
            reply_json(res, 200, Json::object());
        } else if (path == "/__admin/stop" && req.method == "POST") {
            if (!options.on_stop_request) {
                reply_error(res, 409, "This substitute runs inside a test program, which stops it.");
                return;
            }
            // The answer is filled in before the callback is run.
            reply_json(res, 200, Json::object());
            options.on_stop_request();
        } else {
            reply_error(res, 404, "Unknown admin call.");
        }
    } catch (const std::exception& e) {
        reply_error(res, 400, e.what());
    }
}

void Impl::revoke(const std::string& username) {
    std::lock_guard lock(mutex);
    // erase returns the following iterator, so the loop goes on without touching the removed
    // entry. With tokens of ann, bob and ann, revoking "ann" leaves the one of bob.
    for (auto it = refresh_tokens.begin(); it != refresh_tokens.end();)
        it = username.empty() || it->second.username == username ? refresh_tokens.erase(it) : std::next(it);
    persist_locked();
}

std::uint64_t Impl::hold_requests(const std::string& method, const std::string& path) {
    // Shared by the holds map and the rule's callback, so copies of the rule made by take_fault
    // still reach the same counter and flag.
    auto hold = std::make_shared<Hold>();
    std::uint64_t id = 0;
    {
        // Released before fault_mutex is taken, so the two locks are never nested here.
        std::lock_guard lock(holds_mutex);
        id = next_hold++;
        holds[id] = hold;
    }
    FaultRule rule;
    rule.method = method;
    rule.path = path;
    rule.hold = [hold] {
        std::unique_lock lock(hold->mutex);
        ++hold->arrived;
        hold->changed.notify_all();
        // Waiting gives up the hold's mutex, so held_requests can read the count meanwhile. The
        // request goes on at release or after 60 seconds; if the hold was released before it
        // arrived, it does not wait at all.
        hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->released; });
    };
    std::lock_guard lock(fault_mutex);
    faults.push_back(std::move(rule));
    return id;
}

// Returns a shared pointer, so the hold can be used after holds_mutex is given up.
std::shared_ptr<Impl::Hold> Impl::find_hold(std::uint64_t id) {
    std::lock_guard lock(holds_mutex);
    const auto it = holds.find(id);
    return it == holds.end() ? nullptr : it->second;
}

// An empty result means an unknown id, which differs from a known hold with 0 arrivals.
std::optional<int> Impl::held_requests(std::uint64_t id) {
    const auto hold = find_hold(id);
    if (!hold) return std::nullopt;
    std::lock_guard lock(hold->mutex);
    return hold->arrived;
}

void Impl::release_hold(std::uint64_t id) {
    const auto hold = find_hold(id);
    if (!hold) return;
    std::lock_guard lock(hold->mutex);
    // Changed under the hold's mutex, so a request between testing the flag and going to sleep
    // cannot miss the wake-up. The flag stays set, which lets later arrivals through.
    hold->released = true;
    hold->changed.notify_all();
}

std::optional<FaultRule> Impl::take_fault(const std::string& method, const std::string& path) {
    std::lock_guard lock(fault_mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        // An empty method in a rule matches any method; among several matching rules the earliest
        // added wins.
        if ((!it->method.empty() && it->method != method) || !path_matches(it->path, path)) continue;
        // Copied first, because the erase below destroys the list's own entry.
        FaultRule rule = *it;
        // With times 2, the first match leaves 1 and the second reaches 0 and removes the rule. A
        // rule whose times starts at 0 or below is not counted and stays until the list is
        // cleared.
        if (it->times > 0 && --it->times == 0) faults.erase(it);
        return rule;
    }
    return std::nullopt;
}

}  // namespace caldrix::substitute
