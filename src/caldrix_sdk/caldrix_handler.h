#pragma once
// Browser sign-in: OAuth 2.0 authorization code with PKCE through the user's default browser, for
// accounts whose password sign-in is refused (typically because they need a second factor).
//
//     const std::string session = get_session_token(api, login, password);
//     mfa_authorize(api, session, {.open_browser = [](const std::string& url) { wxLaunchDefaultBrowser(url);
//     }}); api.check_user_profile();
//
// The operations take the client (CaldrixAPI) as their first argument; they use only its public
// interface (URLs, request core, store_tokens), so the client stays free of the loopback server.
// Opening the browser is injected, so this layer stays free of the GUI toolkit.
//
// The loopback server binds 127.0.0.1 only, on the first port of MFA_PORTS that it can really own:
// SO_REUSEADDR only, never SO_REUSEPORT (which would let another process share the port and receive
// the redirect). The socket it binds is the one it serves on; nothing is probed and bound again.
//
// Threads: mfa_authorize blocks its caller (the GUI thread) for up to the wait; while_waiting lets
// the caller keep its window painted, also while a code exchange in progress is awaited at the end.
// The server answers on its own threads. Only one browser sign-in runs at a time in a process; a
// second caller on another thread waits for the first to finish, one started from while_waiting (the
// same thread) is refused with std::runtime_error "A browser sign-in is already in progress.".
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "caldrix_sdk/caldrix_api.h"

namespace caldrix {

// The loopback ports, tried in this order.
inline const std::vector<int> MFA_PORTS = {3000, 9090, 9091, 9092};

// "http://localhost:{port}": sent in the authorization request and again in the code exchange.
std::string mfa_redirect_uri(int port);

// State shared by the sign-in and the loopback handler; one per process (MFAhandler::shared_state).
// Every member is guarded by mutex; access_token_available is announced through token_arrived.
struct MFASharedState {
    std::mutex mutex;
    std::condition_variable token_arrived;

    bool access_token_available = false;  // one-shot: raised by the handler when tokens arrived
    std::string initial_state;            // the state of the running sign-in
    std::string code_verifier;            // the PKCE verifier of the running sign-in
    std::string token_request_uri;        // the code exchange URL
    std::string ca_bundle;                // trusted roots for the code exchange
    int port = 0;                         // the loopback port in use
    std::string access_token;             // delivered by the handler, empty otherwise
    std::string refresh_token;
};

// The reply to one GET on the loopback port.
struct LoopbackReply {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Answers the browser's requests on the loopback port.
class MFAhandler {
  public:
    static constexpr const char* PAGE =
        "<html><head><meta http-equiv='refresh'></head><body>Caldrix authentication finished. Please "
        "return to the KiCad Integration.</body></html>";

    explicit MFAhandler(MFASharedState& state = shared_state()) : state_(&state) {}

    // The process-wide shared state.
    static MFASharedState& shared_state();

    // One GET with its request target ("/?code=...&state=..."). When the query carries "code" and
    // "state" and the state is the running sign-in's, the code is exchanged (POST to
    // token_request_uri, TLS verified against ca_bundle) and tokens found under "oktaTokens" are
    // handed to the waiting sign-in. Every other request only gets the page. Throws when the
    // exchange gets no HTTP answer or an answer that is not JSON; the browser then gets no page.
    LoopbackReply do_GET(const std::string& target) const;

  private:
    MFASharedState* state_;
};

// The decoded query pairs of a request target, in order ("+" is a blank; pairs with an empty value
// are left out, as a browser's empty form field is no value).
std::vector<std::pair<std::string, std::string>> parse_query(const std::string& target);

// The loopback HTTP server of one sign-in.
class LoopbackServer {
  public:
    // Binds 127.0.0.1 on the first port of ports that it can own (0 stands for any free port), keeps
    // that socket and serves every GET on it with the handler on a background thread; returns once
    // requests are accepted. A port taken by anyone else is logged as busy. Null when none binds.
    static std::unique_ptr<LoopbackServer> start_first(const std::vector<int>& ports, MFAhandler handler);

    ~LoopbackServer();  // stops
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    // Stops accepting and waits for requests in progress. Idle keep-alive connections end within a
    // second, so this is prompt.
    void stop();

    struct Impl;

  private:
    LoopbackServer(std::unique_ptr<Impl> impl, int port);
    std::unique_ptr<Impl> impl_;
    int port_;
};

// Opens a URL in the user's browser.
using BrowserLauncher = std::function<void(const std::string& url)>;

struct BrowserSignInOptions {
    BrowserLauncher open_browser;  // required
    // How long to wait for the browser's redirect.
    std::chrono::milliseconds wait = std::chrono::seconds(60);
    // Called about every 50 ms on the waiting thread (a GUI keeps its windows painted with it).
    std::function<void()> while_waiting{};
    // The loopback ports, tried in order.
    std::vector<int> ports = MFA_PORTS;
};

// The identity provider's session token for login and password. Throws CaldrixAPIError 401 "The
// credentials provided were invalid." for a refused sign-in, std::runtime_error for an answer without
// "sessionToken", and the request core's other errors.
std::string get_session_token(CaldrixAPI& api, const std::string& login, const std::string& password);
// The same in two steps, for a caller that sends on a worker: the request, then the token read from
// its answer (std::runtime_error when the answer has none).
DetachedRequest session_token_request(const CaldrixAPI& api, const std::string& login,
                                      const std::string& password);
std::string session_token_of(const Json& answer);

// The first port of ports that a loopback socket can own right now. This only reports: the sign-in
// itself binds and keeps its port (LoopbackServer::start_first). Throws std::runtime_error
// "Authorization failed. No free ports among: [3000, 9090, 9091, 9092]" when none binds.
int get_mfa_free_port(const std::vector<int>& ports = MFA_PORTS);

// The text opened in the browser: the sign-out URL continuing ("?fromURI=") to the authorization
// request, with every "&" written as "%26", so that the whole request travels as the value of
// fromURI; the session token alone is percent-encoded, twice (it is decoded once per level).
std::string mfa_authorization_url(const std::string& signout_url, const std::string& login_url,
                                  const std::string& auth_endpoint, const std::string& redirect_uri,
                                  const std::string& client_id, const std::string& state,
                                  const std::string& code_challenge, const std::string& session_token);

// Signs in through the browser with the session token: opens the authorization request, waits for
// the redirect to the loopback port and stores the exchanged tokens like a password sign-in (saved).
// Throws BrowserSignInTimeout (what(): "Authorization failed. No access token obtained.") when no
// tokens arrive within the wait, std::runtime_error with that text when the tokens that came back are
// empty, the no-free-port error, and the launcher's own errors.
void mfa_authorize(CaldrixAPI& api, const std::string& session_token, const BrowserSignInOptions& options);

}  // namespace caldrix
