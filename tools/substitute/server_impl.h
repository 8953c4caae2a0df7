#pragma once
// The inside of the substitute server, shared by the files that make it up:
//   substitute_server.cpp  the server object, state and persistence, tokens, replies, the document
//                          lookups several groups use, dispatch and the route table (add_routes)
//   routes_identity.cpp    tokens, code exchange, user profile, team data, integration settings
//   routes_documents.cpp   document queries, a document by id, imports, links
//   routes_catalogs.cpp    catalogs, catalogs of a part, templates, the user's part lists
//   routes_images.cpp      image upload and image serving
//   routes_admin.cpp       the admin endpoints and fault injection
//   routes_web.cpp         the identity provider's pages and the web front end
// Handlers are members of SubstituteServer::Impl. route() calls them holding Impl::mutex, so they read
// and change the store, tokens, codes and sessions freely, and set Ctx::changed to have the state saved.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "substitute/http_util.h"
#include "substitute/store.h"
#include "substitute/substitute_server.h"
#include "substitute/tls_front.h"

namespace caldrix::substitute {

using http::Pairs;

// A PKCE code verifier (and, with one character more, a challenge): 43 to 128 unreserved characters.
bool valid_verifier(const std::string& v);

struct SubstituteServer::Impl {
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
    struct Route {
        std::string role;
        std::string method;
        std::regex pattern;
        Handler handler;
    };

    explicit Impl(ServerOptions o) : options(std::move(o)), token_lifetime(options.token_lifetime_seconds) {}

    ServerOptions options;
    std::unique_ptr<httplib::Server> server;  // plain HTTP on a loopback port, behind front
    std::unique_ptr<TlsFront> front;          // the HTTPS port clients use
    std::thread thread;
    std::atomic<int> bound_port{0};
    std::filesystem::path out_dir;
    bool own_out_dir = false;
    std::string key;  // admin key
    std::string ca_pem;
    std::string spki;
    std::string signing_key;
    std::atomic<long long> clock_offset{0};
    std::atomic<long long> token_lifetime;
    std::vector<Route> routes;

    mutable std::mutex journal_mutex;  // guards journal, next_sequence
    mutable std::condition_variable journal_changed;
    std::vector<JournalEntry> journal;
    std::uint64_t next_sequence = 1;

    std::mutex fault_mutex;  // guards faults
    std::vector<FaultRule> faults;

    // Requests held for a test (hold_requests), by hold id.
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;        // guarded by mutex
        bool released = false;  // guarded by mutex
    };
    std::mutex holds_mutex;  // guards holds, next_hold
    std::map<std::uint64_t, std::shared_ptr<Hold>> holds;
    std::uint64_t next_hold = 1;
    std::atomic<std::chrono::steady_clock::rep> last_admin_call{
        std::chrono::steady_clock::now().time_since_epoch().count()};

    std::mutex links_mutex;                    // guards links_running
    std::map<std::string, int> links_running;  // part-list id -> links being answered

    // Guards everything below: the data and every token, code and session.
    mutable std::mutex mutex;
    Store store;
    struct Grant {
        std::string username;
        std::string env;
        long long expires = 0;
    };
    std::map<std::string, Grant> refresh_tokens;
    std::map<std::string, Grant> session_tokens;
    std::map<std::string, Grant> web_sessions;
    std::map<std::string, Grant> idp_sessions;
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
    struct Code {
        std::string env;
        std::string client_id;
        std::string redirect_uri;
        std::string challenge;
        std::string username;
        long long expires = 0;
    };
    std::map<std::string, Code> codes;

    long long now() const {
        using namespace std::chrono;
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + clock_offset.load();
    }

    // ---------------------------------------------------------------- substitute_server.cpp

    // State and persistence.
    void load_initial_state();
    void persist_locked();
    void restore_sessions_locked(const Json& state);

    // Tokens.
    std::string issuer(const std::string& env) const;
    std::string make_access_token(const std::string& username, const std::string& env, long long lifetime);
    std::optional<std::string> verify_access_token(const std::string& token, const std::string& env) const;
    static std::string token_key(const std::string& refresh);
    Json issue_tokens_locked(const std::string& username, const std::string& env, bool with_refresh = true);

    // Replies and request helpers.
    static void reply_json(httplib::Response& res, int status, const Json& body);
    static void reply_error(httplib::Response& res, int status, const std::string& message);
    static void reply_html(httplib::Response& res, int status, const std::string& html);
    static void redirect(httplib::Response& res, const std::string& location);
    static std::string cookie_header(const char* name, const std::string& value, bool clear = false);
    User* authenticate(Ctx& c);
    static Json parse_body(Ctx& c, bool& ok);

    // Documents as the API shows them to a user.
    Json visible_documents(const User& user, const std::function<bool(const Document&)>& keep) const;
    Json in_answer_order(Json list) const;
    Document* visible_document(Ctx& c, const User& user, const std::string& id, const char* type);

    // Dispatch.
    void add_routes();
    void record(JournalEntry entry);
    void handle(const httplib::Request& req, httplib::Response& res);
    void log_line(const httplib::Request& req, const std::string& host, int status);
    void route(const httplib::Request& req, httplib::Response& res, const std::string& host,
               const std::string& authority, const Pairs& params);

    // ---------------------------------------------------------------- routes_identity.cpp

    void password_token(Ctx& c);
    void renew_token(Ctx& c);
    void code_exchange(Ctx& c);
    void user_profile(Ctx& c);
    void team_data(Ctx& c);
    void integration_settings(Ctx& c);

    // ---------------------------------------------------------------- routes_documents.cpp

    std::shared_ptr<void> begin_link(const httplib::Request& req, bool& overlapping);
    void documents_of_product(Ctx& c);
    void document_by_id(Ctx& c);
    bool may_create(const User& user) const;
    Document new_document(const User& user, const Json& doc, const char* type);
    void import_inventory(Ctx& c);
    void import_bom(Ctx& c);
    void link(Ctx& c);

    // ---------------------------------------------------------------- routes_catalogs.cpp

    Json catalog_list(Json list) const;
    void user_inventories(Ctx& c);
    void part_inventories(Ctx& c);
    void inventory_by_id(Ctx& c);
    void templates_mine(Ctx& c);
    void boms_mine(Ctx& c);

    // ---------------------------------------------------------------- routes_images.cpp

    void upload_images(Ctx& c);
    bool has_image(const std::string& document, const std::string& name) const;
    void image(Ctx& c);

    // ---------------------------------------------------------------- routes_admin.cpp

    void admin(const httplib::Request& req, httplib::Response& res, const std::string& path);
    void revoke(const std::string& username);
    std::uint64_t hold_requests(const std::string& method, const std::string& path);
    std::shared_ptr<Hold> find_hold(std::uint64_t id);
    std::optional<int> held_requests(std::uint64_t id);  // nullopt: no such hold
    void release_hold(std::uint64_t id);
    std::optional<FaultRule> take_fault(const std::string& method, const std::string& path);

    // ---------------------------------------------------------------- routes_web.cpp

    // Identity provider.
    void authn(Ctx& c);
    void sign_out(Ctx& c);
    std::string authorize_path(const std::string& env, const std::string& suffix) const;
    void finish_authorization(Ctx& c, const std::string transaction_id, const Transaction t);
    void continue_authorization(Ctx& c, const std::string& transaction_id, Transaction& t,
                                const std::string& error);
    bool check_auth_server(Ctx& c);
    void authorize(Ctx& c);
    Transaction* form_transaction(Ctx& c, const Pairs& form, std::string& id);
    void authorize_sign_in(Ctx& c);
    void authorize_verify(Ctx& c);

    // Web front end.
    const User* web_user(Ctx& c);
    void web_home(Ctx& c);
    void web_login(Ctx& c);
    void part_list_page(Ctx& c);
    void sign_up_page(Ctx& c);
    void sign_up(Ctx& c);
    void recovery_page(Ctx& c);
    void recovery(Ctx& c);
};

using Impl = SubstituteServer::Impl;

}  // namespace caldrix::substitute
