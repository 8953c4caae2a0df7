/*
 * Runs the browser part of a sign-in: a session token goes out inside an authorization URL, and
 * the redirect comes back to a small HTTP server on the loopback address. mfa_authorize fills the
 * shared state, starts the server, hands the URL to the launcher and sleeps on a condition
 * variable. Meanwhile a server thread parses the redirect, compares its state value, exchanges the
 * code for tokens and leaves them in the shared state under its mutex. The waiting thread then
 * stops the server, takes the tokens out and passes them to the client. The shared state must be
 * filled before the browser opens, because the comparison and the exchange read from it.
 */
#include "caldrix_sdk/caldrix_handler.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/http_client.h"
#include "caldrix_sdk/pkce.h"
#include "common/logger.h"
#include "common/serializable.h"
#include "platform/net.h"

namespace caldrix {

namespace {

const Logger& api_log() {
    static const Logger log = LoggerFactory::get_logger("caldrixAPI");
    return log;
}

const Logger& handler_log() {
    static const Logger log = LoggerFactory::get_logger("caldrixHandler");
    return log;
}

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
constexpr const char* NO_ACCESS_TOKEN = "Authorization failed. No access token obtained.";
constexpr const char* SIGN_IN_RUNNING = "A browser sign-in is already in progress.";

// Ports are joined with ", ": {3000, 9090} ends the text with "[3000, 9090]", and an empty list
// with "[]".
std::string no_free_ports_message(const std::vector<int>& ports) {
    std::string list;
    for (const int port : ports) list += (list.empty() ? "" : ", ") + std::to_string(port);
    return "Authorization failed. No free ports among: [" + list + "]";
}

// Returns -1 for a character that is no hex digit; url_decode tests for that before it multiplies,
// so -1 never enters its arithmetic.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Works in a single pass, so a decoded character is not looked at again: "%2B" gives 2 * 16 + 11 =
// 43, a "+" that stays a plus, while a literal "+" becomes a blank. An incomplete or non-hex
// escape is no error: "100%" and "%zz" come out unchanged.
std::string url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            // Moves to the second digit; the loop's own increment then steps past the escape.
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// With duplicate keys the first one wins. An empty result can only mean "absent", since
// parse_query drops pairs without a value.
std::string first_value(const std::vector<std::pair<std::string, std::string>>& pairs, const char* name) {
    for (const auto& [key, value] : pairs)
        if (key == name) return value;
    return {};
}

}  // namespace

std::string mfa_redirect_uri(int port) {
    return "http://localhost:" + std::to_string(port);
}

// ---- the loopback handler ----------------------------------------------------------------------------

MFASharedState& MFAhandler::shared_state() {
    // A function-local static is built once, even when threads race for the first call, and keeps
    // its address, so the pointer each MFAhandler holds stays valid.
    static MFASharedState state;
    return state;
}

// Splits first and decodes afterwards, so an escaped "%26" or "%3D" inside a value is not taken
// for a separator. For example "/?code=a%20b&state=&x" yields the single pair ("code", "a b"):
// "state" has no value and "x" has no "=".
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> pairs;
    const auto question = target.find('?');
    if (question == std::string::npos) return pairs;
    std::string_view query(target);
    query.remove_prefix(question + 1);
    // Without a "#", find returns npos and substr keeps the whole query.
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Only the first "=" separates, so a value may itself contain "=": "k=a=b" gives "a=b".
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        std::string value = url_decode(pair.substr(equals + 1));
        if (value.empty()) continue;
        pairs.emplace_back(url_decode(pair.substr(0, equals)), std::move(value));
    }
    return pairs;
}

LoopbackReply MFAhandler::do_GET(const std::string& target) const {
    CLOG_DEBUG(handler_log(), "HTTP GET request received \u2014 do_GET handler invoked");
    const auto pairs = parse_query(target);
    const std::string code = first_value(pairs, "code");
    const std::string state = first_value(pairs, "state");
    if (!code.empty() && !state.empty()) {
        std::string verifier, uri, ca_bundle;
        int port = 0;
        bool matches = false;
        {
            // The values are copied out and the lock is released before the network call. Holding
            // it through the exchange would block the waiting thread, which needs the same mutex
            // to wake up and run while_waiting.
            std::lock_guard lock(state_->mutex);
            // An empty initial_state matches nothing, so no code is exchanged before a sign-in has
            // filled the shared state.
            matches = !state_->initial_state.empty() && state == state_->initial_state;
            verifier = state_->code_verifier;
            uri = state_->token_request_uri;
            ca_bundle = state_->ca_bundle;
            port = state_->port;
        }
        if (matches) {
            http::Request request;
            request.method = "POST";
            request.url = uri;
            request.headers = {{"Content-type", "application/json"}, {"Accept", "*/*"}};
            request.body = to_json_text(
                Json{{"code", code}, {"redirect_uri", mfa_redirect_uri(port)}, {"code_verifier", verifier}});
            request.ca_bundle = ca_bundle;
            // The status is not examined: only tokens in the answer count.
            const Json answer = parse_json_text(http::perform(request).body);
            if (answer.is_object()) {
                const auto tokens = answer.find("oktaTokens");
                // The contains test must come first: operator[] on a const Json requires the key
                // to exist.
                if (tokens != answer.end() && tokens->is_object() && tokens->contains("access_token")) {
                    const Json& access = (*tokens)["access_token"];
                    const Json refresh = tokens->value("refresh_token", Json());
                    {
                        std::lock_guard lock(state_->mutex);
                        // A token that is not text is stored as empty, yet the flag below is still
                        // raised. The sign-in then ends at once with the "no access token" error
                        // instead of waiting for its deadline.
                        state_->access_token = access.is_string() ? access.get<std::string>() : "";
                        state_->refresh_token = refresh.is_string() ? refresh.get<std::string>() : "";
                        state_->access_token_available = true;
                    }
                    state_->token_arrived.notify_all();
                    CLOG_INFO(handler_log(),
                              "HTTP GET request processed \u2014 do_GET handler execution finished");
                }
            }
        }
    }
    return {200, "text/html", PAGE};
}

// ---- the loopback server ------------------------------------------------------------------------------

struct LoopbackServer::Impl {
    httplib::Server server;
    std::thread thread;
    // Set when the listening call returns, so that start_first does not wait forever for a server
    // that ended before it was seen running.
    std::atomic<bool> finished{false};

    Impl() {
        // Replaces the library's default socket options and is applied before the bind, which is
        // when port-sharing options take effect.
        server.set_socket_options(
            [](auto sock) { platform::keep_port_to_this_process(static_cast<std::intptr_t>(sock)); });
        server.set_tcp_nodelay(true);
        // One request per connection and idle connections dropped after a second, so stopping
        // never waits for a browser's kept-alive or speculative connection.
        server.set_keep_alive_max_count(1);
        server.set_keep_alive_timeout(1);
        // The server takes ownership of the pool. A request occupies its worker for the whole code
        // exchange, so several workers let other browser connections be answered meanwhile.
        server.new_task_queue = [] { return new httplib::ThreadPool(16); };
    }
};

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}

LoopbackServer::~LoopbackServer() {
    stop();
}

std::unique_ptr<LoopbackServer> LoopbackServer::start_first(const std::vector<int>& ports,
                                                            MFAhandler handler) {
    for (const int port : ports) {
        // Each port is tried with a new server object; after a failed bind it is dropped with its
        // thread never started.
        auto impl = std::make_unique<Impl>();
        const int bound = port == 0 ? impl->server.bind_to_any_port(LOOPBACK_ADDRESS)
                                    : (impl->server.bind_to_port(LOOPBACK_ADDRESS, port) ? port : -1);
        if (bound <= 0) {
            CLOG_INFO(api_log(), "Local port : {} is busy", port);
            continue;
        }
        // The lambda keeps its own copy of the handler, but the copy holds just a pointer, so the
        // MFASharedState behind it must outlive the server.
        impl->server.Get(".*", [handler](const httplib::Request& req, httplib::Response& res) {
            const LoopbackReply reply = handler.do_GET(req.target);
            res.status = reply.status;
            res.set_header("Content-type", reply.content_type);
            res.body = reply.body;
        });
        // Catches what do_GET throws when the exchange fails. The failure is only logged and
        // answered with 500; the token flag stays down, so mfa_authorize goes on waiting until
        // tokens arrive or the deadline passes.
        impl->server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
                try {
                    std::rethrow_exception(error);
                } catch (const std::exception& e) {
                    CLOG_ERROR(handler_log(), "The code exchange failed: {}", e.what());
                } catch (...) {
                    CLOG_ERROR(handler_log(), "The code exchange failed");
                }
                res.status = 500;
            });
        // The thread gets the plain pointer because impl is moved into the LoopbackServer below.
        // The Impl object itself does not move, and stop() joins the thread before it is
        // destroyed.
        Impl* raw = impl.get();
        impl->thread = std::thread([raw] {
            raw->server.listen_after_bind();
            raw->finished = true;
        });
        // stop() only takes effect once the server runs; the bound socket already queues connections.
        while (!raw->server.is_running() && !raw->finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl), bound));
    }
    return nullptr;
}

void LoopbackServer::stop() {
    // Makes repeated calls harmless: after the join the thread is no longer joinable, so the
    // destructor can call stop() again after mfa_authorize has done so.
    if (!impl_ || !impl_->thread.joinable()) return;
    impl_->server.stop();
    // The listening call returns only after the worker pool has shut down, so no do_GET is running
    // once this join is over.
    impl_->thread.join();
}

// ---- the sign-in operations --------------------------------------------------------------------------

std::string get_session_token(CaldrixAPI& api, const std::string& login, const std::string& password) {
    return session_token_of(session_token_request(api, login, password).send());
}

DetachedRequest session_token_request(const CaldrixAPI& api, const std::string& login,
                                      const std::string& password) {
    const std::string url = api.get_session_url();
    // Only the URL is logged; the login and password travel in the body and stay out of the log.
    CLOG_DEBUG(api_log(), "requests POST: {}", url);
    return {url,
            {.headers = Headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}},
             .data = to_json_text(Json{{"username", login}, {"password", password}}),
             .rest_api_method = RestAPIMethods::POST},
            api.ca_bundle()};
}

std::string session_token_of(const Json& answer) {
    if (answer.is_object()) {
        const auto token = answer.find("sessionToken");
        if (token != answer.end() && token->is_string()) return token->get<std::string>();
    }
    throw std::runtime_error("The identity provider's answer has no \"sessionToken\"");
}

int get_mfa_free_port(const std::vector<int>& ports) {
    for (const int port : ports) {
        if (platform::loopback_port_free(port)) return port;
        CLOG_INFO(api_log(), "Local port : {} is busy", port);
    }
    throw std::runtime_error(no_free_ports_message(ports));
}

std::string mfa_authorization_url(const std::string& signout_url, const std::string& login_url,
                                  const std::string& auth_endpoint, const std::string& redirect_uri,
                                  const std::string& client_id, const std::string& state,
                                  const std::string& code_challenge, const std::string& session_token) {
    // For a token "a+b" the inner encoding gives "a%2Bb" and the outer one "a%252Bb", which two
    // rounds of decoding turn back into "a+b".
    std::string text =
        signout_url + "?fromURI=" + login_url + "/oauth2/" + auth_endpoint + "/v1/authorize" +
        "?response_type=code&scope=openid%20profile%20offline_access%20email&redirect_uri=" + redirect_uri +
        "&client_id=" + client_id + "&state=" + state + "&code_challenge=" + code_challenge +
        "&code_challenge_method=" + std::string(pkce::CHALLENGE_METHOD) +
        "&sessionToken=" + http::percent_encode(http::percent_encode(session_token));
    // The whole request is the value of fromURI: its separators must not end that value. The session
    // token is encoded twice because its value is decoded twice, once as part of fromURI by the
    // sign-out page and once by the authorization endpoint; a token may hold "+", "/" or "=".
    std::string out;
    // Each replaced "&" adds two characters. The text above contributes seven of them, so 14 of
    // the 32 spare characters are used.
    out.reserve(text.size() + 32);
    for (const char c : text) {
        if (c == '&')
            out += "%26";
        else
            out += c;
    }
    return out;
}

void mfa_authorize(CaldrixAPI& api, const std::string& session_token, const BrowserSignInOptions& options) {
    if (!options.open_browser) throw std::invalid_argument("mfa_authorize needs a browser launcher");
    // The shared state serves one sign-in at a time. A second one started on the same thread (from
    // while_waiting) could only deadlock: it is refused instead. Other threads wait their turn.
    static thread_local bool signing_in = false;
    if (signing_in) throw std::runtime_error(SIGN_IN_RUNNING);
    static std::mutex one_sign_in;
    std::lock_guard serial(one_sign_in);
    // Set only once the mutex is held. The refusal above throws before Reset exists, so a refused
    // nested call does not clear the flag of the sign-in that is still running.
    signing_in = true;
    // Clears the flag on every way out, exceptions included. Being declared after the lock, it is
    // destroyed first, so the flag is down before the next sign-in can enter.
    const struct Reset {
        ~Reset() { signing_in = false; }
    } reset_flag;

    const std::string client_id = api.get_client_id();
    const std::string state = pkce::make_state();
    const std::string verifier = pkce::make_code_verifier();
    const std::string challenge = pkce::code_challenge(verifier);

    MFASharedState& shared = MFAhandler::shared_state();
    // Clearing the flag and both tokens matters as much as setting the new values: leftovers from
    // an earlier sign-in would end the wait below immediately.
    const auto prepare = [&](int port) {
        std::lock_guard lock(shared.mutex);
        shared.access_token_available = false;
        shared.access_token.clear();
        shared.refresh_token.clear();
        shared.initial_state = state;
        shared.code_verifier = verifier;
        shared.token_request_uri = api.get_code_exchangeUrl();
        shared.ca_bundle = api.ca_bundle();
        shared.port = port;
    };
    // No request can reach the handler before the server runs, so the state is prepared first
    // (with the port still unknown) and completed once the port is bound.
    prepare(0);
    auto server = LoopbackServer::start_first(options.ports, MFAhandler(shared));
    if (!server) throw std::runtime_error(no_free_ports_message(options.ports));
    const int port = server->port();
    {
        std::lock_guard lock(shared.mutex);
        shared.port = port;
    }

    const std::string redirect_uri = mfa_redirect_uri(port);
    const auto request = [&](const std::string& token) {
        return mfa_authorization_url(api.get_signout_url(), api.get_login_url(), api.get_auth_endpoint(),
                                     redirect_uri, client_id, state, challenge, token);
    };
    // Logs the same URL with "..." in place of the session token, which keeps the token out of the
    // log.
    CLOG_DEBUG(api_log(), "Authorization request: {}", request("..."));
    options.open_browser(request(session_token));

    bool timed_out = false;
    {
        std::unique_lock lock(shared.mutex);
        const auto deadline = std::chrono::steady_clock::now() + options.wait;
        // The flag is tested before the clock and before each wait. Tokens that arrived before
        // this point, or during while_waiting, are therefore noticed even though their
        // notification found nobody waiting.
        while (!shared.access_token_available) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                timed_out = true;
                break;
            }
            // Waits in slices of at most 50 ms and never beyond the deadline: with 20 ms left, the
            // slice is 20 ms.
            shared.token_arrived.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
            if (options.while_waiting && !shared.access_token_available) {
                // The callback runs without the lock, because the handler needs the mutex to
                // deliver tokens while the callback is busy.
                lock.unlock();
                options.while_waiting();
                lock.lock();
            }
        }
    }
    // Stopping waits for a code exchange in progress (up to its read time-out): the caller's window
    // keeps being served meanwhile.
    auto stopping = std::async(std::launch::async, [&server] { server->stop(); });
    while (stopping.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (options.while_waiting) options.while_waiting();
    stopping.get();

    std::string access, refresh;
    {
        // Read only after the server has stopped, so an exchange that finished after the deadline
        // still counts: timed_out may be true while access is filled, and the sign-in then
        // succeeds. The exchange also empties the shared copies.
        std::lock_guard lock(shared.mutex);
        access = std::exchange(shared.access_token, {});
        refresh = std::exchange(shared.refresh_token, {});
    }
    if (access.empty() && timed_out) throw BrowserSignInTimeout(NO_ACCESS_TOKEN, options.wait);
    if (access.empty()) throw std::runtime_error(NO_ACCESS_TOKEN);
    api.store_tokens(access, refresh);
}

}  // namespace caldrix
