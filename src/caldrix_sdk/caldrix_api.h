#pragma once
// CaldrixAPI: the one client of the Caldrix service and its identity provider.
//
// It owns the settings store (tokens, chosen environment), the signed-in user's state and the token
// lock. Every request goes through _execute_request, which sends it once over verified HTTPS and turns
// a failed answer into the CaldrixAPIError family (caldrix_exceptions.h). Failures below HTTP arrive as
// CaldrixTransportError.
//
// Threads: every operation may be called from any thread, several at once, except save_environment,
// get_access_token, check_user_profile and sign_out (and their two-step forms), which the sign-in
// dialog and the session loop call while no other request runs. A DetachedRequest's send() needs no
// client at all. Locks, always taken in this order: token_mutex_ (reading and renewing
// the access token as one step), then the settings store's own lock. state_mutex_ is a leaf: nothing
// is called while it is held.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/http_client.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/serializable.h"
#include "platform/file_lock.h"
#include "platform/secret_store.h"

namespace caldrix {

using Headers = http::Pairs;     // ordered, sent unchanged
using QueryPairs = http::Pairs;  // ordered, appended to the URL's query
using FormFields = http::Pairs;  // ordered, sent form-encoded
using FilePart = http::FilePart;

// The body of a request: none, a JSON text (sent unchanged), or form fields (sent form-encoded).
using RequestData = std::variant<std::monostate, std::string, FormFields>;

// Everything of one request but its URL. Designated initialisers keep call sites short:
//     api._execute_request(url, {.headers = CaldrixAPI::base_headers(), .params = {{"token", token}}});
struct RequestOptions {
    std::optional<Headers> headers{};  // nothing is added to them (multipart framing aside)
    RequestData data{};
    QueryPairs params{};
    std::vector<FilePart> files{};                      // non-empty: a multipart form body
    http::Timeouts timeout{};                           // 5 s to connect, 60 s without data
    std::string rest_api_method = RestAPIMethods::GET;  // any other value than RestAPIMethods sends GET
};

// A request that carries everything it needs and nothing of the client: a worker may send it while
// the client (or a window waiting for it) goes away. The sign-in dialog sends its requests this way,
// so that a request the user cancelled can finish on its own and be dropped.
struct DetachedRequest {
    std::string url;
    RequestOptions options;
    std::string ca_bundle;
    // Sent and answered exactly as _execute_request does.
    Json send() const;
};

// Where signed-in tokens are kept between runs and shared with other processes: a settings file
// (the tokens in it, or in the credential store when one is given). Every process that keeps its
// tokens there takes the advisory lock on lock_file() around reading, renewing and writing them, so
// that a refresh token rotated by one is never lost by another.
struct TokenStorage {
    std::filesystem::path file;
    std::shared_ptr<platform::SecretStore> secrets{};  // null: the tokens are written to the file itself
    // A file of tokens alone (caldrix-bom's token file) also records the environment they were issued
    // for, so that a run for another one can say so instead of sending tokens the service refuses.
    bool records_environment = false;
    std::filesystem::path lock_file() const { return file.string() + ".lock"; }
};

// What check_user_profile records about the signed-in user.
struct UserState {
    std::optional<std::string> username;         // the access token's "sub"; kept by sign_out
    bool is_admin = false;                       // team administrator
    std::optional<std::string> user_permission;  // a PermissionCodes value, or none
    std::optional<std::string> team_name;
};

// One call of a BOM upload that changes something in the service, as the client reports it to its
// step observer: a caller that must say what a run had sent when it was ended from outside (a signal)
// keeps these as they happen.
struct ServiceStep {
    enum class Kind { catalog_import, thumbnails, part_list, link };
    enum class Phase { started, succeeded, failed };
    Kind kind;
    Phase phase = Phase::started;
    std::string subject{};  // catalog import: the catalog's name; thumbnails and link: the catalog's id
    std::string id{};       // succeeded import: the stored document's id
    std::size_t files = 0;  // thumbnails: the PNG files of the call
};
using StepObserver = std::function<void(const ServiceStep&)>;

class CaldrixAPI {
  public:
    // The program's client: constants::DEPLOYMENT(), the settings file SETTINGS_FILEPATH with the
    // tokens in the system credential store, and constants::CA_BUNDLE_PATH(). Its tokens are shared
    // (share_tokens) with caldrix-bom runs that use the same settings.
    CaldrixAPI();
    // A client for another deployment and settings store (tests, tools). ca_bundle empty: the
    // deployment's CA bundle, or constants::CA_BUNDLE_PATH() when the deployment names none.
    // Throws std::runtime_error when the stored environment is not one of the deployment's.
    CaldrixAPI(Deployment deployment, std::shared_ptr<ConfigManager> config, std::string ca_bundle = {});
    CaldrixAPI(const CaldrixAPI&) = delete;
    CaldrixAPI& operator=(const CaldrixAPI&) = delete;

    // ---- settings store, environment and URLs ----------------------------------------------------
    ConfigManager& config() const { return *config_; }
    const std::shared_ptr<ConfigManager>& config_ptr() const { return config_; }
    const Deployment& deployment() const { return deployment_; }
    const std::string& ca_bundle() const { return ca_bundle_; }

    // Stores the name under "environment" (not saved: the sign-in that follows saves) and sets
    // base_url anew. Throws std::invalid_argument, storing nothing, for a name the deployment lacks.
    void save_environment(const std::string& environment);
    // None for Production, otherwise the stored name.
    std::optional<std::string> get_environment() const;
    // The API base URL in force (set by the constructor and save_environment).
    std::string base_url() const;
    // "Content-Type" and "Accept", both "application/json".
    static const Headers& base_headers();

    // These read the stored environment at each call.
    std::string get_web_url() const;  // the web front end (part-list pages, sign-up, ...)
    std::string get_api_url() const;
    std::string get_login_url() const;         // the identity provider
    std::string get_code_exchangeUrl() const;  // API base URL + "/code-exchange"
    std::string get_signout_url() const;       // login URL + "/login/signout"
    std::string get_session_url() const;       // login URL + "/" + SESSION_URL
    std::string get_client_id() const;
    std::string get_auth_endpoint() const;  // the authorization-server identifier

    // ---- request core ------------------------------------------------------------------------------
    // Sends one request. Status 200/201: the parsed body (null when empty or blank; a body that is not
    // JSON, or nested too deeply, throws CaldrixAPIError saying so in words; see parse_service_answer).
    // Any other status: the error mapping of
    // _handle_exception_code. No HTTP answer: CaldrixTransportError.
    Json _execute_request(const std::string& url, RequestOptions options = {}) const;
    // Logs the failed answer and throws: 401 from the session URL -> CaldrixAPIError(401, "The
    // credentials provided were invalid."); other 401 -> CaldrixAPIAuthorizationError(body); else
    // CaldrixAPIError(status, error_message_from_body(body)).
    [[noreturn]] static void _handle_exception_code(long status, const std::string& body,
                                                    const std::string& url);
    // The message of a failed answer's body (object "metadata"."detailMessage" or "message"; list's
    // first "metadata"."error"; else the body text).
    static std::string error_message_from_body(const std::string& body);
    // text with the value of every "sessionToken" member replaced by "...".
    static std::string mask_session_token(std::string text);

    // ---- sign-in and tokens --------------------------------------------------------------------------
    // Password sign-in; stores both tokens and saves. Throws the request's errors, or
    // CaldrixAPIAuthorizationError("Unauthorized") for an empty answer.
    void get_access_token(const std::string& login, const std::string& password);
    // The same in two steps, for a caller that sends on a worker: the request, then the answer's
    // tokens stored (on the caller's thread, while no other request runs).
    DetachedRequest access_token_request(const std::string& login, const std::string& password) const;
    void store_access_token_answer(const Json& answer);
    // Stores tokens obtained elsewhere (the browser sign-in's code exchange) exactly as a password
    // sign-in does: both keys under the token lock, then save. An empty refresh token removes it.
    void store_tokens(const std::string& access_token, const std::string& refresh_token);
    // A usable access token: the stored one, renewed first (at most once) when it expires within 60 s,
    // has no expiry or cannot be read. Throws CaldrixAPIAuthorizationError("Unauthorized") when none
    // is stored, and the renewal's errors.
    std::string _get_token();
    // Renews now under the token lock; returns the new access token.
    std::string _refresh_token();
    // The renewal request alone: the answer, or null.
    Json _refresh_access_token() const;
    // The user's profile (a JSON object with "userEmail"), or null when there is no usable token or
    // no profile. Sets username from the token.
    Json get_user_info();
    // True when a profile was read; then the user state is set from it.
    bool check_user_profile();
    // The same in two steps: the profile request for the stored token (none when no usable token or
    // user name is stored; renews an expiring token first), then its answer taken into the user state.
    std::optional<DetachedRequest> user_profile_request();
    bool apply_user_profile(const Json& answer);
    // Forgets both tokens (saved) and the user's rights; username stays. Nothing is sent.
    void sign_out();

    // Keeps the tokens in storage as well as in the settings store. Each renewal then happens under
    // the storage's lock: the stored tokens are read first (when another process renewed since, its
    // tokens are taken and the renewal is made only if its access token is expiring too), and the new
    // ones are written there at once. A sign-in writes there too.
    void share_tokens(TokenStorage storage);
    // Reads the storage's tokens (under its lock) into the settings store; false, changing nothing,
    // when it holds no refresh token. Throws std::logic_error without share_tokens.
    bool load_shared_tokens();
    // Writes the tokens of the settings store to the storage (under its lock) unless the storage
    // already holds a refresh token; true when written.
    bool seed_shared_tokens();
    // A storage file that cannot be written (a folder, a read-only folder, a full disk) makes every
    // write of new tokens throw std::runtime_error naming the file and the cause, and every renewal
    // after it throw the same: the service retires a refresh token at its use, so the one left in
    // the file must never be sent again.

    // ---- user state (thread-safe copies) ---------------------------------------------------------------
    UserState user_state() const;
    std::optional<std::string> username() const;
    bool is_admin() const;
    std::optional<std::string> user_permission() const;
    std::optional<std::string> team_name() const;
    // The enforced team settings last fetched or saved (the "settings" record), or none.
    std::optional<Serializable> team_settings() const;
    // Replace the state as a whole (check_user_profile does this; tests and tools may too).
    void set_user_state(UserState state);
    void set_team_settings(std::optional<Serializable> settings);

    // ---- service endpoints -----------------------------------------------------------------------------
    // Every one sends "token" from _get_token and throws the request core's errors unless noted.
    // team_name is required: throws std::runtime_error without one.
    Json is_team_settings_enabled();  // "data"."enableIntegrationSettingsAutoUsage"
    Json get_team_settings();         // the answer record, with "settings"
    // The team's saved "settings" record, or null when the team has saved none yet: the service may
    // say so with 404 or with "settings": null, and both mean the same. Other failures throw.
    Json get_saved_team_settings();
    // POST when team_settings() is none, else PUT; afterwards team_settings() holds the answer's
    // "settings". settings: the four team-settable keys (ConfigManager::get_cloud_configuration).
    void save_team_settings(const Json& settings);
    // Both team-settings reads in parallel; applies enforced settings to the store. Never throws:
    // any failure gives false with team_settings() none.
    bool check_team_settings();
    Json get_catalog_list(bool is_mine = false);
    Json get_catalog_list_by_part_number(const std::string& part_number);
    Json get_catalog_document_by_id(const std::string& catalog_id);
    Json get_template_list();
    // Documents made from that source (a schematic's file name); an empty source sends only "token".
    Json get_bom_documents(const std::string& source_id);
    // Import one document (a BomDocument's JSON) as the only catalog / part list of the import
    // structure. Returns the first element of the answer list (with "id"); throws std::runtime_error
    // when the answer is not a non-empty list.
    Json send_catalog(const Json& document);
    Json send_catalog(const Serializable& document) { return send_catalog(document.json()); }
    Json send_bom_document(const Json& document);
    Json send_bom_document(const Serializable& document) { return send_bom_document(document.json()); }
    void link_bom_to_catalog(const std::string& bom_id, const std::string& catalog_id);
    // Uploads PNG files in batches that close once their content passes 4194304 bytes; missing files
    // are skipped with a warning. A failed batch throws and later batches are not sent.
    void send_thumbnails(const std::string& bom_id, const std::vector<std::filesystem::path>& thumbnails);
    static constexpr std::size_t THUMBNAIL_BATCH_LIMIT = 4194304;
    // Called at the start and the end of each call above that changes the service, on the thread that
    // makes it (several at once when calls overlap). Errors of these calls and of the catalog lookup
    // by part number carry their step in words (CaldrixAPIError::step).
    void set_step_observer(StepObserver observer);

    // Reads offered by the service that the program itself does not use.
    Json get_bom_document_by_id(const std::string& bom_id);
    Json get_bom_catalogs(const std::string& source_id);
    Json get_bom_list();

  private:
    // The answer when it is a profile (has "userEmail"), else null.
    static Json profile_of(const Json& answer);
    std::string environment_name() const;  // stored environment, "Production" when none
    std::string refresh_token_locked();    // token_mutex_ held
    // token_mutex_ held, and the storage's lock when tokens are shared.
    void store_tokens_locked(const Json& access_token, const Json& refresh_token);
    // The storage's lock, or null when tokens are not shared; token_mutex_ held.
    std::unique_ptr<platform::FileLock> lock_shared_locked() const;
    // The storage's tokens (access, refresh; null when absent); token_mutex_ and the storage's lock held.
    std::pair<Json, Json> read_shared_locked() const;
    // A GET with base_headers, logged as "requests GET: \"{url}\"" before the pairs are added.
    Json service_get(const std::string& url, QueryPairs params) const;
    // get_team_settings with a 404 answer read as {"settings": null}.
    Json team_settings_answer();
    Json import_document(const char* member, const Json& document, const char* path);
    void send_thumbnail_batch(const std::string& url, std::vector<FilePart>& batch, bool trailing);
    void send_thumbnail_files(const std::string& bom_id,
                              const std::vector<std::filesystem::path>& thumbnails);

    const Deployment deployment_;
    const std::shared_ptr<ConfigManager> config_;
    const std::string ca_bundle_;

    std::mutex token_mutex_;  // serialises reading, renewing and storing the tokens; guards shared_
    std::optional<TokenStorage> shared_;
    // Set when the shared storage could not be written after a renewal: it holds a refresh token the
    // service has retired, so no renewal may read it back again. Guarded by token_mutex_.
    std::optional<std::string> shared_write_failure_;

    // Runs one step's call: the observer hears of its start and its end, and an error leaving it
    // carries the step's name for the user.
    template <typename Call>
    auto in_step(std::optional<ServiceStep> step, const std::string& name, Call call);

    mutable std::mutex state_mutex_;  // guards base_url_, user_, team_settings_, step_observer_
    std::string base_url_;
    UserState user_;
    std::optional<Serializable> team_settings_;
    StepObserver step_observer_;
};

}  // namespace caldrix
