#include "substitute/substitute_server.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "substitute/crypto.h"
#include "substitute/http_util.h"
#include "substitute/pages.h"
#include "substitute/server_impl.h"
#include "substitute/store.h"
#include "substitute/tls_front.h"

namespace caldrix::substitute {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvironments[] = {"Development", "Stage", "Production"};
constexpr std::size_t kJournalLimit = 100000;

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

// The usual error form. The message appears twice, at the top and as metadata.detailMessage, so a
// reader of either place gets the same text.
Json error_object(int status, const std::string& message) {
    return {{"status", status}, {"message", message}, {"metadata", {{"detailMessage", message}}}};
}

}  // namespace

// The folder is a macro set by the build. This fixture is the last resort of load_initial_state(),
// used when there is no state file, no fixture text and no fixture path.
std::filesystem::path demo_fixture_path() {
    return fs::path(CALDRIX_SUBSTITUTE_FIXTURES) / "demo.json";
}

// ---------------------------------------------------------------- state and persistence

void Impl::load_initial_state() {
    Json fixture;
    if (!options.state_file.empty() && fs::exists(options.state_file)) {
        fixture = Json::parse(read_text(options.state_file));
    } else if (!options.fixture_json.empty()) {
        fixture = Json::parse(options.fixture_json);
    } else {
        fixture =
            Json::parse(read_text(options.fixture_path.empty() ? demo_fixture_path() : options.fixture_path));
    }
    std::lock_guard lock(mutex);
    store.load(fixture);
    signing_key = crypto::random_bytes(32);
    restore_sessions_locked(fixture);
    persist_locked();
}

// The state file also keeps the signing key and the refresh tokens (as hashes), so that a
// restart does not sign every client out.
void Impl::persist_locked() {
    if (options.state_file.empty()) return;
    Json state = store.to_json();
    Json tokens = Json::array();
    for (const auto& [hash, grant] : refresh_tokens)
        tokens.push_back(
            {{"hash", hash}, {"username", grant.username}, {"env", grant.env}, {"expires", grant.expires}});
    state["sessions"] = {{"signingKey", crypto::base64_encode(signing_key)}, {"refreshTokens", tokens}};
    write_private_file(options.state_file, state.dump(2));
}

void Impl::restore_sessions_locked(const Json& state) {
    const auto it = state.find("sessions");
    if (it == state.end() || !it->is_object()) return;
    if (const std::string key = crypto::base64_decode(it->value("signingKey", std::string()));
        key.size() >= 32)
        signing_key = key;
    for (const auto& t : it->value("refreshTokens", Json::array()))
        if (t.is_object() && t.value("expires", 0LL) > now())
            refresh_tokens[t.value("hash", std::string())] = {
                t.value("username", std::string()), t.value("env", std::string()), t.value("expires", 0LL)};
}

// ---------------------------------------------------------------- tokens

std::string Impl::issuer(const std::string& env) const {
    return "https://login." + http::environment_domain(env);
}

std::string Impl::make_access_token(const std::string& username, const std::string& env, long long lifetime) {
    const long long iat = now();
    const Json header = {{"alg", "HS256"}, {"typ", "JWT"}, {"kid", "substitute"}};
    const Json payload = {{"sub", username},    {"exp", iat + lifetime}, {"iat", iat},
                          {"iss", issuer(env)}, {"aud", "caldrix"},      {"jti", crypto::random_token(12)}};
    const std::string signing_input =
        crypto::base64url_encode(header.dump()) + "." + crypto::base64url_encode(payload.dump());
    return signing_input + "." + crypto::base64url_encode(crypto::hmac_sha256(signing_key, signing_input));
}

// The user the access token names, when its signature, environment and expiry hold.
std::optional<std::string> Impl::verify_access_token(const std::string& token, const std::string& env) const {
    const auto d1 = token.find('.');
    const auto d2 = token.find('.', d1 == std::string::npos ? d1 : d1 + 1);
    if (d1 == std::string::npos || d2 == std::string::npos) return std::nullopt;
    try {
        const std::string expected = crypto::hmac_sha256(signing_key, token.substr(0, d2));
        if (!crypto::equal_constant_time(crypto::base64url_decode(token.substr(d2 + 1)), expected))
            return std::nullopt;
        const Json payload = Json::parse(crypto::base64url_decode(token.substr(d1 + 1, d2 - d1 - 1)));
        if (payload.value("iss", "") != issuer(env)) return std::nullopt;
        if (!payload.contains("exp") || !payload["exp"].is_number_integer() ||
            payload["exp"].get<long long>() <= now())
            return std::nullopt;
        return payload.value("sub", "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Refresh tokens are kept (and written to the state file) only as their hash.
std::string Impl::token_key(const std::string& refresh) {
    return crypto::base64url_encode(crypto::sha256(refresh));
}

Json Impl::issue_tokens_locked(const std::string& username, const std::string& env, bool with_refresh) {
    const long long lifetime = token_lifetime.load();
    Json answer = {{"token_type", "Bearer"},
                   {"expires_in", lifetime},
                   {"access_token", make_access_token(username, env, lifetime)},
                   {"scope", "openid profile offline_access email"}};
    if (with_refresh) {
        std::string refresh = crypto::random_token(32);
        refresh_tokens[token_key(refresh)] = {username, env, now() + 30L * 24 * 3600};
        answer["refresh_token"] = refresh;
    }
    return answer;
}

// ---------------------------------------------------------------- replies

void Impl::reply_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(to_json_text(body), "application/json");
}

void Impl::reply_error(httplib::Response& res, int status, const std::string& message) {
    reply_json(res, status, error_object(status, message));
}

void Impl::reply_html(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(html, "text/html; charset=utf-8");
}

void Impl::redirect(httplib::Response& res, const std::string& location) {
    res.status = 302;
    res.set_header("Location", location);
    res.set_header("Cache-Control", "no-store");
}

std::string Impl::cookie_header(const char* name, const std::string& value, bool clear) {
    return std::string(name) + "=" + value + "; Path=/; Secure; HttpOnly; SameSite=Lax" +
           (clear ? "; Max-Age=0" : "");
}

// The signed-in user of an API call, or a 401 answer.
User* Impl::authenticate(Ctx& c) {
    const std::string token = c.param("token");
    if (token.empty()) {
        reply_error(c.res, 401, "An access token is required.");
        return nullptr;
    }
    auto username = verify_access_token(token, c.env);
    User* user = username ? store.user(*username) : nullptr;
    if (user == nullptr) reply_error(c.res, 401, "The access token is invalid or has expired.");
    return user;
}

Json Impl::parse_body(Ctx& c, bool& ok) {
    ok = false;
    try {
        Json body = Json::parse(c.req.body);
        ok = true;
        return body;
    } catch (const std::exception& e) {
        return Json();
    }
}

// ---------------------------------------------------------------- documents

Json Impl::visible_documents(const User& user, const std::function<bool(const Document&)>& keep) const {
    Json out = Json::array();
    for (const auto& d : store.documents)
        if (Store::visible(user, d) && keep(d)) out.push_back(store.summary(&user, d));
    return in_answer_order(std::move(out));
}

// Lists keep the order of the store unless the fixture asks for another one.
Json Impl::in_answer_order(Json list) const {
    if (store.answer_forms.reversed_lists) std::reverse(list.begin(), list.end());
    return list;
}

// A document the user may see, or a 404 answer (a document of another team does not exist for them).
Document* Impl::visible_document(Ctx& c, const User& user, const std::string& id, const char* type) {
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

// ---------------------------------------------------------------- dispatch

// Every route in one table, so the whole API reads in one place; each handler lives in its group's
// file (see server_impl.h). route() takes the first entry whose host role, path and method match.
void Impl::add_routes() {
    const auto add = [&](const char* role, const char* method, const char* pattern, Handler h) {
        routes.push_back({role, method, std::regex(pattern), h});
    };
    add("api", "POST", "/v1/oauth/token", &Impl::password_token);
    add("api", "POST", "/v1/oauth/token/renew", &Impl::renew_token);
    add("api", "POST", "/code-exchange", &Impl::code_exchange);
    add("api", "GET", "/v1/api/identity/userprofile", &Impl::user_profile);
    add("api", "GET", "/v1/api/identity/team/(.+)/teamdata", &Impl::team_data);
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

void Impl::record(JournalEntry entry) {
    {
        std::lock_guard lock(journal_mutex);
        entry.sequence = next_sequence++;
        journal.push_back(std::move(entry));
        // A demo left running for days must not grow without bound; tests never come near this.
        if (journal.size() > kJournalLimit)
            journal.erase(journal.begin(), journal.begin() + kJournalLimit / 10);
    }
    journal_changed.notify_all();
}

void Impl::handle(const httplib::Request& req, httplib::Response& res) {
    std::string authority = req.get_header_value("Host");
    std::string host = authority.substr(
        0, authority.rfind(':') == std::string::npos ? authority.size() : authority.rfind(':'));
    host = lower(host);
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
    for (const auto& [k, v] : req.headers)
        if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
            entry.headers.emplace_back(k, v);
    if (!req.is_multipart_form_data()) entry.body = req.body;
    for (const auto& [field, part] : req.files)
        entry.parts.push_back({field, part.filename, part.content_type, part.content.size()});

    bool overlapping = false;
    const auto link_turn = begin_link(req, overlapping);
    if (overlapping) {
        reply_error(res, 409, "Another link of this part list is being made; send the links one at a time.");
        entry.status = res.status;
        record(std::move(entry));
        log_line(req, host, res.status);
        return;
    }
    if (auto fault = take_fault(req.method, req.path)) {
        if (fault->latency.count() > 0) std::this_thread::sleep_for(fault->latency);
        if (fault->hold) fault->hold();
        if (fault->drop_connection) {
            // The answer breaks off after its headers and the connection closes. (A connection closed
            // before any answer would be retried by libcurl on a fresh one and the fault never seen.)
            res.status = 200;
            res.set_content_provider(1024, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("{\"partial", 9);
                return false;
            });
            entry.status = 0;
            record(std::move(entry));
            return;
        }
        if (fault->status != 0) {
            res.status = fault->status;
            res.set_content(fault->body, fault->content_type);
            entry.status = fault->status;
            record(std::move(entry));
            log_line(req, host, res.status);
            return;
        }
    }

    route(req, res, host, authority, entry.params);
    entry.status = res.status;
    record(std::move(entry));
    log_line(req, host, res.status);
}

void Impl::log_line(const httplib::Request& req, const std::string& host, int status) {
    if (options.log) options.log(req.method + " " + host + " " + req.path + " -> " + std::to_string(status));
}

void Impl::route(const httplib::Request& req, httplib::Response& res, const std::string& host,
                 const std::string& authority, const Pairs& params) {
    auto info = http::classify_host(host);
    if (!info) {
        reply_error(res, 421, "This server does not answer for " + host + ".");
        return;
    }
    bool path_known = false;
    for (const auto& r : routes) {
        if (r.role != info->role) continue;
        std::smatch m;
        if (!std::regex_match(req.path, m, r.pattern)) continue;
        path_known = true;
        if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) continue;
        Ctx c{req, res, info->environment, host, authority, params, m};
        std::lock_guard lock(mutex);
        (this->*r.handler)(c);
        if (c.changed) persist_locked();
        return;
    }
    if (path_known) {
        reply_error(res, 405, "Method " + req.method + " is not allowed here.");
    } else if (info->role == "app") {
        reply_html(res, 404, pages::error("Not found", "There is no page at " + req.path + "."));
    } else {
        reply_error(res, 404, "No such resource: " + req.path);
    }
}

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
    return impl_->bound_port;
}
std::filesystem::path SubstituteServer::output_dir() const {
    return impl_->out_dir;
}
std::string SubstituteServer::admin_key() const {
    return impl_->key;
}
std::string SubstituteServer::server_spki_sha256() const {
    return impl_->spki;
}

std::string SubstituteServer::client_id(const std::string& environment) const {
    std::lock_guard lock(impl_->mutex);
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

std::uint64_t SubstituteServer::hold_requests(const std::string& method, const std::string& path) {
    return impl_->hold_requests(method, path);
}

int SubstituteServer::held_requests(std::uint64_t hold) const {
    return impl_->held_requests(hold).value_or(0);
}

void SubstituteServer::release_requests(std::uint64_t hold) {
    impl_->release_hold(hold);
}

std::chrono::steady_clock::time_point SubstituteServer::last_admin_call() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(impl_->last_admin_call.load()));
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
