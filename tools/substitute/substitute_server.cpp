/*
 * Serves the API, sign-in and web pages of a part-list service from data in memory, for three
 * environments told apart by host name. A request reaches the TLS front, goes on to a plain HTTP
 * server on a loopback port and enters Impl::handle(), which deals with admin calls, overlapping
 * links and injected faults before route() picks a handler by role, path and method. Handlers run
 * one at a time under a single mutex over the store, tokens and sessions, and one that sets
 * Ctx::changed has the state file rewritten before that mutex is released. The journal, the faults
 * and the running links have their own mutexes. start() loads the data and makes the keys before
 * the front accepts clients; stop() closes the front first.
 */
#include "substitute/substitute_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "substitute/crypto.h"
#include "substitute/http_util.h"
#include "substitute/pages.h"
#include "substitute/store.h"
#include "substitute/tls_front.h"

namespace caldrix::substitute {

namespace fs = std::filesystem;
using http::Pairs;

namespace {

// start() makes certificate names for each of these, and deployment_json() asks the store for the
// ids of each, so a store without one of them makes that call throw std::out_of_range.
constexpr const char* kEnvironments[] = {"Development", "Stage", "Production"};
// Five minutes between authn() handing out a session token and authorize() taking it. The token is
// gone after its first use in any case.
constexpr int kSessionTokenSeconds = 300;
// Counted from finish_authorization(). code_exchange() tests expires <= now(), so a code issued at
// second 1000 is already dead at second 1120.
constexpr int kCodeSeconds = 120;
// Set once in authorize(). Neither the password step nor a wrong passcode extends it, so the whole
// sign-in in the browser has to fit into ten minutes.
constexpr int kTransactionSeconds = 600;
// The first four wrong passcodes show the form again; the fifth erases the transaction and the
// sign-in has to start over.
constexpr int kMaxSecondFactorAttempts = 5;
// When entry 100001 arrives, record() drops the oldest 10000 in one go and 90001 remain, so the
// costly shift of the vector happens only once in a while.
constexpr std::size_t kJournalLimit = 100000;
// Looked up in web_sessions only, so signing in to the web pages and signing in at the identity
// provider are separate: neither cookie stands in for the other.
constexpr const char* kWebCookie = "caldrix_web";
constexpr const char* kIdpCookie = "idp_sid";
// 4 MiB of image content. upload_images() counts file bytes without the multipart framing and
// leaves out the last part.
constexpr std::size_t kImageBatchLimit = 4194304;

// Binary mode keeps the bytes as they are. A file that cannot be opened throws; an empty file
// gives an empty string, which Json::parse then rejects.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Writes through a temporary file and a rename, so a crash never leaves half a file.
void write_private_file(const fs::path& file, const std::string& content) {
    // The temporary name lies in the same folder as the target, so the rename stays within one
    // file system and can replace the target in a single step.
    const fs::path tmp = file.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
        out << content;
        // The flush is tested here because the stream's destructor would swallow a failed write,
        // and the rename would then put a cut-off file in place of a good one.
        if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    // The mode is set before the rename, so the file appears under its final name already limited
    // to its owner. start() widens ca.pem again afterwards.
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::rename(tmp, file);
}

// The cast matters: std::tolower is undefined for a negative value, which a plain char above 127
// can be.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool path_matches(const std::string& pattern, const std::string& path) {
    if (!pattern.empty() && pattern.back() == '*')
        return path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == path;
}

// The usual error form. The message appears twice, at the top and as metadata.detailMessage, so a
// reader of either place gets the same text.
Json error_object(int status, const std::string& message) {
    return {{"status", status}, {"message", message}, {"metadata", {{"detailMessage", message}}}};
}

// The imports answer with a list, so a fault in the body of an import is a list too: one entry
// with "metadata": {"error": ...} and "data": null. Missing permissions in an import still use
// error_object().
Json error_list(const std::string& message) {
    return Json::array({{{"metadata", {{"error", message}}}, {"data", nullptr}}});
}

// The PKCE rule for a code verifier: 43 to 128 characters, each a letter, a digit, "-", ".", "_"
// or "~". authorize() borrows the character test for the code challenge.
bool valid_verifier(const std::string& v) {
    if (v.size() < 43 || v.size() > 128) return false;
    for (unsigned char c : v)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

}  // namespace

// The folder is a macro set by the build. This fixture is the last resort of load_initial_state(),
// used when there is no state file, no fixture text and no fixture path.
std::filesystem::path demo_fixture_path() {
    return fs::path(CALDRIX_SUBSTITUTE_FIXTURES) / "demo.json";
}

// Sees the query pairs only, since handle() fills params from the request target. Fields of a
// posted form stay in body and have to be parsed from there.
std::string JournalEntry::param(const std::string& name) const {
    return http::first(params, name);
}

// Compares names without regard to case, as HTTP demands, and returns the first match. A missing
// header and an empty one both give "", so use headers directly where the difference matters.
std::string JournalEntry::header(const std::string& name) const {
    const std::string wanted = lower(name);
    for (const auto& [k, v] : headers)
        if (lower(k) == wanted) return v;
    return "";
}

// Image contents are not kept in the journal, so "parts" gives names and sizes only. A "status" of
// 0 marks a connection that a fault broke off.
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
    // Pairs go out as two-element lists and not as object members, so repeated names and their
    // order survive: "a=1&a=2" becomes [["a","1"],["a","2"]].
    for (const auto& [k, v] : params) j["params"].push_back(Json::array({k, v}));
    for (const auto& [k, v] : headers) j["headers"].push_back(Json::array({k, v}));
    for (const auto& p : parts)
        j["parts"].push_back({{"field", p.field},
                              {"filename", p.filename},
                              {"contentType", p.content_type},
                              {"size", p.size}});
    return j;
}

FaultRule fault_from_json(const Json& value) {
    if (!value.is_object()) throw std::invalid_argument("a fault must be a JSON object");
    FaultRule rule;
    rule.path = value.value("path", std::string());
    if (rule.path.empty()) throw std::invalid_argument("a fault needs a \"path\"");
    rule.method = value.value("method", std::string());
    rule.latency = std::chrono::milliseconds(value.value("latencyMs", 0));
    // 0 means no canned answer: after the latency the request goes on to its normal handler, so a
    // rule can slow a call down without changing its result.
    rule.status = value.value("status", 0);
    rule.body = value.value("body", std::string());
    rule.content_type = value.value("contentType", std::string("application/json"));
    rule.drop_connection = value.value("drop", false);
    // take_fault() counts down positive numbers only, so -1, and 0 as well, keep the rule in force
    // until the faults are cleared.
    rule.times = value.value("times", -1);
    if (rule.status != 0 && (rule.status < 100 || rule.status > 599))
        throw std::invalid_argument("a fault's \"status\" must be an HTTP status");
    return rule;
}

// ------------------------------------------------------------------------------------------------

struct SubstituteServer::Impl {
    // What a handler gets for one request. It holds references and lives only inside route();
    // match keeps iterators into req.path, so neither may be stored for later.
    struct Ctx {
        const httplib::Request& req;
        httplib::Response& res;
        std::string env;
        std::string host;       // without port
        std::string authority;  // Host header as sent
        Pairs params;
        std::smatch match;
        bool changed = false;  // the store changed: persist
        std::string param(const std::string& name) const { return http::first(params, name); }
    };
    using Handler = void (Impl::*)(Ctx&);
    // role is the kind of host the route belongs to, so a path is found only on its own host. The
    // pattern has to fit the whole path, not a part of it.
    struct Route {
        std::string role;
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    // Members are initialised in the order they are declared, so options is already filled from o
    // when token_lifetime reads it. Keep options declared before token_lifetime.
    explicit Impl(ServerOptions o) : options(std::move(o)), token_lifetime(options.token_lifetime_seconds) {}

    ServerOptions options;
    std::unique_ptr<httplib::Server> server;  // plain HTTP on a loopback port, behind front
    std::unique_ptr<TlsFront> front;          // the HTTPS port clients use
    std::thread thread;
    std::atomic<int> bound_port{0};
    fs::path out_dir;
    // True only for the temporary folder that start() made itself; the destructor deletes that one
    // and leaves a folder named by the caller alone.
    bool own_out_dir = false;
    std::string key;  // admin key
    std::string ca_pem;
    std::string spki;
    // Raw bytes of the HMAC key for access tokens. Empty until the first start(), which
    // issue_access_token() uses as its sign that the service has not been started.
    std::string signing_key;
    // Seconds that now() adds to the system clock, so a test can make tokens expire without
    // waiting. Atomic because it is set without taking the mutex.
    std::atomic<long long> clock_offset{0};
    std::atomic<long long> token_lifetime;
    // Filled before the server listens and not changed afterwards, which is why route() reads it
    // without a lock.
    std::vector<Route> routes;

    mutable std::mutex journal_mutex;  // guards journal, next_sequence
    // record() notifies it after each new entry; wait_for_request() sleeps on it together with
    // journal_mutex.
    mutable std::condition_variable journal_changed;
    std::vector<JournalEntry> journal;
    // Clearing the journal does not reset it, so sequence numbers keep rising and an entry made
    // after a clear cannot be confused with an earlier one.
    std::uint64_t next_sequence = 1;

    std::mutex fault_mutex;  // guards faults
    std::vector<FaultRule> faults;

    std::mutex links_mutex;                    // guards links_running
    std::map<std::string, int> links_running;  // part-list id -> links being answered

    // A link of a part list while another of the same part list is being answered, when the fixture
    // asks to refuse those: a service that reads, changes and writes the part list would lose one.
    // The returned guard ends this link's turn.
    std::shared_ptr<void> begin_link(const httplib::Request& req, bool& overlapping) {
        // Requests that are not links, and links while the fixture allows overlaps, get a null
        // guard and overlapping = false; handle() then carries on as usual.
        overlapping = false;
        static const std::regex link_path("/v1/api/document/([^/]+)/inventory/[^/]+");
        std::smatch m;
        if (req.method != "PUT" || !std::regex_match(req.path, m, link_path)) return nullptr;
        {
            // The store's mutex is held just long enough to read the setting and released before
            // links_mutex is taken. The two are not held together here, so no lock order between
            // them can arise.
            std::lock_guard lock(mutex);
            if (!store.answer_forms.refuse_overlapping_links) return nullptr;
        }
        const std::string part_list = m[1].str();
        std::lock_guard lock(links_mutex);
        // The count goes up for a refused link too, since its guard lowers it again. With none
        // running the first link reads 0 and passes, leaving 1; a second one meanwhile reads 1 and
        // is refused, leaving 2.
        overlapping = links_running[part_list]++ > 0;
        // A shared_ptr runs its deleter even when the pointer it holds is null, which a unique_ptr
        // would not. The part list's id is captured by value because the guard outlives this call.
        return std::shared_ptr<void>(nullptr, [this, part_list](void*) {
            std::lock_guard lock(links_mutex);
            --links_running[part_list];
        });
    }

    // Guards everything below: the data and every token, code and session.
    mutable std::mutex mutex;
    // Handlers get plain pointers into its vectors. Those stay good only while the mutex is held
    // and the vector concerned does not grow.
    Store store;
    // Who signed in, for which environment and until when, in seconds of now(). The same record
    // serves all four maps below; the meaning comes from the map.
    struct Grant {
        std::string username;
        std::string env;
        long long expires = 0;
    };
    // Keyed by the token's hash from token_key(), not by the token. Of the four maps only this one
    // goes into the state file; the others start empty after a restart of the process.
    std::map<std::string, Grant> refresh_tokens;
    std::map<std::string, Grant> session_tokens;
    std::map<std::string, Grant> web_sessions;
    std::map<std::string, Grant> idp_sessions;
    // One sign-in in the browser, from authorize() until finish_authorization() turns it into a
    // code. It carries the checked request along, so the later forms need to send only the
    // transaction's id.
    struct Transaction {
        std::string env;
        std::string redirect_uri;
        std::string state;
        std::string challenge;
        std::string username;  // known once signed in
        int attempts = 0;
        long long expires = 0;
    };
    std::map<std::string, Transaction> transactions;
    // What code_exchange() needs once the transaction is gone: the redirect address and the PKCE
    // challenge to compare with, and the user to issue tokens for.
    struct Code {
        std::string env;
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string username;
        long long expires = 0;
    };
    std::map<std::string, Code> codes;

    // The system clock and not the steady one, because expiry times are written to the state file
    // and compared again after a restart.
    long long now() const {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset.load();
    }

    // ---------------------------------------------------------------- state and persistence

    void load_initial_state() {
        Json fixture;
        // An existing state file wins over every fixture option, so a restart goes on where the
        // last run ended. To begin again from the fixture, the state file has to go. After it come
        // the fixture text, the fixture path and the demo fixture.
        if (!options.state_file.empty() && fs::exists(options.state_file)) {
            fixture = Json::parse(read_text(options.state_file));
        } else if (!options.fixture_json.empty()) {
            fixture = Json::parse(options.fixture_json);
        } else {
            fixture = Json::parse(
                read_text(options.fixture_path.empty() ? demo_fixture_path() : options.fixture_path));
        }
        // Files are read and parsed before the lock is taken; only putting the result in place
        // needs it.
        std::lock_guard lock(mutex);
        store.load(fixture);
        // A fresh key comes first, and restore_sessions_locked() replaces it when the file holds a
        // usable one. In the other order every restart would make the stored access tokens fail.
        signing_key = crypto::random_bytes(32);
        restore_sessions_locked(fixture);
        // Written at once, so that a first run leaves its new signing key in the state file even
        // if no request changes anything.
        persist_locked();
    }

    // The state file also keeps the signing key and the refresh tokens (as hashes), so that a
    // restart does not sign every client out.
    void persist_locked() {
        // The caller holds the mutex. Without a state file this does nothing and the data lives
        // only as long as the object. Each call writes the whole state anew, not just the change.
        if (options.state_file.empty()) return;
        Json state = store.to_json();
        Json tokens = Json::array();
        for (const auto& [hash, grant] : refresh_tokens)
            tokens.push_back({{"hash", hash},
                              {"username", grant.username},
                              {"env", grant.env},
                              {"expires", grant.expires}});
        // "sessions" is added beside the fixture's own members, so the state file can be loaded
        // like any fixture. The key is random bytes, which JSON text cannot carry as they are,
        // hence the base64.
        state["sessions"] = {{"signingKey", crypto::base64_encode(signing_key)}, {"refreshTokens", tokens}};
        write_private_file(options.state_file, state.dump(2));
    }

    // An ordinary fixture has no "sessions" member; the random key then stays and no refresh token
    // is added. The caller holds the mutex.
    void restore_sessions_locked(const Json& state) {
        const auto it = state.find("sessions");
        if (it == state.end() || !it->is_object()) return;
        // A missing or short key is ignored and the new random one stays. The name key is local
        // here and hides the admin key of the same name.
        if (const std::string key = crypto::base64_decode(it->value("signingKey", std::string()));
            key.size() >= 32)
            signing_key = key;
        for (const auto& t : it->value("refreshTokens", Json::array()))
            if (t.is_object() && t.value("expires", 0LL) > now())
                refresh_tokens[t.value("hash", std::string())] = {t.value("username", std::string()),
                                                                  t.value("env", std::string()),
                                                                  t.value("expires", 0LL)};
    }

    // ---------------------------------------------------------------- tokens

    std::string issuer(const std::string& env) const {
        // Goes into the "iss" claim and is compared on the way back, which ties an access token to
        // its environment: one made for Stage is refused on a Production host although both use
        // the same signing key.
        return "https://login." + http::environment_domain(env);
    }

    // Builds a signed JWT, header.payload.signature, with each section in base64url. Nothing is
    // stored for it: verify_access_token() needs only the signing key. A lifetime of 0 gives a
    // token that counts as expired at once.
    std::string make_access_token(const std::string& username, const std::string& env, long long lifetime) {
        const long long iat = now();
        const Json header = {{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "substitute"}};
        // The random "jti" makes two tokens for the same user differ even when they are issued
        // within the same second.
        const Json payload = {{"sub", username},  {"exp", iat + lifetime},
                              {"iat", iat},       {"iss", issuer(env)},
                              {"aud", "caldrix"}, {"jti", crypto::random_token(12)}};
        // The signature covers the encoded text, not the JSON, so the check can run over the
        // received characters and does not depend on how the JSON would be written again.
        const std::string signing_input =
            crypto::base64url_encode(header.dump()) + "." + crypto::base64url_encode(payload.dump());
        return signing_input + "." +
               crypto::base64url_encode(crypto::hmac_sha256(signing_key, signing_input));
    }

    // The user the access token names, when its signature, environment and expiry hold.
    std::optional<std::string> verify_access_token(const std::string& token, const std::string& env) const {
        // For "aa.bb.cc" d1 is 2 and d2 is 5: the signed section is the first 5 characters, the
        // payload the 2 characters from position 3, and the signature all from position 6.
        const auto d1 = token.find('.');
        // Without a first dot the search starts at npos and finds nothing, so a single test below
        // covers both cases.
        const auto d2 = token.find('.', d1 == std::string::npos ? d1 : d1 + 1);
        if (d1 == std::string::npos || d2 == std::string::npos) return std::nullopt;
        try {
            // The signature is checked before the payload is parsed, so the claims are read only
            // from text this service signed. The header's "alg" is not consulted: the check is
            // HMAC-SHA256 whatever it says.
            const std::string expected = crypto::hmac_sha256(signing_key, token.substr(0, d2));
            if (!crypto::equal_constant_time(crypto::base64url_decode(token.substr(d2 + 1)), expected))
                return std::nullopt;
            const Json payload = Json::parse(crypto::base64url_decode(token.substr(d1 + 1, d2 - d1 - 1)));
            if (payload.value("iss", "") != issuer(env)) return std::nullopt;
            // A token without an integer "exp" is refused, not taken as unlimited. Expiry is
            // inclusive: at exp itself the token no longer works.
            if (!payload.contains("exp") || !payload["exp"].is_number_integer() ||
                payload["exp"].get<long long>() <= now())
                return std::nullopt;
            return payload.value("sub", "");
        } catch (const std::exception&) {
            // Whatever decoding or parsing throws for a garbled token counts as an invalid token,
            // so the caller answers 401 and not 500.
            return std::nullopt;
        }
    }

    // Refresh tokens are kept (and written to the state file) only as their hash.
    static std::string token_key(const std::string& refresh) {
        // A token that comes in is hashed the same way before the lookup, so the plain token is
        // never needed again after it was issued. base64url makes the hash fit as JSON text.
        return crypto::base64url_encode(crypto::sha256(refresh));
    }

    // The caller holds the mutex. When a refresh token is made, a handler must also set
    // Ctx::changed, or the token would be lost at the next restart.
    Json issue_tokens_locked(const std::string& username, const std::string& env, bool with_refresh = true) {
        // Read once, so that "expires_in" and the token's own "exp" agree even if another thread
        // changes the lifetime at that moment.
        const long long lifetime = token_lifetime.load();
        Json answer = {{"token_type", "Bearer"},
                       {"expires_in", lifetime},
                       {"access_token", make_access_token(username, env, lifetime)},
                       {"scope", "openid profile offline_access email"}};
        if (with_refresh) {
            std::string refresh = crypto::random_token(32);
            // 30 * 24 * 3600 = 2592000 seconds, or 30 days, whatever token_lifetime says. Only the
            // hash is stored; the plain token leaves with this answer.
            refresh_tokens[token_key(refresh)] = {username, env, now() + 30L * 24 * 3600};
            answer["refresh_token"] = refresh;
        }
        return answer;
    }

    // ---------------------------------------------------------------- replies

    static void reply_json(httplib::Response& res, int status, const Json& body) {
        res.status = status;
        res.set_content(to_json_text(body), "application/json");
    }
    // Static, like the other reply functions, so the exception handler in start() can use it
    // without an Impl.
    static void reply_error(httplib::Response& res, int status, const std::string& message) {
        reply_json(res, status, error_object(status, message));
    }
    static void reply_html(httplib::Response& res, int status, const std::string& html) {
        res.status = status;
        // The sign-in pages carry transaction ids and user names, which should not come back out
        // of a browser's cache.
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(html, "text/html; charset=utf-8");
    }
    // Sends the location as given. Callers have to check where it leads and encode it first.
    static void redirect(httplib::Response& res, const std::string& location) {
        res.status = 302;
        res.set_header("Location", location);
        // The location may hold a one-time code, so the answer must not be cached.
        res.set_header("Cache-Control", "no-store");
    }
    // With clear the value is normally empty and Max-Age=0 tells the browser to drop the cookie.
    // SameSite=Lax still lets it travel when another program or site opens a sign-in page by plain
    // navigation.
    static std::string cookie_header(const char* name, const std::string& value, bool clear = false) {
        return std::string(name) + "=" + value + "; Path=/; Secure; HttpOnly; SameSite=Lax" +
               (clear ? "; Max-Age=0" : "");
    }

    // The signed-in user of an API call, or a 401 answer.
    User* authenticate(Ctx& c) {
        // The token travels as the query pair "token", not in an Authorization header. On nullptr
        // the 401 is already written, so the handler must return at once.
        const std::string token = c.param("token");
        if (token.empty()) {
            reply_error(c.res, 401, "An access token is required.");
            return nullptr;
        }
        // A valid token is not enough: its user must still be in the store, so removing a user
        // ends access even for tokens that have not expired.
        auto username = verify_access_token(token, c.env);
        User* user = username ? store.user(*username) : nullptr;
        if (user == nullptr) reply_error(c.res, 401, "The access token is invalid or has expired.");
        return user;
    }

    // ok tells a body that failed to parse from the valid JSON text null, since both come back as
    // a null value.
    static Json parse_body(Ctx& c, bool& ok) {
        ok = false;
        try {
            Json body = Json::parse(c.req.body);
            ok = true;
            return body;
        } catch (const std::exception& e) {
            return Json();
        }
    }

    // ---------------------------------------------------------------- API: tokens

    void password_token(Ctx& c) {
        // This call takes a form body, unlike renew_token() and code_exchange(), which take JSON.
        const Pairs form = http::parse_query(c.req.body);
        if (http::first(form, "grant_type") != "password") {
            reply_json(
                c.res, 400,
                {{"error", "unsupported_grant_type"}, {"message", "Only grant_type=password is supported."}});
            return;
        }
        const std::string username = http::first(form, "username");
        const std::string password = http::first(form, "password");
        if (username.empty() || password.empty()) {
            reply_json(c.res, 400,
                       {{"error", "invalid_request"}, {"message", "User name and password are required."}});
            return;
        }
        User* user = store.user(username);
        // An unknown name and a wrong password give the same answer, so the reply does not tell
        // which names exist.
        if (user == nullptr || !crypto::verify_password(password, user->password_hash)) {
            reply_json(c.res, 401,
                       {{"error", "invalid_grant"}, {"message", "Invalid user name or password."}});
            return;
        }
        // Tested after the password, so only someone who knows the password learns that a second
        // factor is set. Such accounts have to go through authorize().
        if (user->second_factor) {
            reply_json(c.res, 401,
                       {{"error", "mfa_required"},
                        {"message", "This account needs a second factor. Sign in through the browser."}});
            return;
        }
        c.changed = true;  // a new refresh token
        reply_json(c.res, 200, issue_tokens_locked(user->username, c.env));
    }

    void renew_token(Ctx& c) {
        bool ok = false;
        const Json body = parse_body(c, ok);
        if (!ok || !body.is_object() || !body.contains("refresh_token")) {
            reply_error(c.res, 400, "The body must be a JSON object with \"refresh_token\".");
            return;
        }
        // A "refresh_token" that is not text becomes "" and fails the lookup below with 401; only
        // a missing member is a 400.
        const std::string refresh =
            body["refresh_token"].is_string() ? body["refresh_token"].get<std::string>() : "";
        auto it = refresh_tokens.find(token_key(refresh));
        // Besides the expiry, the token must belong to the environment of this host and its user
        // must still exist, as load_state() may have removed the account since.
        if (it == refresh_tokens.end() || it->second.env != c.env || it->second.expires <= now() ||
            store.user(it->second.username) == nullptr) {
            reply_error(c.res, 401, "The refresh token is invalid or has been revoked.");
            return;
        }
        // Copied because erase() below destroys the grant that it points to.
        const std::string username = it->second.username;
        if (!store.answer_forms.renewal_rotates) {
            // The refresh token stays valid and the answer carries none, as the contract allows.
            Json answer = issue_tokens_locked(username, c.env, false);
            reply_json(c.res, 200, answer);
            return;
        }
        // The old token goes before the new one is made, so using it a second time gives 401. Both
        // steps are saved together by the one write after the handler.
        refresh_tokens.erase(it);  // refresh tokens rotate
        c.changed = true;
        reply_json(c.res, 200, issue_tokens_locked(username, c.env));
    }

    void code_exchange(Ctx& c) {
        bool ok = false;
        const Json body = parse_body(c, ok);
        if (!ok || !body.is_object() || !body.contains("code") || !body["code"].is_string() ||
            !body.contains("redirect_uri") || !body["redirect_uri"].is_string() ||
            !body.contains("code_verifier") || !body["code_verifier"].is_string()) {
            reply_json(c.res, 400,
                       {{"error", "invalid_request"},
                        {"message", "The body needs \"code\", \"redirect_uri\" and \"code_verifier\"."}});
            return;
        }
        auto it = codes.find(body["code"].get<std::string>());
        // These refusals come before the erase, so a code sent to the wrong environment's host is
        // not used up.
        if (it == codes.end() || it->second.env != c.env || it->second.expires <= now()) {
            reply_json(c.res, 400,
                       {{"error", "invalid_grant"},
                        {"message", "The authorization code is invalid or has expired."}});
            return;
        }
        // A copy, since the entry is erased next. From here on a wrong redirect address or
        // verifier costs the code too, and the sign-in has to be repeated.
        const Code code = it->second;
        codes.erase(it);  // one attempt per code
        // Must be the very text that authorize() was given; no form of the address is treated as
        // equal to another.
        if (body["redirect_uri"].get<std::string>() != code.redirect_uri) {
            reply_json(c.res, 400,
                       {{"error", "invalid_grant"}, {"message", "The redirect URI does not match."}});
            return;
        }
        const std::string verifier = body["code_verifier"].get<std::string>();
        // The challenge stored at authorize() is the hash of a secret the client kept. Hashing the
        // verifier again shows that the same client is asking, so a code picked up on its way is
        // of no use alone.
        if (!valid_verifier(verifier) ||
            !crypto::equal_constant_time(crypto::pkce_challenge(verifier), code.challenge)) {
            reply_json(c.res, 400, {{"error", "invalid_grant"}, {"message", "PKCE verification failed."}});
            return;
        }
        c.changed = true;  // a new refresh token
        reply_json(c.res, 200, {{"oktaTokens", issue_tokens_locked(code.username, c.env)}});
    }

    // ---------------------------------------------------------------- API: identity

    void user_profile(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        // The name in the query must match the token's user exactly; this holds for team
        // administrators too.
        if (c.param("user") != user->username) {
            reply_error(c.res, 403, "The profile of another user cannot be read.");
            return;
        }
        // The sign-in name is also the e-mail address, and a user without a team gets "teamName":
        // null, not an empty text.
        reply_json(c.res, 200,
                   {{"userEmail", user->username},
                    {"userName", user->username},
                    {"firstName", user->first_name},
                    {"lastName", user->last_name},
                    {"teamName", user->team.empty() ? Json() : Json(user->team)},
                    {"perm", user->perm},
                    {"teamAdmin", user->team_admin}});
    }

    void team_data(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        const std::string name = c.match[1].str();
        Team* team = store.team(name);
        // The order sets the answer: a team that does not exist is a 404, one that exists but is
        // not the user's a 403.
        if (team == nullptr) {
            reply_error(c.res, 404, "Team " + name + " not found.");
            return;
        }
        if (user->team != name) {
            // The substitute's own choice (the contract does not say): another team's data is refused.
            reply_error(c.res, 403, "You are not a member of team " + name + ".");
            return;
        }
        reply_json(
            c.res, 200,
            {{"data", {{"teamName", team->name}, {"enableIntegrationSettingsAutoUsage", team->enforce}}}});
    }

    void integration_settings(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        const std::string integration = c.param("integrationName");
        if (integration.empty()) {
            reply_error(c.res, 400, "The query pair \"integrationName\" is required.");
            return;
        }
        Team* team = store.team(user->team);
        if (team == nullptr) {
            reply_error(c.res, 404, "You are not a member of a team.");
            return;
        }
        // Reads the team when it is called, not when it is defined, so the answer after a save
        // below shows the new settings.
        const auto answer = [&] {
            reply_json(
                c.res, 200,
                {{"integrationName", integration}, {"teamName", team->name}, {"settings", team->settings}});
        };
        // An unknown integration is treated by kind of call: reading it gives 404 like settings
        // that were never saved, writing it gives 400.
        const bool known = integration == "KiCad";
        if (c.req.method == "GET") {
            // Nothing saved yet: the contract promises only "settings"; by default the substitute
            // answers 404 (its own choice), the fixture can ask for 200 with "settings": null.
            if (known && team->settings.is_null() && store.answer_forms.no_team_settings_as_null) {
                answer();
                return;
            }
            if (!known || team->settings.is_null()) {
                reply_error(c.res, 404,
                            "No " + integration + " integration settings saved for team " + team->name + ".");
                return;
            }
            answer();
            return;
        }
        // Reading above is open to every member of the team; from here on only its administrators
        // pass.
        if (!user->team_admin) {
            reply_error(c.res, 403, "Only team administrators can change the integration settings.");
            return;
        }
        bool ok = false;
        const Json body = parse_body(c, ok);
        if (!ok || !body.is_object() || !body.contains("settings") || !body["settings"].is_object()) {
            reply_error(c.res, 400,
                        "The body must be an object with \"integrationName\" and a \"settings\" object.");
            return;
        }
        // The name stands in both the query and the body, and the two must agree, so a body meant
        // for another integration is not saved here.
        if (body.value("integrationName", "") != integration || !known) {
            reply_error(c.res, 400,
                        "Unknown integration " + body.value("integrationName", std::string()) + ".");
            return;
        }
        // The substitute's own choices, which the contract does not state: a second POST is a
        // conflict, and a PUT needs settings to change.
        if (c.req.method == "POST" && !team->settings.is_null()) {
            reply_error(c.res, 409, "Integration settings exist already; change them with PUT.");
            return;
        }
        if (c.req.method == "PUT" && team->settings.is_null()) {
            reply_error(c.res, 404, "No integration settings to change; create them with POST.");
            return;
        }
        // The object replaces the old settings whole. Members the body leaves out are gone, not
        // kept.
        team->settings = body["settings"];
        c.changed = true;
        answer();
    }

    // ---------------------------------------------------------------- API: documents

    Json visible_documents(const User& user, const std::function<bool(const Document&)>& keep) const {
        // Every document list goes through here, so the visibility rule cannot be forgotten in a
        // single call; keep only narrows the result further. The caller holds the mutex.
        Json out = Json::array();
        for (const auto& d : store.documents)
            if (Store::visible(user, d) && keep(d)) out.push_back(store.summary(&user, d));
        return in_answer_order(std::move(out));
    }

    // Lists keep the order of the store unless the fixture asks for another one.
    Json in_answer_order(Json list) const {
        // The list is a copy made for the answer, so reversing it leaves the store's own order
        // untouched.
        if (store.answer_forms.reversed_lists) std::reverse(list.begin(), list.end());
        return list;
    }

    // The catalog lists name a catalog by "id" or, in the fixture's other form, by "itemsId" alone.
    Json catalog_list(Json list) const {
        if (store.answer_forms.catalog_id == "itemsId")
            for (auto& catalog : list) {
                // Copied before the erase. {"id": "c1", "name": "Stock"} becomes {"name": "Stock",
                // "itemsId": "c1"}, so a client that reads only "id" finds nothing.
                catalog["itemsId"] = catalog["id"];
                catalog.erase("id");
            }
        return list;
    }

    void user_inventories(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        // The group "(/mine)?" is unmatched for the plain path. With it the list shrinks to the
        // catalogs the user owns; without it, all visible catalogs are listed.
        const bool mine = c.match[1].matched && c.match[1].length() > 0;
        reply_json(c.res, 200, catalog_list(visible_documents(*user, [&](const Document& d) {
                       return d.type == kCatalogType && (!mine || d.owner == user->username);
                   })));
    }

    void part_inventories(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        const std::string part = c.param("partNumber");
        // Tests for presence, not content: "partNumber=" passes and then searches for an item
        // whose name is empty.
        if (!http::has(c.params, "partNumber")) {
            reply_error(c.res, 400, "The query pair \"partNumber\" is required.");
            return;
        }
        reply_json(c.res, 200, catalog_list(visible_documents(*user, [&](const Document& d) {
                       if (d.type != kCatalogType) return false;
                       // An exact comparison of the part number. The first hit settles it, so a
                       // catalog is listed once however many of its items match.
                       for (const auto& item : d.items)
                           if (item.value("name", "") == part) return true;
                       return false;
                   })));
    }

    // A document the user may see, or a 404 answer (a document of another team does not exist for them).
    Document* visible_document(Ctx& c, const User& user, const std::string& id, const char* type) {
        // type nullptr accepts any document. Missing, of the wrong type and not visible all give
        // the same 404. The result points into store.documents, so adding a document can leave it
        // dangling.
        Document* d = store.document(id);
        if (d == nullptr || (type != nullptr && d->type != type) || !Store::visible(user, *d)) {
            reply_error(
                c.res, 404,
                std::string(type != nullptr && std::string(type) == kCatalogType ? "Catalog " : "Document ") +
                    id + " not found.");
            return nullptr;
        }
        return d;
    }

    void inventory_by_id(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        Document* d = visible_document(c, *user, c.match[1].str(), kCatalogType);
        if (d == nullptr) return;
        Json j = store.summary(user, *d);
        // The lists leave the items out; only the calls for a single document add them to the
        // summary.
        j["items"] = d->items;
        reply_json(c.res, 200, j);
    }

    void document_by_id(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        // nullptr as type: this call serves catalogs and part lists alike, while inventory_by_id()
        // answers 404 for a part list.
        Document* d = visible_document(c, *user, c.match[1].str(), nullptr);
        if (d == nullptr) return;
        Json j = store.summary(user, *d);
        j["items"] = d->items;
        reply_json(c.res, 200, j);
    }

    void templates_mine(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        Json out = Json::array();
        // A template without a team is open to everyone, and import_bom() applies the same rule
        // when it checks a template's id.
        for (const auto& t : store.templates)
            if (t.team.empty() || t.team == user->team) out.push_back({{"id", t.id}, {"name", t.name}});
        reply_json(c.res, 200, in_answer_order(std::move(out)));
    }

    void documents_of_product(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        // "sourceId=" with an empty value still filters, namely for documents without a source;
        // leaving the pair out lists them all.
        const bool filtered = http::has(c.params, "sourceId");
        const std::string source = c.param("sourceId");
        // One route pattern covers two paths. The first group is "document" or "inventory", and
        // the latter limits the answer to catalogs.
        const bool catalogs_only = c.match[1].str() == "inventory";
        reply_json(c.res, 200, visible_documents(*user, [&](const Document& d) {
                       return (!filtered || d.source_id == source) &&
                              (!catalogs_only || d.type == kCatalogType);
                   }));
    }

    void boms_mine(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        // Ownership alone is not enough: visible_documents() still drops a list the user owns but
        // can no longer see.
        reply_json(c.res, 200, visible_documents(*user, [&](const Document& d) {
                       return d.type == kPartListType && d.owner == user->username;
                   }));
    }

    // The right to make new documents. Changing an existing one is decided by Store::permission()
    // for that document.
    bool may_create(const User& user) const {
        return user.team_admin || user.perm == "w";
    }

    // Validates the documents of an import; the message names the first fault.
    static std::optional<std::string> import_fault(const Json& body, const char* member, const char* other,
                                                   bool needs_source) {
        // Returns nullopt for a valid import. The checks run from the outside in, so each may rely
        // on the earlier ones, such as items being objects before their names are read.
        if (!body.is_object()) return "The import must be a JSON object.";
        // The one-document form: the document in a list of one, the other member present and null.
        if (!body.contains(member) || !body[member].is_array() || body[member].empty())
            return std::string("The import holds no document in \"") + member + "\".";
        // Exactly one document passes, so the loops over the list in the import calls run once.
        if (body[member].size() > 1)
            return std::string("The import holds ") + std::to_string(body[member].size()) +
                   " documents in \"" + member + "\"; it takes one.";
        int index = 0;
        for (const auto& doc : body[member]) {
            ++index;
            const std::string where = "Document " + std::to_string(index);
            if (!doc.is_object()) return where + " is not an object.";
            // "mergeDocumentId": null means the same as leaving it out: a new document is wanted,
            // and that needs a name.
            const bool merging = doc.contains("mergeDocumentId") && !doc["mergeDocumentId"].is_null();
            if (merging && !doc["mergeDocumentId"].is_string())
                return where + ": \"mergeDocumentId\" must be a text.";
            if (!merging &&
                (!doc.contains("name") || !doc["name"].is_string() || doc["name"].get<std::string>().empty()))
                return where + " has no \"name\".";
            // Only part lists need a source, because import_bom() finds the earlier list of a
            // schematic by it.
            if (needs_source && (!doc.contains("sourceId") || !doc["sourceId"].is_string() ||
                                 doc["sourceId"].get<std::string>().empty()))
                return where + " has no \"sourceId\".";
            // The list must be there but may be empty.
            if (!doc.contains("items") || !doc["items"].is_array()) return where + " has no \"items\" list.";
            int item_index = 0;
            for (const auto& item : doc["items"]) {
                ++item_index;
                if (!item.is_object() || !item.contains("name") || !item["name"].is_string() ||
                    item["name"].get<std::string>().empty())
                    return where + ": item " + std::to_string(item_index) + " has no part number (\"name\").";
                // 2 passes, while 2.0 and "2" do not, since JSON numbers with a decimal point are
                // read as floating point. Leaving the quantity out is allowed.
                if (item.contains("quantity") && !item["quantity"].is_number_integer())
                    return where + ": item " + std::to_string(item_index) +
                           " has a \"quantity\" that is not an integer.";
            }
        }
        // Both null and missing have to be told apart here: {"bomdocument": null} beside the
        // catalog passes, a body without that member fails.
        if (!body.contains(other) || !body[other].is_null())
            return std::string("\"") + other +
                   "\" must be null in this import (present, with the value null).";
        return std::nullopt;
    }

    // Only builds the document; the caller fills in the items and adds it to the store. Version 1
    // and the default permission "w" come from Document's own initialisers.
    Document new_document(const User& user, const Json& doc, const char* type) {
        Document d;
        d.id = crypto::random_hex(12);
        d.type = type;
        d.name = doc.value("name", std::string());
        d.source_id = doc.value("sourceId", std::string());
        d.team = user.team;
        d.owner = user.username;
        // One reading of the clock for both, so a document that was never changed shows equal
        // times.
        d.created = d.updated = now_iso8601();
        return d;
    }

    void import_inventory(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        bool ok = false;
        const Json body = parse_body(c, ok);
        if (!ok) {
            reply_json(c.res, 400, error_list("The import is not valid JSON."));
            return;
        }
        // false: a catalog import may come without "sourceId". Faults in the body's form are
        // answered as a list, the refusals below as a plain error object.
        if (auto fault = import_fault(body, "inventorydocument", "bomdocument", false)) {
            reply_json(c.res, 400, error_list(*fault));
            return;
        }
        // Check every document before changing any.
        for (const auto& doc : body["inventorydocument"]) {
            if (doc.contains("mergeDocumentId") && !doc["mergeDocumentId"].is_null()) {
                Document* target =
                    visible_document(c, *user, doc["mergeDocumentId"].get<std::string>(), kCatalogType);
                // visible_document() has already written the 404.
                if (target == nullptr) return;
                // Seeing a catalog is not enough to merge into it; that needs the write
                // permission.
                if (Store::permission(*user, *target) != "w") {
                    reply_error(c.res, 403, "You cannot change catalog " + target->name + ".");
                    return;
                }
            } else if (!may_create(*user)) {
                reply_error(c.res, 403, "You cannot create catalogs.");
                return;
            }
        }
        Json answer = Json::array();
        // Second pass, with nothing left to refuse. The mutex has been held since the first pass,
        // so what that one found still holds.
        for (const auto& doc : body["inventorydocument"]) {
            Document* target = nullptr;
            if (doc.contains("mergeDocumentId") && !doc["mergeDocumentId"].is_null()) {
                // Looked up again without a null test, because the first pass has found this id in
                // the same request.
                target = store.document(doc["mergeDocumentId"].get<std::string>());
                // Only a merge raises the version: a new catalog answers with 1, its first merge
                // with 2.
                target->version += 1;
            } else {
                store.documents.push_back(new_document(*user, doc, kCatalogType));
                // Taken after push_back, which may move the whole vector; a pointer from before it
                // could not be used any more.
                target = &store.documents.back();
            }
            // Items are keyed by part number: an imported item replaces the one with its name.
            for (const auto& item : doc["items"]) {
                // Catalog A x1, B x2 merged with B x5, C x1 gives A x1, B x5, C x1: B keeps its
                // place and C goes to the end. If an import names a part twice, the later one
                // wins. Nothing is ever removed.
                bool replaced = false;
                for (auto& existing : target->items)
                    if (existing.value("name", "") == item["name"].get<std::string>()) {
                        existing = item;
                        replaced = true;
                        break;
                    }
                if (!replaced) target->items.push_back(item);
            }
            target->updated = now_iso8601();
            answer.push_back(store.summary(user, *target));
        }
        c.changed = true;
        reply_json(c.res, 200, answer);
    }

    void import_bom(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        bool ok = false;
        const Json body = parse_body(c, ok);
        if (!ok) {
            reply_json(c.res, 400, error_list("The import is not valid JSON."));
            return;
        }
        // true: here every document must name its source. The roles of the two members are swapped
        // compared with import_inventory().
        if (auto fault = import_fault(body, "bomdocument", "inventorydocument", true)) {
            reply_json(c.res, 400, error_list(*fault));
            return;
        }
        // An earlier part list of the same schematic and team is updated; other documents of that
        // source (catalogs, other kinds of list, another team's) are left alone.
        const auto existing_for = [&](const std::string& source) -> Document* {
            // Finds the list to update by source, not by "mergeDocumentId". A user without a team
            // never gets a match, so each of their imports makes a new list.
            for (auto& d : store.documents)
                if (d.type == kPartListType && d.bom_type == kPartListType && d.source_id == source &&
                    !user->team.empty() && d.team == user->team && Store::visible(*user, d))
                    return &d;
            return nullptr;
        };
        for (const auto& doc : body["bomdocument"]) {
            // First pass: permissions and templates are checked before anything changes, so a
            // refusal leaves the store as it was.
            if (Document* existing = existing_for(doc["sourceId"].get<std::string>())) {
                if (Store::permission(*user, *existing) != "w") {
                    reply_error(c.res, 403, "You cannot change part list " + existing->name + ".");
                    return;
                }
            } else if (!may_create(*user)) {
                reply_error(c.res, 403, "You cannot create part lists.");
                return;
            }
            // Only a text is looked up; a missing or null "templateId" means no template and
            // passes.
            if (doc.contains("templateId") && doc["templateId"].is_string()) {
                const std::string id = doc["templateId"].get<std::string>();
                bool found = false;
                for (const auto& t : store.templates)
                    if (t.id == id && (t.team.empty() || t.team == user->team)) found = true;
                // A template of another team is reported as not found, as visible_document() does
                // for documents.
                if (!found) {
                    reply_error(c.res, 404, "Template " + id + " not found.");
                    return;
                }
            }
        }
        Json answer = Json::array();
        for (const auto& doc : body["bomdocument"]) {
            Document* target = existing_for(doc["sourceId"].get<std::string>());
            if (target != nullptr) {
                target->version += 1;
                target->name = doc["name"].get<std::string>();
            } else {
                store.documents.push_back(new_document(*user, doc, kPartListType));
                target = &store.documents.back();
            }
            // The items are replaced as a whole, unlike in a catalog import: a part taken out of
            // the schematic leaves the list. The linked catalogs are kept.
            target->items = doc["items"];
            // An import without a template clears the one set earlier.
            target->template_id = doc.contains("templateId") ? doc["templateId"] : Json();
            // The default, which "generationParams" may override. A list saved with another type
            // is no longer matched by existing_for(), so the next import of that source makes a
            // document of its own.
            target->bom_type = kPartListType;
            if (doc.contains("generationParams") && doc["generationParams"].is_object() &&
                doc["generationParams"].contains("bomType") && doc["generationParams"]["bomType"].is_string())
                target->bom_type = doc["generationParams"]["bomType"].get<std::string>();
            target->updated = now_iso8601();
            answer.push_back(store.summary(user, *target));
        }
        c.changed = true;
        reply_json(c.res, 200, answer);
    }

    void link(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        // The part list comes first in the path and in the checks. The catalog has only to be
        // visible; the write permission is needed for the part list alone, as only that one
        // changes.
        Document* bom = visible_document(c, *user, c.match[1].str(), kPartListType);
        if (bom == nullptr) return;
        Document* catalog = visible_document(c, *user, c.match[2].str(), kCatalogType);
        if (catalog == nullptr) return;
        if (Store::permission(*user, *bom) != "w") {
            reply_error(c.res, 403, "You cannot change part list " + bom->name + ".");
            return;
        }
        // Linking the same catalog twice is no error: the second call answers 200 with the same
        // summary, adds nothing and writes no state file.
        if (std::find(bom->inventories.begin(), bom->inventories.end(), catalog->id) ==
            bom->inventories.end()) {
            bom->inventories.push_back(catalog->id);
            c.changed = true;
        }
        reply_json(c.res, 200, store.summary(user, *bom));
    }

    void upload_images(Ctx& c) {
        User* user = authenticate(c);
        if (user == nullptr) return;
        Document* d = visible_document(c, *user, c.match[1].str(), nullptr);
        if (d == nullptr) return;
        if (Store::permission(*user, *d) != "w") {
            reply_error(c.res, 403, "You cannot change document " + d->name + ".");
            return;
        }
        // A query pair that speaks for the whole batch; the content type of the single parts is
        // not looked at.
        if (c.param("contentType") != "image/png") {
            reply_error(c.res, 400, "Only contentType=image/png is accepted.");
            return;
        }
        if (!c.req.is_multipart_form_data() || c.req.files.empty()) {
            reply_error(c.res, 400, "The images must come as multipart parts named \"file\".");
            return;
        }
        // A client closes a batch once its content passes the limit, so everything before the last
        // part stays within it.
        std::size_t before_last = 0;
        for (const auto& [name, file] : c.req.files) before_last += file.content.size();
        // files is sorted by field name and keeps parts of one name in order of arrival, so with
        // all of them named "file" its last entry is the last part sent. Three images of 2 MiB
        // give 4 MiB here and pass, four give 6 MiB and fail, and a single image gives 0 whatever
        // its size.
        before_last -= std::prev(c.req.files.end())->second.content.size();
        if (before_last > kImageBatchLimit) {
            reply_error(c.res, 413,
                        "The images before the last one hold " + std::to_string(before_last) +
                            " bytes; a batch closes once it passes " + std::to_string(kImageBatchLimit) +
                            ".");
            return;
        }
        static const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
        std::vector<StoredImage> accepted;
        // Every part is checked and gathered before any is stored, so one bad part leaves the
        // store unchanged.
        for (const auto& [field, part] : c.req.files) {
            if (field != "file") {
                reply_error(c.res, 400,
                            "Unexpected part \"" + field + "\"; images go in parts named \"file\".");
                return;
            }
            if (part.filename.empty() || part.filename.find_first_of("/\\") != std::string::npos ||
                part.filename.front() == '.') {
                reply_error(c.res, 400, "The image file name \"" + part.filename + "\" is not allowed.");
                return;
            }
            // A part shorter than the signature compares as unequal, so no length test is needed.
            // Only these first bytes are examined; the image is not decoded.
            if (part.content.compare(0, png_signature.size(), png_signature) != 0) {
                reply_error(c.res, 400, "The image " + part.filename + " is not a PNG file.");
                return;
            }
            accepted.push_back({d->id, part.filename, "image/png", part.content});
        }
        Json names = Json::array();
        for (auto& image : accepted) {
            // The name is copied before the image is moved away on the next line.
            names.push_back(image.name);
            store.put_image(std::move(image));
        }
        c.changed = true;
        reply_json(c.res, 200, {{"documentId", d->id}, {"count", names.size()}, {"images", names}});
    }

    // ---------------------------------------------------------------- identity provider

    void authn(Ctx& c) {
        bool ok = false;
        const Json body = parse_body(c, ok);
        if (!ok || !body.is_object() || !body.contains("username") || !body["username"].is_string() ||
            !body.contains("password") || !body["password"].is_string()) {
            reply_json(c.res, 400,
                       {{"errorCode", "E0000003"},
                        {"errorSummary", "The request body was not well-formed."},
                        {"message", "The request body was not well-formed."}});
            return;
        }
        // The password alone gives a session token here, even for an account with a second factor;
        // authorize() asks for that factor when the token is used.
        User* user = store.user(body["username"].get<std::string>());
        if (user == nullptr ||
            !crypto::verify_password(body["password"].get<std::string>(), user->password_hash)) {
            reply_json(c.res, 401,
                       {{"errorCode", "E0000004"},
                        {"errorSummary", "Authentication failed"},
                        {"message", "Authentication failed"}});
            return;
        }
        // The contract leaves the token's alphabet open; the base64 form has "+", "/" and "=" in it.
        const std::string token = store.answer_forms.url_safe_session_tokens
                                      ? crypto::random_token(24)
                                      : crypto::base64_encode(crypto::random_bytes(16)) + "+/" +
                                            crypto::base64_encode(crypto::random_bytes(4));
        // Keyed by the token itself, as these live for minutes and are not written to disk. No
        // change is flagged, so signing in here does not touch the state file.
        session_tokens[token] = {user->username, c.env, now() + kSessionTokenSeconds};
        // "id" is cut from a hash of the user name, so one user gets the same id at every sign-in
        // without storing it.
        reply_json(c.res, 200,
                   {{"expiresAt", now() + kSessionTokenSeconds},
                    {"status", "SUCCESS"},
                    {"sessionToken", token},
                    {"_embedded",
                     {{"user",
                       {{"id", crypto::base64url_encode(crypto::sha256(user->username)).substr(0, 20)},
                        {"profile",
                         {{"login", user->username},
                          {"firstName", user->first_name},
                          {"lastName", user->last_name}}}}}}}});
    }

    void sign_out(Ctx& c) {
        // The session is ended here as well as in the browser: clearing the cookie alone would
        // leave it usable by anyone who still has its value. Sessions of the web pages are not
        // affected.
        if (auto sid = http::cookie(c.req.get_header_value("Cookie"), kIdpCookie)) idp_sessions.erase(*sid);
        c.res.set_header("Set-Cookie", cookie_header(kIdpCookie, "", true));
        const std::string from = c.param("fromURI");
        // The Host header as sent, port included. The closing slash makes the prefix test cover
        // the whole host and port; without it a longer host name that begins the same way would
        // pass.
        const std::string own = "https://" + c.authority + "/";
        if (from.empty()) {
            reply_html(c.res, 200,
                       pages::layout("Signed out", "<p id=\"signed-out\">You are signed out.</p>\n"));
            return;
        }
        // Continue only to this identity provider's own pages: anything else would be an open redirect.
        if (from.rfind(own, 0) != 0) {
            reply_html(
                c.res, 400,
                pages::error("Sign-out", "The page to continue to is not part of this sign-in service."));
            return;
        }
        redirect(c.res, http::encode_for_location(from));
    }

    // suffix is "/signin" or "/verify" for the targets of the two forms. at() throws for an
    // unknown environment.
    std::string authorize_path(const std::string& env, const std::string& suffix) const {
        return "/oauth2/" + store.environments.at(env).auth_server_id + "/v1/authorize" + suffix;
    }

    // Both arguments are taken by value on purpose: callers pass the entry that lives in
    // transactions, and it is erased here before its redirect address and state are used for the
    // last time.
    void finish_authorization(Ctx& c, const std::string transaction_id, const Transaction t) {
        const std::string code = crypto::random_token(32);
        codes[code] = {t.env,          store.environments.at(t.env).client_id,
                       t.redirect_uri, t.challenge,
                       t.username,     now() + kCodeSeconds};
        transactions.erase(transaction_id);
        // The state goes back as it came, apart from the URL encoding, so the client can match
        // this answer to its own request.
        redirect(c.res,
                 t.redirect_uri + "?code=" + http::url_encode(code) + "&state=" + http::url_encode(t.state));
    }

    // After the user is known: the second-factor form or the redirect with the code.
    void continue_authorization(Ctx& c, const std::string& transaction_id, Transaction& t,
                                const std::string& error) {
        // Every way of signing in ends here, so an account with a second factor is asked for it
        // even when a session token or a cookie already named the user. A text in error shows the
        // form again with status 401.
        const User* user = store.user(t.username);
        if (user != nullptr && user->second_factor) {
            reply_html(
                c.res, error.empty() ? 200 : 401,
                pages::second_factor(authorize_path(c.env, "/verify"), transaction_id, t.username, error));
            return;
        }
        finish_authorization(c, transaction_id, t);
    }

    // The host name chooses the environment, the path names the authorization server, and the two
    // must belong together. On false the 404 page is already written.
    bool check_auth_server(Ctx& c) {
        if (c.match[1].str() != store.environments.at(c.env).auth_server_id) {
            reply_html(c.res, 404, pages::error("Sign-in", "Unknown authorization server."));
            return false;
        }
        return true;
    }

    void authorize(Ctx& c) {
        if (!check_auth_server(c)) return;
        // A refusal is shown as a page and not sent to the redirect address, since that address
        // may be the very thing that is wrong.
        const auto refuse = [&](const std::string& message) {
            reply_html(c.res, 400, pages::error("Sign-in refused", message));
        };
        const std::string client_id = c.param("client_id");
        const std::string redirect_uri = c.param("redirect_uri");
        const std::string state = c.param("state");
        const std::string challenge = c.param("code_challenge");
        if (client_id != store.environments.at(c.env).client_id) return refuse("Unknown client.");
        // Only the addresses registered for the client: any other would hand the code to a stranger.
        if (!store.redirect_allowed(c.env, redirect_uri))
            return refuse("The redirect URI is not registered for this client.");
        if (c.param("response_type") != "code") return refuse("Only response_type=code is supported.");
        if (c.param("scope").find("openid") == std::string::npos)
            return refuse("The scope must include openid.");
        // The state is handed back in the redirect, so its length is bounded here.
        if (state.empty() || state.size() > 512) return refuse("A state is required.");
        if (c.param("code_challenge_method") != "S256")
            return refuse("Only the S256 code challenge method is supported.");
        // The base64url form of a 32-byte SHA-256 hash without padding is 43 characters long: 256
        // bits at 6 per character, rounded up.
        if (challenge.size() != 43 || !valid_verifier(challenge + "x"))
            return refuse("The code challenge is malformed.");

        const std::string transaction_id = crypto::random_token(24);
        // An empty username means that nobody has signed in yet; the two branches below or the
        // sign-in form fill it in.
        Transaction t{c.env, redirect_uri, state, challenge, "", 0, now() + kTransactionSeconds};
        std::string error;
        // A session token takes precedence. If one is sent and fails, the cookie is not tried
        // instead: the user gets the form with the message about the expired session.
        if (const std::string session = c.param("sessionToken"); !session.empty()) {
            auto it = session_tokens.find(session);
            if (it != session_tokens.end() && it->second.env == c.env && it->second.expires > now()) {
                t.username = it->second.username;
                session_tokens.erase(it);  // one-time
                const std::string sid = crypto::random_token(24);
                // Remembers the user for an hour, so a further authorize() with this cookie needs
                // no password.
                idp_sessions[sid] = {t.username, c.env, now() + 3600};
                c.res.set_header("Set-Cookie", cookie_header(kIdpCookie, sid));
            } else {
                // A token that is too old or comes from another environment is used up as well.
                if (it != session_tokens.end()) session_tokens.erase(it);
                error = "Your session has expired. Sign in again.";
            }
        } else if (auto sid = http::cookie(c.req.get_header_value("Cookie"), kIdpCookie)) {
            // An unknown or expired cookie is no error; username stays empty and the sign-in form
            // follows without a message.
            auto it = idp_sessions.find(*sid);
            if (it != idp_sessions.end() && it->second.env == c.env && it->second.expires > now())
                t.username = it->second.username;
        }
        // Stored before any form is shown, because the form carries only this id and its post is
        // looked up by it.
        transactions[transaction_id] = t;
        if (t.username.empty()) {
            reply_html(c.res, 200,
                       pages::idp_sign_in(authorize_path(c.env, "/signin"), transaction_id, error));
            return;
        }
        // Passes the stored entry and not the local copy t; the reference stays valid until
        // finish_authorization() erases it.
        continue_authorization(c, transaction_id, transactions[transaction_id], "");
    }

    // Returns the entry itself, so changes by the caller stick, and hands the id back through id.
    // The pointer is good until the entry is erased. On nullptr the page about the expired sign-in
    // is already written.
    Transaction* form_transaction(Ctx& c, const Pairs& form, std::string& id) {
        id = http::first(form, "transaction");
        auto it = transactions.find(id);
        if (it == transactions.end() || it->second.env != c.env || it->second.expires <= now()) {
            reply_html(
                c.res, 400,
                pages::error("Sign-in", "This sign-in has expired. Start again from the KiCad Integration."));
            return nullptr;
        }
        return &it->second;
    }

    void authorize_sign_in(Ctx& c) {
        if (!check_auth_server(c)) return;
        const Pairs form = http::parse_query(c.req.body);
        std::string id;
        Transaction* t = form_transaction(c, form, id);
        if (t == nullptr) return;
        User* user = store.user(http::first(form, "username"));
        // A wrong password leaves the transaction in place and shows the form again with the same
        // id, so the user can retry until it expires.
        if (user == nullptr || !crypto::verify_password(http::first(form, "password"), user->password_hash)) {
            reply_html(
                c.res, 401,
                pages::idp_sign_in(authorize_path(c.env, "/signin"), id, "Invalid user name or password."));
            return;
        }
        // From here on the transaction belongs to this user, and authorize_verify() relies on the
        // name set here and not on anything in its own form.
        t->username = user->username;
        const std::string sid = crypto::random_token(24);
        idp_sessions[sid] = {user->username, c.env, now() + 3600};
        c.res.set_header("Set-Cookie", cookie_header(kIdpCookie, sid));
        continue_authorization(c, id, *t, "");
    }

    void authorize_verify(Ctx& c) {
        if (!check_auth_server(c)) return;
        const Pairs form = http::parse_query(c.req.body);
        std::string id;
        Transaction* t = form_transaction(c, form, id);
        if (t == nullptr) return;
        // The name is empty until the password step has passed, so the passcode form cannot be
        // used to skip that step.
        const User* user = store.user(t->username);
        if (user == nullptr) {
            reply_html(c.res, 400, pages::error("Sign-in", "Sign in first."));
            return;
        }
        if (user->second_factor &&
            !crypto::equal_constant_time(http::first(form, "passcode"), *user->second_factor)) {
            // The count is kept in the transaction, so reloading the form does not reset it.
            // Erasing the entry also makes t dangle, hence the return right after the page.
            if (++t->attempts >= kMaxSecondFactorAttempts) {
                transactions.erase(id);
                reply_html(
                    c.res, 401,
                    pages::error("Sign-in", "Too many wrong codes. Start again from the KiCad Integration."));
                return;
            }
            continue_authorization(c, id, *t, "The code is not correct. Try again.");
            return;
        }
        finish_authorization(c, id, *t);
    }

    // ---------------------------------------------------------------- web front end

    const User* web_user(Ctx& c) {
        // Gives nullptr for a missing, unknown, expired or foreign session and writes no answer:
        // part_list_page() then shows the sign-in form, image() a 404.
        auto sid = http::cookie(c.req.get_header_value("Cookie"), kWebCookie);
        if (!sid) return nullptr;
        auto it = web_sessions.find(*sid);
        if (it == web_sessions.end() || it->second.env != c.env || it->second.expires <= now())
            return nullptr;
        return store.user(it->second.username);
    }

    void web_home(Ctx& c) { reply_html(c.res, 200, pages::home()); }

    void web_login(Ctx& c) {
        const Pairs form = http::parse_query(c.req.body);
        // The page the user wanted when the form was shown. It comes from the form and is not to
        // be relied on until the test below has passed it or replaced it by "/".
        std::string next = http::first(form, "next");
        // Only paths of this site: "//host" or a scheme would send the user elsewhere.
        if (next.empty() || next.front() != '/' || next.rfind("//", 0) == 0 ||
            next.find('\\') != std::string::npos)
            next = "/";
        User* user = store.user(http::first(form, "username"));
        if (user == nullptr || !crypto::verify_password(http::first(form, "password"), user->password_hash)) {
            // The checked path goes into the form again, so a mistyped password does not lose the
            // page the user was heading for.
            reply_html(c.res, 401, pages::web_sign_in(next, "Invalid user name or password."));
            return;
        }
        const std::string sid = crypto::random_token(24);
        // 8 * 3600 = 28800 seconds, or eight hours. A stored grant is not extended by use.
        web_sessions[sid] = {user->username, c.env, now() + 8 * 3600};
        c.res.set_header("Set-Cookie", cookie_header(kWebCookie, sid));
        redirect(c.res, http::encode_for_location(next));
    }

    // Finds {"name": "Schematic Value", "value": "10k"} in the item's "properties" and returns
    // "10k". A value that is no text comes back as its JSON form, so 47 gives "47". The first
    // entry with a value wins; none gives "".
    static std::string property_value(const Json& item, const std::string& name) {
        if (!item.contains("properties") || !item["properties"].is_array()) return "";
        for (const auto& p : item["properties"])
            if (p.is_object() && p.value("name", "") == name && p.contains("value"))
                return p["value"].is_string() ? p["value"].get<std::string>() : p["value"].dump();
        return "";
    }

    // Asked before a thumbnail address goes into a page, so that rows without a stored image show
    // none instead of a broken one.
    bool has_image(const std::string& document, const std::string& name) const {
        for (const auto& i : store.images)
            if (i.document_id == document && i.name == name) return true;
        return false;
    }

    void part_list_page(Ctx& c) {
        const User* user = web_user(c);
        if (user == nullptr) {
            // The whole target, query included, becomes the form's "next", so web_login() leads
            // back to this very page.
            reply_html(c.res, 200, pages::web_sign_in(c.req.target, ""));
            return;
        }
        const std::string id = c.match[1].str();
        const Document* d = store.document(id);
        if (d == nullptr || d->type != kPartListType || !Store::visible(*user, *d)) {
            reply_html(c.res, 404, pages::error("Not found", "Part list " + id + " not found."));
            return;
        }
        std::vector<pages::BomRow> rows;
        for (const auto& item : d->items) {
            pages::BomRow row;
            row.part_number = item.value("name", "");
            // A missing quantity counts as 1, since import_fault() lets items come without one.
            row.quantity = item.contains("quantity") ? item["quantity"].dump() : "1";
            row.designators = property_value(item, "Reference Designator");
            row.value = property_value(item, "Schematic Value");
            // The linked catalogs are searched in the order they were linked, and the first one
            // with a stored image for this part number supplies the thumbnail.
            for (const auto& catalog_id : d->inventories) {
                const Document* catalog = store.document(catalog_id);
                // A linked catalog may have disappeared from the store since; it is passed over.
                // So are all further catalogs once an image is found.
                if (catalog == nullptr || !row.thumbnail_url.empty()) continue;
                for (const auto& ci : catalog->items)
                    if (ci.value("name", "") == row.part_number && ci.contains("thumbnail") &&
                        ci["thumbnail"].is_string() &&
                        has_image(catalog->id, ci["thumbnail"].get<std::string>())) {
                        row.thumbnail_url = "/images/" + http::url_encode(catalog->id) + "/" +
                                            http::url_encode(ci["thumbnail"].get<std::string>());
                        break;
                    }
            }
            // Only if no catalog had one: the image uploaded for the part list itself.
            if (row.thumbnail_url.empty() && item.contains("thumbnail") && item["thumbnail"].is_string() &&
                has_image(d->id, item["thumbnail"].get<std::string>()))
                row.thumbnail_url = "/images/" + http::url_encode(d->id) + "/" +
                                    http::url_encode(item["thumbnail"].get<std::string>());
            rows.push_back(std::move(row));
        }
        reply_html(c.res, 200, pages::part_list(d->id, d->name, d->version, c.param("viewMode"), rows));
    }

    void image(Ctx& c) {
        const User* user = web_user(c);
        const Document* d = store.document(c.match[1].str());
        // Not signed in, no such document and not visible all give an empty 404. There is no
        // sign-in form here, as the address is meant for an image tag in a page.
        if (user == nullptr || d == nullptr || !Store::visible(*user, *d)) {
            c.res.status = 404;
            return;
        }
        for (const auto& i : store.images)
            if (i.document_id == d->id && i.name == c.match[2].str()) {
                c.res.status = 200;
                // The bytes came from an upload, so the browser is told to keep to the stated type
                // and not to guess another.
                c.res.set_header("X-Content-Type-Options", "nosniff");
                c.res.set_content(i.bytes, i.content_type);
                return;
            }
        c.res.status = 404;
    }

    void sign_up_page(Ctx& c) { reply_html(c.res, 200, pages::sign_up("")); }

    void sign_up(Ctx& c) {
        const Pairs form = http::parse_query(c.req.body);
        const std::string email = http::first(form, "email");
        const std::string password = http::first(form, "password");
        const auto at = email.find('@');
        // Checks only the rough shape: something before the first "@" and something after it.
        // "a@b" passes, "@b" and "a@" do not.
        if (at == std::string::npos || at == 0 || at + 1 >= email.size() || email.size() > 254) {
            reply_html(c.res, 400, pages::sign_up("Enter a valid e-mail address."));
            return;
        }
        if (password.size() < 8) {
            reply_html(c.res, 400, pages::sign_up("The password needs at least 8 characters."));
            return;
        }
        if (store.user(email) != nullptr) {
            reply_html(c.res, 409, pages::sign_up("An account with this e-mail address exists already."));
            return;
        }
        User u;
        u.username = email;
        u.password_hash = crypto::hash_password(password);
        // Everyone who signs up lands in the one team the fixture names, with write permission but
        // not as an administrator.
        u.team = store.sign_up_team;
        u.perm = "w";
        u.first_name = http::first(form, "name");
        // May move the users vector, so a User pointer taken earlier must not be used after this
        // line.
        store.users.push_back(u);
        c.changed = true;
        reply_html(c.res, 200, pages::sign_up_done(email));
    }

    void recovery_page(Ctx& c) { reply_html(c.res, 200, pages::password_recovery()); }
    void recovery(Ctx& c) {
        // Same answer whether or not the account exists, so the page cannot be used to probe for accounts.
        reply_html(c.res, 200,
                   pages::password_recovery_done(http::first(http::parse_query(c.req.body), "email")));
    }

    // ---------------------------------------------------------------- admin

    void admin(const httplib::Request& req, httplib::Response& res, const std::string& path) {
        // The key from start() guards these calls instead of an access token. They work on any
        // host name, and they run without the store's mutex, so a branch that touches the store
        // locks it itself.
        if (!crypto::equal_constant_time(req.get_header_value("X-Substitute-Key"), key)) {
            reply_error(res, 403, "The admin key is missing or wrong.");
            return;
        }
        // No body leaves this null. Calls that need a member then throw when they read it, and the
        // catch at the end answers 400.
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
                // Sets the offset and does not add to it: 3600 sent twice is still one hour ahead,
                // and 0 returns to real time.
                clock_offset = body.at("offsetSeconds").get<long long>();
                reply_json(res, 200, Json::object());
            } else if (path == "/__admin/token-lifetime" && req.method == "POST") {
                // Applies to tokens made from now on; those already issued carry their own expiry.
                token_lifetime = body.at("seconds").get<long long>();
                reply_json(res, 200, Json::object());
            } else if (path == "/__admin/revoke-refresh-tokens" && req.method == "POST") {
                // An empty or missing name revokes every user's tokens. revoke() takes the mutex
                // itself, so it must not be held here.
                revoke(body.is_object() ? body.value("username", std::string()) : std::string());
                reply_json(res, 200, Json::object());
            } else if (path == "/__admin/state" && req.method == "GET") {
                std::lock_guard lock(mutex);
                reply_json(res, 200, store.to_json());
            } else if (path == "/__admin/state" && req.method == "PUT") {
                std::lock_guard lock(mutex);
                // Replaces the data only. The signing key, refresh tokens and sessions in memory
                // stay, so a signed-in client goes on working if its user exists in the new state
                // too.
                store.load(body);
                persist_locked();
                reply_json(res, 200, Json::object());
            } else {
                reply_error(res, 404, "Unknown admin call.");
            }
        } catch (const std::exception& e) {
            // Malformed arguments surface as exceptions from the JSON access, fault_from_json() or
            // the store, and their text tells the test what was wrong.
            reply_error(res, 400, e.what());
        }
    }

    void revoke(const std::string& username) {
        // Access tokens already issued are checked by signature alone, so they go on working until
        // they expire; only renewal fails from now on.
        std::lock_guard lock(mutex);
        for (auto it = refresh_tokens.begin(); it != refresh_tokens.end();)
            it = username.empty() || it->second.username == username ? refresh_tokens.erase(it)
                                                                     : std::next(it);
        persist_locked();
    }

    // ---------------------------------------------------------------- dispatch

    void add_routes() {
        // route() takes the first entry that fits role, path and method, so a new pattern that is
        // broader than an existing one belongs after it.
        const auto add = [&](const char* role, const char* method, const char* pattern, Handler h) {
            routes.push_back({role, method, std::regex(pattern), h});
        };
        add("api", "POST", "/v1/oauth/token", &Impl::password_token);
        add("api", "POST", "/v1/oauth/token/renew", &Impl::renew_token);
        add("api", "POST", "/code-exchange", &Impl::code_exchange);
        add("api", "GET", "/v1/api/identity/userprofile", &Impl::user_profile);
        // "(.+)" lets the team's name contain a slash; the document routes use "[^/]+" and take a
        // single path segment.
        add("api", "GET", "/v1/api/identity/team/(.+)/teamdata", &Impl::team_data);
        // The three methods share one handler, which tells them apart by the request's method.
        add("api", "GET", "/v1/api/identity/team/integration/settings", &Impl::integration_settings);
        add("api", "POST", "/v1/api/identity/team/integration/settings", &Impl::integration_settings);
        add("api", "PUT", "/v1/api/identity/team/integration/settings", &Impl::integration_settings);
        add("api", "GET", "/v1/api/graph/user/inventories(/mine)?", &Impl::user_inventories);
        add("api", "GET", "/v1/api/graph/part/inventories", &Impl::part_inventories);
        add("api", "GET", "/v1/api/graph/user/boms/mine", &Impl::boms_mine);
        add("api", "GET", "/v1/api/(document|inventory)/product/KiCad", &Impl::documents_of_product);
        add("api", "GET", "/v1/api/document/templates/mine", &Impl::templates_mine);
        add("api", "GET", "/v1/api/inventory/([^/]+)", &Impl::inventory_by_id);
        add("api", "GET", "/v1/api/document/([^/]+)", &Impl::document_by_id);
        add("api", "POST", "/v1/api/import/inventory", &Impl::import_inventory);
        add("api", "POST", "/v1/api/import/bom", &Impl::import_bom);
        add("api", "PUT", "/v1/api/document/([^/]+)/inventory/([^/]+)", &Impl::link);
        // The id in this path is that of any document the user may change, a catalog as well as a
        // part list, although the path says "bom".
        add("api", "POST", "/v1/api/import/bom/([^/]+)/image", &Impl::upload_images);
        add("login", "POST", "/api/v1/authn", &Impl::authn);
        add("login", "GET", "/login/signout", &Impl::sign_out);
        add("login", "GET", "/oauth2/([^/]+)/v1/authorize", &Impl::authorize);
        add("login", "POST", "/oauth2/([^/]+)/v1/authorize/signin", &Impl::authorize_sign_in);
        add("login", "POST", "/oauth2/([^/]+)/v1/authorize/verify", &Impl::authorize_verify);
        add("app", "GET", "/", &Impl::web_home);
        add("app", "GET", "/spreadsheet/bom/([^/]+)", &Impl::part_list_page);
        add("app", "GET", "/images/([^/]+)/([^/]+)", &Impl::image);
        add("app", "POST", "/web-login", &Impl::web_login);
        add("app", "GET", "/sign-up", &Impl::sign_up_page);
        add("app", "POST", "/sign-up", &Impl::sign_up);
        add("app", "GET", "/password-recovery-request", &Impl::recovery_page);
        add("app", "POST", "/password-recovery-request", &Impl::recovery);
    }

    std::optional<FaultRule> take_fault(const std::string& method, const std::string& path) {
        // Picks the oldest rule that fits. A second rule for the same path gets its turn only when
        // the first is used up or cleared.
        std::lock_guard lock(fault_mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // A rule without a method fits all of them.
            if ((!it->method.empty() && it->method != method) || !path_matches(it->path, path)) continue;
            // Copied before the rule may be erased, and so that the caller can sleep or wait on it
            // without holding fault_mutex.
            FaultRule rule = *it;
            // With times = 2 the first request leaves 1, and the second leaves 0 and removes the
            // rule. The copy just taken still applies to that second request.
            if (it->times > 0 && --it->times == 0) faults.erase(it);
            return rule;
        }
        return std::nullopt;
    }

    void record(JournalEntry entry) {
        {
            std::lock_guard lock(journal_mutex);
            // Numbered under the lock, so the order in the journal and the order of the numbers
            // agree even when requests finish at the same time.
            entry.sequence = next_sequence++;
            journal.push_back(std::move(entry));
            // A demo left running for days must not grow without bound; tests never come near this.
            if (journal.size() > kJournalLimit)
                journal.erase(journal.begin(), journal.begin() + kJournalLimit / 10);
        }
        // Notified after the lock is released, so a woken waiter does not run straight into a
        // mutex that is still held.
        journal_changed.notify_all();
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::string authority = req.get_header_value("Host");
        // Cuts the port off at the last colon and lowers the case, as host names ignore it:
        // "API.Example:8443" becomes "api.example". The full form stays in authority for
        // sign_out().
        std::string host = authority.substr(
            0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
        host = lower(host);
        // Admin calls leave before the journal and the faults, so they do not show up in request
        // counts, and a rule for "*" cannot block the call that would clear it.
        if (req.path.rfind("/__admin/", 0) == 0) {
            admin(req, res, req.path);
            return;
        }
        JournalEntry entry;
        entry.method = req.method;
        entry.host = host;
        entry.path = req.path;
        entry.target = req.target;
        if (auto q = req.target.find('?'); q != std::string::npos) entry.query = req.target.substr(q + 1);
        entry.params = http::parse_query(entry.query);
        // The library adds these four to each request's headers itself; the client did not send
        // them, so the journal leaves them out.
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                entry.headers.emplace_back(k, v);
        // A multipart body would put whole images into the journal; its parts are listed with
        // their sizes instead.
        if (!req.is_multipart_form_data()) entry.body = req.body;
        for (const auto& [field, part] : req.files)
            entry.parts.push_back({field, part.filename, part.content_type, part.content.size()});

        bool overlapping = false;
        // Has to live until this function returns: its destruction ends the link's turn. As it is
        // taken before the faults, a delay from a fault also lengthens the time in which a second
        // link counts as overlapping.
        const auto link_turn = begin_link(req, overlapping);
        if (overlapping) {
            reply_error(res, 409,
                        "Another link of this part list is being made; send the links one at a time.");
            // A refused link is recorded like any other request, but it takes no fault, so the
            // rule is left for a request that gets through.
            entry.status = res.status;
            record(std::move(entry));
            log_line(req, host, res.status);
            return;
        }
        if (auto fault = take_fault(req.method, req.path)) {
            // Sleeps on this request's own thread without the store's mutex, so other requests are
            // answered meanwhile.
            if (fault->latency.count() > 0) std::this_thread::sleep_for(fault->latency);
            // A callback from the test, run before the answer is made; while it blocks, the
            // request stays open. It can be set only in the program, as fault_from_json() does not
            // fill it.
            if (fault->hold) fault->hold();
            if (fault->drop_connection) {
                // The answer breaks off after its headers and the connection closes. (A connection closed
                // before any answer would be retried by libcurl on a fresh one and the fault never seen.)
                res.status = 200;
                // Announces 1024 bytes, writes 9 and returns false, on which the library gives the
                // answer up and closes the connection. The client sees a body that is too short.
                res.set_content_provider(1024, "application/json",
                                         [](size_t, size_t, httplib::DataSink& sink) {
                                             sink.write("{\"partial", 9);
                                             return false;
                                         });
                entry.status = 0;
                record(std::move(entry));
                return;
            }
            // The handler is skipped, so a canned error leaves the store as it was, even for an
            // import.
            if (fault->status != 0) {
                res.status = fault->status;
                res.set_content(fault->body, fault->content_type);
                entry.status = fault->status;
                record(std::move(entry));
                log_line(req, host, res.status);
                return;
            }
        }

        // Also reached after a rule that only delays or holds; such a request still gets its true
        // answer.
        route(req, res, host, authority, entry.params);
        entry.status = res.status;
        record(std::move(entry));
        log_line(req, host, res.status);
    }

    // The path goes out without its query, because that can hold access tokens. No lock is held
    // around options.log, so it may be called by several threads at once.
    void log_line(const httplib::Request& req, const std::string& host, int status) {
        if (options.log)
            options.log(req.method + " " + host + " " + req.path + " -> " + std::to_string(status));
    }

    void route(const httplib::Request& req, httplib::Response& res, const std::string& host,
               const std::string& authority, const Pairs& params) {
        // The host name gives both the role and the environment. 421 is HTTP's status for a
        // request that came to a server not responsible for its host.
        auto info = http::classify_host(host);
        if (!info) {
            reply_error(res, 421, "This server does not answer for " + host + ".");
            return;
        }
        // Remembers that some route of this role fits the path, so a wrong method gives 405 and
        // only an unknown path gives 404.
        bool path_known = false;
        for (const auto& r : routes) {
            if (r.role != info->role) continue;
            std::smatch m;
            if (!std::regex_match(req.path, m, r.pattern)) continue;
            path_known = true;
            // HEAD is served by the GET route.
            if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
            Ctx c{req, res, info->environment, host, authority, params, m};
            // Held for the whole handler: handlers run one after another, and the pointers they
            // take into the store stay valid. A handler must therefore not call anything that
            // locks this mutex again, such as revoke().
            std::lock_guard lock(mutex);
            (this->*r.handler)(c);
            // Saved before the answer goes out, so a client is not told of a change that is
            // missing from the state file. A failed write throws and ends in the 500 answer set up
            // in start().
            if (c.changed) persist_locked();
            return;
        }
        if (path_known) {
            reply_error(res, 405, "Method " + req.method + " is not allowed here.");
        } else if (info->role == "app") {
            // Hosts of the web pages are read by people, so they get a page; the others get the
            // JSON error.
            reply_html(res, 404, pages::error("Not found", "There is no page at " + req.path + "."));
        } else {
            reply_error(res, 404, "No such resource: " + req.path);
        }
    }
};

// ------------------------------------------------------------------------------------------------

SubstituteServer::SubstituteServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

SubstituteServer::~SubstituteServer() {
    // The server has to be down first, as its threads use impl_ and the folder is deleted next.
    stop();
    if (impl_->own_out_dir) {
        std::error_code ec;
        // The overload with an error code does not throw for a file it cannot delete, which a
        // destructor must not do.
        fs::remove_all(impl_->out_dir, ec);
    }
}

void SubstituteServer::start() {
    Impl& d = *impl_;
    // server is the mark for a running service; stop() resets it, after which start() may be
    // called again.
    if (d.server) throw std::runtime_error("The substitute service is running already");
    // A client that hangs up while we write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Decided once: a second start() on the same object writes into the same folder.
    if (d.out_dir.empty()) {
        if (d.options.output_dir.empty()) {
            std::string pattern = (fs::temp_directory_path() / "caldrix-substitute-XXXXXX").string();
            // mkdtemp overwrites the X characters in pattern with the name it chose and creates
            // the folder for its owner only.
            if (mkdtemp(pattern.data()) == nullptr)
                throw std::runtime_error("Cannot create a temporary folder");
            d.out_dir = pattern;
            d.own_out_dir = true;
        } else {
            // Made absolute, so a later change of the working directory does not shift ca_file()
            // and the rest.
            d.out_dir = fs::absolute(d.options.output_dir);
            fs::create_directories(d.out_dir);
        }
    }
    try {
        d.load_initial_state();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Cannot load the substitute's data: ") + e.what());
    }
    // New at each start, like the certificates below, so a test must read both again after a
    // restart.
    d.key = crypto::random_token(32);
    std::vector<std::string> names;
    // Three environments with three roles give nine host names; "localhost" makes ten.
    for (const char* env : kEnvironments)
        for (const char* role : {"app", "api", "login"})
            names.push_back(std::string(role) + "." + http::environment_domain(env));
    names.push_back("localhost");
    auto certs = crypto::make_certificates(names);
    d.ca_pem = certs.ca_pem;
    d.spki = certs.server_spki_sha256;
    write_private_file(d.out_dir / "ca.pem", d.ca_pem);
    // A certificate is public and other users' clients may need it to check the server, so this
    // file is opened for reading. The admin key keeps the narrow mode.
    fs::permissions(d.out_dir / "ca.pem", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    write_private_file(d.out_dir / "admin-key", d.key + "\n");
    write_private_file(d.out_dir / "server-spki.txt", d.spki + "\n");

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // TLS 1.2 is the lowest version accepted, and the last call confirms that the private key
    // belongs to the certificate. Any failure frees the context before the throw.
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, certs.server_cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, certs.server_key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        if (ctx != nullptr) SSL_CTX_free(ctx);
        throw std::runtime_error("Cannot set up TLS for the substitute service");
    }
    d.server = std::make_unique<httplib::Server>();
    auto& svr = *d.server;
    // The library takes ownership of the pool. A request keeps its thread while a fault delays or
    // holds it, so the number of threads limits how many can wait at once.
    svr.new_task_queue = [] { return new httplib::ThreadPool(24); };
    svr.set_tcp_nodelay(true);
    // An idle kept-alive connection also occupies a thread, so it is let go after one second.
    svr.set_keep_alive_timeout(1);
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let another process share the port.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Catches what a handler throws, such as a failed write of the state file, and turns it into a
    // JSON answer.
    svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        Impl::reply_error(res, 500, "Internal error: " + what);
    });
    // Only the first start fills the table; it survives stop().
    if (d.routes.empty()) d.add_routes();
    const auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.handle(req, res); };
    // The library sees every path as one route, because the real choice depends on the host name
    // too and is made in route().
    svr.Get(".*", handler);
    svr.Post(".*", handler);
    svr.Put(".*", handler);
    svr.Delete(".*", handler);
    svr.Patch(".*", handler);
    svr.Options(".*", handler);

    // The plain HTTP side listens on the loopback address only and lets the system pick the port;
    // clients are meant to come through the TLS front.
    const int backend_port = svr.bind_to_any_port("127.0.0.1");
    if (backend_port <= 0) {
        // Freed by hand because the front, which owns the context from its construction on, does
        // not exist yet.
        SSL_CTX_free(ctx);
        throw std::runtime_error("Cannot bind the substitute's request server to 127.0.0.1");
    }
    d.front = std::make_unique<TlsFront>(ctx, backend_port);
    d.bound_port = d.front->bind(d.options.port);
    // Shared with the thread, which outlives this call: it sets the flag when stop() ends the listen.
    const auto listen_returned = std::make_shared<std::atomic<bool>>(false);
    d.thread = std::thread([&svr, listen_returned] {
        svr.listen_after_bind();
        *listen_returned = true;
    });
    // stop() is a no-op until the server counts as running, and a listen that starts after it would
    // then wait in accept() for ever: return only once it runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every millisecond and ends early if the listen came back with an error, so a failure
    // does not cost the full 30 seconds.
    while (!svr.is_running() && !*listen_returned && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!svr.is_running()) {
        svr.stop();
        // The thread uses the server through a reference, so it is joined before the exception
        // leaves.
        if (d.thread.joinable()) d.thread.join();
        d.front.reset();  // owns ctx
        throw std::runtime_error("The substitute's request server did not start");
    }
    // Last step: clients get through only now that the server behind the front is answering.
    d.front->start();
}

void SubstituteServer::stop() {
    Impl& d = *impl_;
    // Calling it twice, or without a start, does nothing; the destructor relies on that.
    if (!d.server) return;
    // The front goes first, so no new request is passed to a server that is shutting down.
    if (d.front) d.front->stop();
    d.front.reset();
    d.server->stop();
    // The join comes before the reset, because the listening thread works on the server object
    // until its call returns.
    if (d.thread.joinable()) d.thread.join();
    d.server.reset();
}

bool SubstituteServer::running() const {
    return impl_->server && impl_->server->is_running();
}
int SubstituteServer::port() const {
    // 0 before the first start. stop() does not clear it, so it then still shows the last port.
    return impl_->bound_port;
}
std::filesystem::path SubstituteServer::output_dir() const {
    return impl_->out_dir;
}
std::filesystem::path SubstituteServer::ca_file() const {
    // Meaningful after start(): before that the folder is empty and the result is just a relative
    // "ca.pem".
    return impl_->out_dir / "ca.pem";
}
std::string SubstituteServer::admin_key() const {
    return impl_->key;
}
std::string SubstituteServer::server_spki_sha256() const {
    return impl_->spki;
}

std::string SubstituteServer::web_url(const std::string& environment) const {
    // The host name in these addresses is what leads a request back to its environment and role in
    // route(), so a bare loopback address would not do in its place.
    return "https://app." + http::environment_domain(environment) + ":" + std::to_string(port());
}
std::string SubstituteServer::api_url(const std::string& environment) const {
    return "https://api." + http::environment_domain(environment) + ":" + std::to_string(port());
}
std::string SubstituteServer::login_url(const std::string& environment) const {
    return "https://login." + http::environment_domain(environment) + ":" + std::to_string(port());
}
std::string SubstituteServer::client_id(const std::string& environment) const {
    std::lock_guard lock(impl_->mutex);
    // Throws std::out_of_range for a name the store does not hold, which before start() is every
    // name.
    return impl_->store.environments.at(environment).client_id;
}
std::string SubstituteServer::auth_server_id(const std::string& environment) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->store.environments.at(environment).auth_server_id;
}

// Takes no lock itself: client_id() and auth_server_id() each lock the mutex, which is not
// recursive, so holding it here would block for ever.
Json SubstituteServer::deployment_json() const {
    Json envs = Json::object();
    for (const char* env : kEnvironments)
        envs[env] = {
            {"webUrl", web_url(env)}, {"clientId", client_id(env)}, {"authServerId", auth_server_id(env)}};
    return {{"webPrefix", "https://app."},
            {"apiPrefix", "https://api."},
            {"loginPrefix", "https://login."},
            {"caBundle", fs::absolute(ca_file()).string()},
            {"environments", envs}};
}

// Call it after start(), when the store has its environments and the port is known. The file is
// written for its owner only, in one step like the state file.
void SubstituteServer::write_deployment(const std::filesystem::path& file) const {
    // A bare file name has no parent, and asking to create an empty path would be an error.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    write_private_file(file, deployment_json().dump(4) + "\n");
}

std::vector<JournalEntry> SubstituteServer::journal() const {
    // Returns a copy, so the caller can go through it while further requests arrive.
    std::lock_guard lock(impl_->journal_mutex);
    return impl_->journal;
}

void SubstituteServer::clear_journal() {
    std::lock_guard lock(impl_->journal_mutex);
    impl_->journal.clear();
}

std::size_t SubstituteServer::count_requests(const std::string& method, const std::string& path) const {
    // The path must be equal to the one requested, without its query and without stars. Requests
    // answered by a fault count as well; those cleared from the journal do not.
    std::lock_guard lock(impl_->journal_mutex);
    return static_cast<std::size_t>(
        std::count_if(impl_->journal.begin(), impl_->journal.end(),
                      [&](const JournalEntry& e) { return e.method == method && e.path == path; }));
}

bool SubstituteServer::wait_for_request(const std::function<bool(const JournalEntry&)>& predicate,
                                        std::chrono::milliseconds timeout) const {
    // Looks through the whole journal, so an entry from before the call satisfies it at once;
    // clear the journal first to wait for a new one. The predicate runs with journal_mutex held
    // and must not call journal() or count_requests(). An entry is made before its answer is sent,
    // so the client may not have it yet.
    std::unique_lock lock(impl_->journal_mutex);
    return impl_->journal_changed.wait_for(
        lock, timeout, [&] { return std::any_of(impl_->journal.begin(), impl_->journal.end(), predicate); });
}

void SubstituteServer::add_fault(FaultRule rule) {
    std::lock_guard lock(impl_->fault_mutex);
    impl_->faults.push_back(std::move(rule));
}

void SubstituteServer::clear_faults() {
    std::lock_guard lock(impl_->fault_mutex);
    // A request that has already taken its copy of a rule still carries it out.
    impl_->faults.clear();
}

void SubstituteServer::set_clock_offset(std::chrono::seconds offset) {
    // Replaces the earlier offset. A positive one makes tokens, codes and sessions look older than
    // they are.
    impl_->clock_offset = offset.count();
}
void SubstituteServer::set_token_lifetime(std::chrono::seconds lifetime) {
    impl_->token_lifetime = lifetime.count();
}

std::string SubstituteServer::issue_access_token(const std::string& username, const std::string& environment,
                                                 std::optional<std::chrono::seconds> lifetime) {
    // Checks the start but not the user: a token for an unknown name can be made, to test the 401
    // it leads to. A lifetime of zero or less gives a token that has already expired.
    if (impl_->signing_key.empty()) throw std::logic_error("Start the substitute service first");
    return impl_->make_access_token(username, environment,
                                    lifetime ? lifetime->count() : impl_->token_lifetime.load());
}

void SubstituteServer::revoke_refresh_tokens(const std::string& username) {
    impl_->revoke(username);
}

Json SubstituteServer::state() const {
    std::lock_guard lock(impl_->mutex);
    // The store's data only; the signing key and the refresh tokens that the state file holds
    // beside it are not included.
    return impl_->store.to_json();
}

void SubstituteServer::load_state(const Json& fixture) {
    std::lock_guard lock(impl_->mutex);
    // If the fixture is refused the exception leaves before the write, so the state file keeps its
    // last content. Tokens issued earlier stay in force as far as their users still exist.
    impl_->store.load(fixture);
    impl_->persist_locked();
}

void SubstituteServer::merge_state(const Json& fixture) {
    std::lock_guard lock(impl_->mutex);
    // Unlike load_state() this keeps what the fixture does not name, so a test can add one user or
    // document to what is there.
    impl_->store.merge(fixture);
    impl_->persist_locked();
}

std::optional<Json> SubstituteServer::catalog(const std::string& id) const {
    std::lock_guard lock(impl_->mutex);
    const Document* d = impl_->store.document(id);
    // The id of a part list gives nullopt too. No user is involved, so permissions play no part
    // here or in the next calls.
    if (d == nullptr || d->type != kCatalogType) return std::nullopt;
    return Store::document_json(*d);
}

std::vector<Json> SubstituteServer::catalogs() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Json> out;
    for (const auto& d : impl_->store.documents)
        if (d.type == kCatalogType) out.push_back(Store::document_json(d));
    return out;
}

std::optional<Json> SubstituteServer::part_list_by_source(const std::string& source_id) const {
    std::lock_guard lock(impl_->mutex);
    // Returns the first match in store order, whichever team it belongs to; with lists of several
    // teams for one source, use part_lists() and choose.
    for (const auto& d : impl_->store.documents)
        if (d.type == kPartListType && d.source_id == source_id) return Store::document_json(d);
    return std::nullopt;
}

std::vector<Json> SubstituteServer::part_lists() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<Json> out;
    for (const auto& d : impl_->store.documents)
        if (d.type == kPartListType) out.push_back(Store::document_json(d));
    return out;
}

std::vector<StoredImage> SubstituteServer::images(const std::string& document_id) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<StoredImage> out;
    // An empty id returns the images of all documents. The result holds copies, image bytes
    // included.
    for (const auto& i : impl_->store.images)
        if (document_id.empty() || i.document_id == document_id) out.push_back(i);
    return out;
}

}  // namespace caldrix::substitute
