#pragma once
// The substitute Caldrix service, web front end and identity provider: one HTTPS server on 127.0.0.1
// that answers for the web, API and login hosts of all three environments, for tests (in process) and
// for the local demo (the caldrix-substitute executable).
//
// Hosts (every name is listed in the server certificate; libcurl and Chromium resolve *.localhost to
// the loopback address):
//   Production   app.localhost        api.localhost        login.localhost
//   Stage        app.stage.localhost  api.stage.localhost  login.stage.localhost
//   Development  app.dev.localhost    api.dev.localhost    login.dev.localhost
// All environments share one state (users, teams, documents); tokens and codes are bound to the
// environment that issued them and refused by the others.
//
// API host (every call but the token calls carries the access token as query pair "token"):
//   POST /v1/oauth/token (form grant_type=password, username, password, plugin)
//   POST /v1/oauth/token/renew {"refresh_token"}         (refresh tokens rotate: the old one dies)
//   POST /code-exchange {"code", "redirect_uri", "code_verifier"}  -> {"oktaTokens": {...}}
//   GET  /v1/api/identity/userprofile ?token&user         ("user" must be the token's user)
//   GET  /v1/api/identity/team/{team}/teamdata            (own team only)
//   GET|POST|PUT /v1/api/identity/team/integration/settings ?integrationName=KiCad  (writes: admins)
//   GET  /v1/api/graph/user/inventories[/mine], /v1/api/graph/part/inventories ?partNumber
//   GET  /v1/api/inventory/{id}, /v1/api/inventory/product/KiCad ?sourceId
//   GET  /v1/api/document/templates/mine, /v1/api/document/product/KiCad ?sourceId, /v1/api/document/{id}
//   GET  /v1/api/graph/user/boms/mine
//   POST /v1/api/import/inventory, /v1/api/import/bom     (import structure with one document, the
//        other member null; answer: [{"id", ...}]; a part-list import updates the team's part list of
//        the same sourceId)
//   PUT  /v1/api/document/{partList}/inventory/{catalog}
//   POST /v1/api/import/bom/{document}/image ?contentType=image/png  (multipart parts "file"; 413 when
//        the parts before the last pass 4194304 bytes)
// Errors: 401 {"message"} for a missing, bad or expired token; 403/404/409 {"message", "metadata":
// {"detailMessage"}}; a malformed import 400 [{"metadata": {"error"}}]. The substitute's own choices,
// which the contract does not state: 404 for team settings never saved (unless "answerForms" says
// otherwise), 409 for a second settings POST, 404 for a settings PUT with none saved, 403 for another
// team's data and 404 for another team's documents.
//
// Login host:
//   POST /api/v1/authn {"username", "password"} -> {"sessionToken"} (one-time, 5 minutes); 401 otherwise
//   GET  /login/signout?fromURI=<url>   ends the browser session, continues to fromURI (own login host only)
//   GET  /oauth2/{authServerId}/v1/authorize?response_type=code&scope&redirect_uri&client_id&state
//        &code_challenge&code_challenge_method=S256[&sessionToken]
//        checks client id, a registered redirect URI (by default http://localhost:{3000,9090,9091,9092};
//        fixture "redirectUris"), a state and an S256 challenge; refusals are an HTML error page (id
//        "error"), never a redirect.
//        Without a usable session token it shows the sign-in form; accounts with a second factor get
//        the second-factor form; then 302 to <redirect_uri>?code=...&state=...
//   HTML form ids/names (stable, for browser tests):
//     sign-in form       <form id="signin-form">: input id/name "username", "password"; button id
//     "signin-button" second-factor form <form id="mfa-form">: input id/name "passcode" (the account's code);
//     hidden
//                        "transaction"; button id "verify-button"; a wrong code re-shows the form with
//                        an element id "error"; five wrong codes end the transaction.
//
// Web host (browser pages; the part-list page and images ask for the sign-in form first, then keep a
// session cookie):
//   GET /spreadsheet/bom/{id}?viewMode=multiple  table id "bom-items", one <tr class="bom-item"> per item
//       with cells class "part-number", "quantity", "designators", "value" and an <img class="thumbnail">
//       when a linked catalog holds an uploaded image for that part number
//   GET /sign-up (form id "signup-form": "email", "name", "password"; button id "signup-button")
//   GET /password-recovery-request (form id "recovery-form": "email"; button id "recovery-button")
//   POST /web-login (form "username", "password", "next") -> cookie, 302 to next
//   GET /images/{document}/{file}
//
// Admin endpoints (any host, not journaled, header "X-Substitute-Key: <admin_key()>"; the executable
// writes the key to <output>/admin-key, owner-only):
//   GET|DELETE /__admin/journal          the journal as a JSON list / clear it
//   POST|DELETE /__admin/faults          add one fault (FaultRule as JSON, see fault_from_json) / clear
//   POST /__admin/clock {"offsetSeconds"}, POST /__admin/token-lifetime {"seconds"}
//   POST /__admin/revoke-refresh-tokens {"username"} (absent: every user)
//   GET|PUT /__admin/state               the whole state in the fixture's form / replace it
//   POST /__admin/state/merge            merge_state
//   POST /__admin/access-token {"username", "environment", "lifetimeSeconds"} -> {"accessToken"}
//   POST /__admin/holds {"method", "path"} -> {"id"}; GET /__admin/holds/{id} -> {"arrived"};
//   DELETE /__admin/holds/{id} releases them (hold_requests)
//   GET /__admin/ping {}; POST /__admin/stop (the executable only: it ends, maybe before the answer is out)
//
// Fixture (the demo one is tools/substitute/fixtures/demo.json):
//   {"environments": {"Development": {"clientId", "authServerId"}, "Stage": {...}, "Production": {...}},
//    "signUpTeam": "<team for accounts made on the sign-up page>",
//    "teams": [{"name", "enableIntegrationSettingsAutoUsage": bool, "integrationSettings": null | {...}}],
//    "users": [{"username" (an e-mail address), "password" | "passwordHash", "team", "perm"
//    (w|r|v|no_access),
//               "teamAdmin": bool, "secondFactor": null | "<code>", "firstName", "lastName"}],
//    "templates": [{"id", "name", "team"}],
//    "catalogs": [{"id", "name", "team", "owner", "sourceId", "defaultPermission", "permissions":
//                  {"<username>": "<code>"}, "items": [<BomItem JSON; "name" is the part number>]}],
//    "partLists": [{"id", "name", "sourceId", "team", "owner", "defaultPermission", "permissions",
//                   "documentUpdatedVersion", "bomType", "templateId", "items", "inventories": [<catalog
//                   ids>]}],
//    "images": [{"documentId", "name", "contentType", "base64"}],
//    "redirectUris": {"<environment>": ["http://localhost:<port>", ...]},
//    "answerForms": {other answer forms the contract allows; see AnswerForms in store.h}}
// The state file keeps, besides the fixture's form, the token signing key and the refresh tokens
// (as hashes) under "sessions", so that a restart keeps clients signed in.
// A document's permission for a user: a team administrator of its team "w"; else the user's entry in
// "permissions"; else, for members of its team, "defaultPermission" ("w" when absent); else "no_access"
// (others do not see it).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/serializable.h"

namespace caldrix::substitute {

// A "redirectUris" entry that accepts http://localhost:{port} for any port; only for fixtures of
// tests whose sign-in listens on whichever port is free.
inline constexpr const char* kAnyLocalhostPort = "http://localhost:*";

struct ServerOptions {
    // Fixture: the JSON text when not empty, else the file fixture_path when set, else the demo fixture.
    std::string fixture_json;
    std::filesystem::path fixture_path;
    // 0: an ephemeral port (tests). The same port serves every host.
    int port = 0;
    // When set: loaded instead of the fixture if it exists, rewritten (atomically) after every change.
    std::filesystem::path state_file;
    // Where ca.pem, admin-key and (through write_deployment) deployment files go. Empty: a fresh
    // temporary folder, removed again when the server is destroyed.
    std::filesystem::path output_dir;
    int token_lifetime_seconds = 3600;
    // Receives one line per request ("GET api.localhost /path -> 200"; never queries or bodies).
    std::function<void(const std::string&)> log;
    // Called for POST /__admin/stop (the executable ends itself); unset, that call is refused.
    std::function<void()> on_stop_request;
};

// The demo fixture that ships with the tool.
std::filesystem::path demo_fixture_path();

struct UploadedPart {
    std::string field;
    std::string filename;
    std::string content_type;
    std::size_t size = 0;
};

struct JournalEntry {
    std::uint64_t sequence = 0;
    std::string method;
    std::string host;    // without the port, e.g. "api.localhost"
    std::string path;    // percent-decoded
    std::string target;  // as sent: raw path plus "?" and the raw query (a further "?" arrives as "%3F")
    std::string query;   // the raw query ("" when none)
    std::vector<std::pair<std::string, std::string>> params;   // decoded query pairs in order
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;                                          // empty for multipart bodies
    std::vector<UploadedPart> parts;                           // multipart parts
    int status = 0;                                            // the status answered (0: connection dropped)

    std::string param(const std::string& name) const;   // first value or ""
    std::string header(const std::string& name) const;  // case-insensitive, first value or ""
    Json to_json() const;
    static JournalEntry from_json(const Json& value);
};

// One fault, applied to requests whose path matches (exact, or a prefix when it ends in "*") and whose
// method matches (empty: any). Latency delays the answer; a status replaces the answer; drop sends the
// status line and headers of a 200 and then closes the connection before the body is complete, so the
// client sees a transfer error (never a silent retry). times < 0: always; otherwise that many requests.
struct FaultRule {
    std::string method;
    std::string path;
    std::chrono::milliseconds latency{0};
    int status = 0;  // 0: answer normally (after the latency)
    std::string body;
    std::string content_type = "application/json";
    bool drop_connection = false;
    int times = -1;
    // Called on the request's own thread before it is answered (after the latency): a test holds a
    // request there, still unanswered, until it lets it go. Not settable through the admin endpoint.
    std::function<void()> hold{};
};
// {"method", "path", "latencyMs", "status", "body", "contentType", "drop", "times"}; throws on bad input.
FaultRule fault_from_json(const Json& value);
Json fault_to_json(const FaultRule& rule);  // a hold cannot be written: hold_requests

struct StoredImage {
    std::string document_id;
    std::string name;
    std::string content_type;
    std::string bytes;
};

class SubstituteServer {
  public:
    explicit SubstituteServer(ServerOptions options = {});
    ~SubstituteServer();  // stops
    SubstituteServer(const SubstituteServer&) = delete;
    SubstituteServer& operator=(const SubstituteServer&) = delete;

    // Loads the state, makes the CA and server certificate, writes ca.pem and admin-key, binds
    // 127.0.0.1 and serves on a background thread. Throws std::runtime_error on failure.
    void start();
    void stop();
    bool running() const;
    int port() const;
    std::filesystem::path output_dir() const;
    std::filesystem::path ca_file() const;  // PEM of the CA that signed the server certificate
    std::string admin_key() const;
    // Base64 SHA-256 of the server certificate's public key (Chromium's --ignore-certificate-errors-spki-list
    // trusts exactly this key); also written to <output>/server-spki.txt.
    std::string server_spki_sha256() const;
    // https://app.localhost:<port> (Production) etc.; environment "Development", "Stage" or "Production".
    std::string web_url(const std::string& environment = "Production") const;
    std::string api_url(const std::string& environment = "Production") const;
    std::string login_url(const std::string& environment = "Production") const;
    std::string client_id(const std::string& environment = "Production") const;
    std::string auth_server_id(const std::string& environment = "Production") const;
    // Writes the deployment file the app reads through CALDRIX_DEPLOYMENT (absolute caBundle path).
    void write_deployment(const std::filesystem::path& file) const;
    Json deployment_json() const;

    // Journal of every request except the admin endpoints (the oldest entries go beyond 100000).
    std::vector<JournalEntry> journal() const;
    void clear_journal();
    // Number of journal entries with that method and path.
    std::size_t count_requests(const std::string& method, const std::string& path) const;
    // Waits until an entry satisfies the predicate; false after the time-out.
    bool wait_for_request(const std::function<bool(const JournalEntry&)>& predicate,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    void add_fault(FaultRule rule);
    void clear_faults();

    // Holds the answers to method (empty: any) + path (as in FaultRule) until released: every such
    // request waits, unanswered, until release_requests(hold) or 60 seconds at the latest.
    // held_requests counts the requests that have arrived.
    std::uint64_t hold_requests(const std::string& method, const std::string& path);
    int held_requests(std::uint64_t hold) const;
    void release_requests(std::uint64_t hold);

    // The service's clock is the system clock plus this offset (token expiry, session tokens, codes).
    void set_clock_offset(std::chrono::seconds offset);
    void set_token_lifetime(std::chrono::seconds lifetime);
    // Access tokens the server would issue now, for tests that need one without signing in.
    std::string issue_access_token(const std::string& username, const std::string& environment = "Production",
                                   std::optional<std::chrono::seconds> lifetime = std::nullopt);
    // Refresh tokens of that user (every user when empty) stop working.
    void revoke_refresh_tokens(const std::string& username = "");
    // When the last admin call arrived (the executable ends itself after a silence, if asked to).
    std::chrono::steady_clock::time_point last_admin_call() const;

    // State in the fixture's form (images as base64). load_state replaces everything; merge_state adds
    // or replaces users (by username), teams (by name), templates, catalogs and part lists (by id).
    Json state() const;
    void load_state(const Json& fixture);
    void merge_state(const Json& fixture);
    // Typed reads for tests.
    std::optional<Json> catalog(const std::string& id) const;
    std::vector<Json> catalogs() const;
    std::optional<Json> part_list_by_source(const std::string& source_id) const;
    std::vector<Json> part_lists() const;
    std::vector<StoredImage> images(const std::string& document_id = "") const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace caldrix::substitute
