/*
 * Talks to the Caldrix web service over HTTP: signs the user in, keeps the access and refresh
 * tokens current, reads profile and team settings, and transfers catalogs, part lists and
 * thumbnails. Service endpoints extend base_url(), add a token from _get_token() and go through
 * execute_request, which turns a status other than 200 or 201 into an exception and parses the
 * rest as JSON. token_mutex_ guards renewing and storing tokens; state_mutex_ guards the base URL,
 * user, team settings and observer. With shared tokens, a file lock taken after token_mutex_ makes
 * a renewal one step across processes. An access token has to be stored before the service
 * endpoints can work.
 */
#include "caldrix_sdk/caldrix_api.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/jwt_helper.h"
#include "common/logger.h"
#include "common/run_concurrently.h"
#include "platform/secret_store.h"

namespace caldrix {

namespace {

// The function-local static is built on first use, so other static objects may log during their
// own construction without depending on initialization order.
const Logger& api_log() {
    static const Logger log = LoggerFactory::get_logger("caldrixAPI");
    return log;
}

// Stands in when an error body is a JSON object or a non-empty array but has none of the fields
// error_message_from_body looks for.
constexpr const char* NO_DETAIL = "An error occurred, but no detailed message is available.";
constexpr const char* INVALID_CREDENTIALS = "The credentials provided were invalid.";

// Python-style truthiness of an answer's value.
bool truthy(const Json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    // Covers unsigned numbers as well; the conversion to int64_t may change a huge value but
    // cannot turn a non-zero one into zero.
    if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
    if (value.is_number_float()) return value.get<double>() != 0.0;
    // Only the length counts, so the texts "false" and "0" are both true.
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    // Arrays and objects are left: [] and {} are false, while [null] is true because it holds one
    // element.
    return !value.empty();
}

// A string comes back without its JSON quotes, other values as JSON text: "abc" gives abc, 42
// gives 42.
std::string as_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : to_json_text(value);
}

// A non-object, a missing member and a null one all read as nullopt. An empty string is still a
// value, so callers can tell "" from absent.
std::optional<std::string> optional_text(const Json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return as_text(*it);
}

// A member of a token answer that must be a non-empty text. The message never quotes the answer.
std::string required_token(const Json& answer, const char* name) {
    // A wrong type, a missing member and an empty string all fall through to the same exception,
    // so callers never get an empty token to store.
    if (answer.is_object()) {
        auto it = answer.find(name);
        if (it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    throw std::runtime_error(std::string("The service's token answer has no \"") + name + "\"");
}

std::string read_binary(const std::filesystem::path& file) {
    // Binary mode keeps image bytes unchanged on platforms that would otherwise translate line
    // endings.
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Cannot read " + file.string());
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("Cannot read " + file.string());
    return buffer.str();
}

}  // namespace

// ---- construction, environment and URLs ------------------------------------------------------------

CaldrixAPI::CaldrixAPI()
    : CaldrixAPI(constants::DEPLOYMENT(),
                 std::make_shared<ConfigManager>(Json::object(), constants::SETTINGS_FILEPATH(),
                                                 platform::SecretStore::system()),
                 constants::CA_BUNDLE_PATH()) {
    // When config_->file() reports this same path, store_tokens_locked stops after saving config_,
    // since that save has already written the shared file.
    share_tokens({constants::SETTINGS_FILEPATH(), platform::SecretStore::system()});
}

// The CA bundle comes from the argument, then from the deployment, then from the built-in path,
// whichever is non-empty first. The fallback reads the member deployment_, because the parameter
// has been moved from by then; this needs deployment_ to be declared before ca_bundle_, as members
// initialize in declaration order.
CaldrixAPI::CaldrixAPI(Deployment deployment, std::shared_ptr<ConfigManager> config, std::string ca_bundle)
    : deployment_(std::move(deployment)),
      config_(std::move(config)),
      ca_bundle_(!ca_bundle.empty()               ? std::move(ca_bundle)
                 : !deployment_.ca_bundle.empty() ? deployment_.ca_bundle
                                                  : constants::CA_BUNDLE_PATH()) {
    // Has to come before environment_name(), which dereferences config_.
    if (!config_) throw std::invalid_argument("CaldrixAPI needs a settings store");
    const std::string name = environment_name();
    try {
        base_url_ = deployment_.api_url(name);
    } catch (const std::out_of_range&) {
        throw std::runtime_error("The settings file names the unknown environment \"" + name + "\"");
    }
}

// Reads the settings on each call and falls back to production when nothing is stored. The URL
// getters built on it therefore follow the settings directly, while base_url_ is a copy refreshed
// by the constructor and save_environment.
std::string CaldrixAPI::environment_name() const {
    const Json stored = config_->get(ConfigKeys::ENVIRONMENT, true, std::string(constants::PRODUCTION_ID));
    if (!stored.is_string()) throw std::runtime_error("The stored environment is not a name");
    return stored.get<std::string>();
}

// The URL is looked up before anything changes, so an unknown name leaves both the settings and
// base_url_ as they were.
void CaldrixAPI::save_environment(const std::string& environment) {
    std::string url;
    try {
        url = deployment_.api_url(environment);
    } catch (const std::out_of_range&) {
        throw std::invalid_argument("Unknown environment \"" + environment + "\"");
    }
    config_->set(ConfigKeys::ENVIRONMENT, environment);
    std::lock_guard lock(state_mutex_);
    base_url_ = std::move(url);
}

// Production is reported as nullopt, so a caller sees a name only for a different environment.
std::optional<std::string> CaldrixAPI::get_environment() const {
    std::string name = environment_name();
    if (name == constants::PRODUCTION_ID) return std::nullopt;
    return name;
}

// Returns a copy made under the lock, because save_environment may replace the string from another
// thread. Callers must not hold state_mutex_ themselves.
std::string CaldrixAPI::base_url() const {
    std::lock_guard lock(state_mutex_);
    return base_url_;
}

const Headers& CaldrixAPI::base_headers() {
    static const Headers headers{{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    return headers;
}

std::string CaldrixAPI::get_web_url() const {
    return deployment_.environment(environment_name()).web_url;
}
std::string CaldrixAPI::get_api_url() const {
    return deployment_.api_url(environment_name());
}
std::string CaldrixAPI::get_login_url() const {
    return deployment_.login_url(environment_name());
}
std::string CaldrixAPI::get_code_exchangeUrl() const {
    return get_api_url() + "/code-exchange";
}
std::string CaldrixAPI::get_signout_url() const {
    return get_login_url() + "/login/signout";
}
// _handle_exception_code searches for the same SESSION_URL constant to recognize a rejected
// sign-in, so the path built here must keep containing it.
std::string CaldrixAPI::get_session_url() const {
    return get_login_url() + "/" + std::string(constants::SESSION_URL);
}
std::string CaldrixAPI::get_client_id() const {
    return deployment_.environment(environment_name()).client_id;
}
std::string CaldrixAPI::get_auth_endpoint() const {
    return deployment_.environment(environment_name()).auth_server_id;
}

// ---- request core -------------------------------------------------------------------------------------

namespace {

// Kept free of any CaldrixAPI object: the CA bundle and options come in as arguments, so
// DetachedRequest::send can use the same code without touching the API's state or locks. Options
// are taken by value and their parts moved into the request.
Json execute_request(const std::string& ca_bundle, const std::string& url, RequestOptions options) {
    http::Request request;
    request.method = std::move(options.rest_api_method);
    request.url = url;
    // Without headers, as in send_thumbnail_batch, the request keeps whatever headers it has by
    // default.
    if (options.headers) request.headers = std::move(*options.headers);
    // The data variant holds one alternative at a time, so body and form are never both set; a GET
    // built by service_get sets neither.
    if (auto* text = std::get_if<std::string>(&options.data)) request.body = std::move(*text);
    if (auto* form = std::get_if<FormFields>(&options.data)) request.form = std::move(*form);
    request.params = std::move(options.params);
    request.files = std::move(options.files);
    request.timeout = options.timeout;
    request.ca_bundle = ca_bundle;

    const http::Response response = http::perform(request);
    // _handle_exception_code throws on every path, so the lines below run only for 200 and 201.
    // Other success codes, such as 204, are reported as errors too.
    if (response.status != 200 && response.status != 201)
        CaldrixAPI::_handle_exception_code(response.status, response.body, response.url);
    // A successful answer may carry tokens, so its text passes through both masks before it
    // reaches the log.
    CLOG_DEBUG(api_log(), "status_code: \"{}\". text: \"{}\" url: \"{}\"", response.status,
               mask_answer_for_log(CaldrixAPI::mask_session_token(response.body)), response.url);
    return parse_service_answer(response.status, response.body);
}

}  // namespace

Json CaldrixAPI::_execute_request(const std::string& url, RequestOptions options) const {
    return execute_request(ca_bundle_, url, std::move(options));
}

// Copies the stored options, so the same request can be sent again. It takes none of the API's
// locks itself.
Json DetachedRequest::send() const {
    return execute_request(ca_bundle, url, options);
}

// Throws in every case. The exception type matters to callers: a 401 outside the session URL
// becomes CaldrixAPIAuthorizationError, while the rest carry their status in a CaldrixAPIError,
// which team_settings_answer inspects for 404.
void CaldrixAPI::_handle_exception_code(long status, const std::string& body, const std::string& url) {
    if (status == 401) {
        CLOG_WARNING(api_log(), "status_code: \"{}\". text: \"{}\" url: \"{}\"", status, body, url);
        // A 401 from the session URL means the sign-in itself was refused, so a fixed message
        // replaces the service's text.
        if (url.find(constants::SESSION_URL) != std::string::npos)
            throw CaldrixAPIError(401, INVALID_CREDENTIALS);
        throw CaldrixAPIAuthorizationError(body);
    }
    CLOG_ERROR(api_log(), "status_code: \"{}\". text: \"{}\" url: \"{}\"", status, body, url);
    throw CaldrixAPIError(static_cast<int>(status), error_message_from_body(body));
}

// Picks the most specific text the body offers. For {"metadata":{"detailMessage":"Bad
// name"},"message":"Failed"} it returns Bad name; with an empty detailMessage it returns Failed;
// with neither field it returns NO_DETAIL.
std::string CaldrixAPI::error_message_from_body(const std::string& body) {
    Json parsed;
    try {
        parsed = parse_json_text(body);
    } catch (const std::exception&) {
        // A body that is not JSON, such as a proxy's HTML page, is shown as it came.
        return body;
    }
    if (parsed.is_array()) {
        // Also keeps front() below from being called on an empty array, which is undefined.
        if (parsed.empty()) return body;
        // Only the first entry is examined, so later errors in the same array do not appear in the
        // message.
        const Json& first = parsed.front();
        if (first.is_object()) {
            auto metadata = first.find("metadata");
            if (metadata != first.end() && metadata->is_object()) {
                auto error = metadata->find("error");
                if (error != metadata->end() && !error->is_null()) return as_text(*error);
            }
        }
        return NO_DETAIL;
    }
    if (parsed.is_object()) {
        auto metadata = parsed.find("metadata");
        if (metadata != parsed.end() && metadata->is_object()) {
            auto detail = metadata->find("detailMessage");
            // Tested for truthiness rather than just null, so an empty detail gives way to
            // "message" below.
            if (detail != metadata->end() && truthy(*detail)) return as_text(*detail);
        }
        auto message = parsed.find("message");
        if (message != parsed.end() && !message->is_null()) return as_text(*message);
        return NO_DETAIL;
    }
    return body;  // empty, or a JSON scalar
}

// Works on raw text instead of parsed JSON, so it also masks answers that are cut short or
// malformed. For example {"sessionToken" : "abc"} becomes {"sessionToken" : "..."}.
std::string CaldrixAPI::mask_session_token(std::string text) {
    static const std::string key = "\"sessionToken\"";
    const auto skip_blanks = [&](std::size_t i) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        return i;
    };
    // Each replacement happens after the key at position at, so at stays valid even though the
    // text changes length, and at + 1 moves past this key.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::size_t i = skip_blanks(at + key.size());
        // Without a colon the match is a value or plain text rather than a member name, so it is
        // left alone.
        if (i >= text.size() || text[i] != ':') continue;
        i = skip_blanks(i + 1);
        // A value that is not a string, such as null, has nothing to mask.
        if (i >= text.size() || text[i] != '"') continue;
        const std::size_t start = i + 1;
        // The scan steps over a backslash together with the character after it, so an escaped
        // quote does not end the value: ab\"c is masked as a whole.
        std::size_t end = start;
        while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
        // A two-character step over a trailing backslash can land one past the end, so end is
        // clamped before it is used as a length.
        if (end >= text.size()) end = text.size();  // unterminated: mask to the end
        text.replace(start, end - start, "...");
    }
    return text;
}

// ---- sign-in and tokens ---------------------------------------------------------------------------------

void CaldrixAPI::get_access_token(const std::string& login, const std::string& password) {
    // Three separable stages: build, send, store. The token locks are taken only in the last, so
    // none is held while the service answers.
    store_access_token_answer(access_token_request(login, password).send());
}

// Builds the sign-in without sending it, so a caller can run send() elsewhere and hand the answer
// to store_access_token_answer. The log line names the URL and plugin details but neither login
// nor password.
DetachedRequest CaldrixAPI::access_token_request(const std::string& login,
                                                 const std::string& password) const {
    const std::string url = base_url() + "/v1/oauth/token";
    const std::string plugin_info = "Name: KiCad Integration, Version: " + constants::VERSION();
    CLOG_INFO(api_log(), "requests POST: {}, pluginInfo: {}", url, plugin_info);
    return {url,
            {.headers = Headers{{"Content-Type", "application/x-www-form-urlencoded"},
                                {"Accept", "application/json"}},
             .data = FormFields{{"grant_type", "password"},
                                {"username", login},
                                {"password", password},
                                {"plugin", plugin_info}},
             .rest_api_method = RestAPIMethods::POST},
            ca_bundle_};
}

// The answer is checked before any lock is taken or anything stored, so an unusable answer leaves
// the present tokens in place.
void CaldrixAPI::store_access_token_answer(const Json& answer) {
    if (answer.is_null()) throw CaldrixAPIAuthorizationError("Unauthorized");
    const std::string access = required_token(answer, "access_token");
    // The order is the same throughout: mutex first, then file lock. Threads of this process queue
    // on the mutex, and the file lock, declared later, is released first.
    std::lock_guard lock(token_mutex_);
    const auto shared_lock = lock_shared_locked();
    // A missing refresh token becomes null here, which makes store_tokens_locked drop the old one.
    // A sign-in starts afresh, unlike a renewal, which keeps the token it held.
    store_tokens_locked(access, answer.value("refresh_token", Json()));
}

void CaldrixAPI::store_tokens(const std::string& access_token, const std::string& refresh_token) {
    if (access_token.empty()) throw std::invalid_argument("An empty access token cannot be stored");
    std::lock_guard lock(token_mutex_);
    const auto shared_lock = lock_shared_locked();
    store_tokens_locked(access_token, refresh_token.empty() ? Json() : Json(refresh_token));
}

// Requires the caller to hold token_mutex_ and, when tokens are shared, the file lock. The refresh
// token is set or removed together with the access token, so one from an earlier sign-in cannot
// stay beside a new access token.
void CaldrixAPI::store_tokens_locked(const Json& access_token, const Json& refresh_token) {
    const bool has_refresh =
        refresh_token.is_string() && !refresh_token.get_ref<const std::string&>().empty();
    config_->set(ConfigKeys::ACCESS_TOKEN, access_token);
    if (has_refresh)
        config_->set(ConfigKeys::REFRESH_TOKEN, refresh_token);
    else
        config_->remove(ConfigKeys::REFRESH_TOKEN);
    config_->save();
    // With no shared storage, or with config_ already writing to that very file, the save above
    // was the only one needed.
    if (!shared_ || shared_->file == config_->file()) return;
    // Straight to the shared storage: a run ended after this point must not leave it holding a
    // refresh token the service has already retired.
    ConfigManager storage(Json::object(), shared_->file, shared_->secrets);
    if (shared_->records_environment) storage.set(ConfigKeys::ENVIRONMENT, environment_name());
    storage.set(ConfigKeys::ACCESS_TOKEN, access_token);
    if (has_refresh)
        storage.set(ConfigKeys::REFRESH_TOKEN, refresh_token);
    else
        storage.remove(ConfigKeys::REFRESH_TOKEN);
    // save() returns a text only on failure. config_ already holds the new tokens at this point,
    // but other processes cannot see them. The message is kept so that refresh_token_locked can
    // refuse to renew again, before it contacts the service.
    if (const auto failure = storage.save()) {
        shared_write_failure_ = "The new tokens could not be written to " + shared_->file.string() + ": " +
                                *failure + " Sign in again once the file can be written.";
        CLOG_ERROR(api_log(), "{}", *shared_write_failure_);
        throw std::runtime_error(*shared_write_failure_);
    }
}

// Returns null when the tokens are not shared, and callers then rely on token_mutex_ alone. The
// lock lasts as long as the returned object, so callers keep it in a local until their last write.
std::unique_ptr<platform::FileLock> CaldrixAPI::lock_shared_locked() const {
    if (!shared_) return nullptr;
    return platform::FileLock::acquire(shared_->lock_file());
}

// Dereferences shared_ without a test, so callers check it first and already hold the file lock.
// Returns the access token first, the refresh token second.
std::pair<Json, Json> CaldrixAPI::read_shared_locked() const {
    // A fresh read: the settings store of this process may hold what another process has replaced.
    const ConfigManager storage(Json::object(), shared_->file, shared_->secrets);
    return {storage.get(ConfigKeys::ACCESS_TOKEN), storage.get(ConfigKeys::REFRESH_TOKEN)};
}

void CaldrixAPI::share_tokens(TokenStorage storage) {
    std::lock_guard lock(token_mutex_);
    shared_ = std::move(storage);
}

// Copies the shared tokens into this process's settings. Returns false and changes nothing when
// the shared storage has no refresh token.
bool CaldrixAPI::load_shared_tokens() {
    std::lock_guard lock(token_mutex_);
    if (!shared_) throw std::logic_error("load_shared_tokens: the tokens are not shared");
    const auto shared_lock = lock_shared_locked();
    const auto [access, refresh] = read_shared_locked();
    if (!refresh.is_string()) return false;
    // The local access token is removed when the shared one is missing, so it is not left paired
    // with a refresh token from elsewhere.
    if (access.is_null())
        config_->remove(ConfigKeys::ACCESS_TOKEN);
    else
        config_->set(ConfigKeys::ACCESS_TOKEN, access);
    config_->set(ConfigKeys::REFRESH_TOKEN, refresh);
    config_->save();
    return true;
}

// The opposite direction of load_shared_tokens: offers this process's tokens to the shared
// storage. Check and write happen under one file lock, so two processes starting together cannot
// both seed it.
bool CaldrixAPI::seed_shared_tokens() {
    std::lock_guard lock(token_mutex_);
    if (!shared_) throw std::logic_error("seed_shared_tokens: the tokens are not shared");
    const auto shared_lock = lock_shared_locked();
    // Tokens already in the shared storage win and are not overwritten.
    if (read_shared_locked().second.is_string()) return false;
    const Json refresh = config_->get(ConfigKeys::REFRESH_TOKEN);
    if (!refresh.is_string()) return false;
    store_tokens_locked(config_->get(ConfigKeys::ACCESS_TOKEN), refresh);
    return true;
}

// Returns a token ready for use, renewing it first if it is about to expire. The mutex stays held
// during that renewal, so parallel callers wait and then find the new token instead of each
// spending the same refresh token. May therefore block on the network and throw.
std::string CaldrixAPI::_get_token() {
    std::lock_guard lock(token_mutex_);
    const Json token = config_->get(ConfigKeys::ACCESS_TOKEN);
    if (!token.is_string()) throw CaldrixAPIAuthorizationError("Unauthorized");
    if (JWTHelper::is_expiring_soon(token.get<std::string>())) return refresh_token_locked();
    return token.get<std::string>();
}

// Skips the expiry test of _get_token, for a token that has to be replaced although it does not
// look expired.
std::string CaldrixAPI::_refresh_token() {
    std::lock_guard lock(token_mutex_);
    return refresh_token_locked();
}

// Expects token_mutex_ to be held. Example with shared tokens: this process holds A1 and R1, the
// file holds A2 and R2. R2 differs from R1, so both are taken over, and A2 is returned without a
// request unless it expires soon, in which case R2 is used to renew.
std::string CaldrixAPI::refresh_token_locked() {
    // After a failed shared write a further renewal would move the tokens on again without the
    // other processes learning of it, so this stops before any request.
    if (shared_write_failure_) throw std::runtime_error(*shared_write_failure_);
    // Read, renew and write as one step for every process sharing the tokens.
    const auto shared_lock = lock_shared_locked();
    if (shared_) {
        const auto [access, refresh] = read_shared_locked();
        if (refresh.is_string() && refresh != config_->get(ConfigKeys::REFRESH_TOKEN)) {
            // Another process renewed since this one read the tokens: the one held here is retired.
            CLOG_INFO(api_log(), "Taking the tokens another process renewed.");
            // Set even when the access token beside it is unusable, because _refresh_access_token
            // reads the refresh token from config_ and would otherwise send the retired one.
            config_->set(ConfigKeys::REFRESH_TOKEN, refresh);
            if (access.is_string()) {
                config_->set(ConfigKeys::ACCESS_TOKEN, access);
                config_->save();
                if (!JWTHelper::is_expiring_soon(access.get<std::string>())) return access.get<std::string>();
            }
        }
    }
    CLOG_INFO(api_log(), "Invalid Caldrix access token. Retrying to refresh it.");
    const Json answer = _refresh_access_token();
    if (answer.is_null()) throw CaldrixAPIAuthorizationError("Unauthorized");
    const std::string access = required_token(answer, "access_token");
    // A renewal that does not rotate the refresh token may leave it out: the one held stays valid.
    Json refresh = answer.value("refresh_token", Json());
    // Passing the empty value on would make store_tokens_locked remove the refresh token, and the
    // next expiry could not be renewed.
    if (!refresh.is_string() || refresh.get_ref<const std::string&>().empty())
        refresh = config_->get(ConfigKeys::REFRESH_TOKEN);
    store_tokens_locked(access, refresh);
    return access;
}

// Runs while refresh_token_locked holds token_mutex_, so it must not call _get_token(), which
// locks the same mutex. That is why the refresh token travels in the body and no access token is
// added.
Json CaldrixAPI::_refresh_access_token() const {
    const std::string url = base_url() + "/v1/oauth/token/renew";
    const Json body{{"refresh_token", config_->get(ConfigKeys::REFRESH_TOKEN)}};
    CLOG_DEBUG(api_log(), "requests POST: {}", url);
    return _execute_request(url, {.headers = Headers{{"Content-Type", "application/json"}},
                                  .data = to_json_text(body),
                                  .rest_api_method = RestAPIMethods::POST});
}

// Gives null when no usable token or username is stored, and also when the answer has no
// userEmail.
Json CaldrixAPI::get_user_info() {
    const auto request = user_profile_request();
    if (!request) return nullptr;
    return profile_of(request->send());
}

// Prepares the profile request, or returns nullopt when no token is stored or it yields no
// username. The username found is recorded in user_ either way, so a token without one clears the
// earlier name.
std::optional<DetachedRequest> CaldrixAPI::user_profile_request() {
    const Json token = config_->get(ConfigKeys::ACCESS_TOKEN);
    if (!token.is_string()) return std::nullopt;
    const std::optional<std::string> name = JWTHelper::get_username(token.get<std::string>());
    {
        // The inner scope releases state_mutex_ before base_url() below locks it again; holding it
        // across that call would deadlock.
        std::lock_guard lock(state_mutex_);
        user_.username = name;
    }
    if (!name) return std::nullopt;
    const std::string url = base_url() + "/v1/api/identity/userprofile";
    CLOG_DEBUG(api_log(), "requests GET: \"{}\"", url);
    // _get_token() may renew the token here, so building the request can itself wait for the
    // service or throw. What is returned needs no further access to this object.
    return DetachedRequest{
        url, {.headers = base_headers(), .params = {{"token", _get_token()}, {"user", *name}}}, ca_bundle_};
}

// An answer counts as a profile only if it has a non-null userEmail; anything else becomes null,
// which apply_user_profile reports as false.
Json CaldrixAPI::profile_of(const Json& answer) {
    if (!answer.is_object() || !answer.contains("userEmail") || answer["userEmail"].is_null()) return nullptr;
    CLOG_DEBUG(api_log(), "connected as Caldrix user: {}", as_text(answer["userEmail"]));
    return answer;
}

bool CaldrixAPI::check_user_profile() {
    const auto request = user_profile_request();
    // When no request could be built, a null answer takes the same path as an answer without a
    // profile.
    return apply_user_profile(request ? request->send() : Json());
}

// Second half of check_user_profile, usable with an answer obtained through user_profile_request.
// Without a profile it returns false and leaves the user state unchanged.
bool CaldrixAPI::apply_user_profile(const Json& answer) {
    const Json profile = profile_of(answer);
    if (profile.is_null()) {
        CLOG_DEBUG(api_log(), "No user profile found for the stored access token");
        return false;
    }
    std::lock_guard lock(state_mutex_);
    user_.team_name = optional_text(profile, "teamName");
    user_.user_permission = optional_text(profile, "perm");
    // A missing teamAdmin reads as null and so as false: nobody becomes an administrator by
    // omission.
    user_.is_admin = truthy(profile.value("teamAdmin", Json()));
    return true;
}

void CaldrixAPI::sign_out() {
    {
        std::lock_guard lock(token_mutex_);
        config_->remove(ConfigKeys::ACCESS_TOKEN);
        config_->remove(ConfigKeys::REFRESH_TOKEN);
        config_->save();
    }
    // The token lock has been released by its scope, so the two mutexes are not nested here.
    std::lock_guard lock(state_mutex_);
    user_.is_admin = false;
    user_.user_permission.reset();
    user_.team_name.reset();
    team_settings_.reset();
}

// ---- user state ------------------------------------------------------------------------------------------

UserState CaldrixAPI::user_state() const {
    // Hands out a copy, so the fields belong together even if another thread replaces the state.
    // Calling username() and team_name() separately takes two snapshots, which may differ.
    std::lock_guard lock(state_mutex_);
    return user_;
}
std::optional<std::string> CaldrixAPI::username() const {
    return user_state().username;
}
bool CaldrixAPI::is_admin() const {
    return user_state().is_admin;
}
std::optional<std::string> CaldrixAPI::user_permission() const {
    return user_state().user_permission;
}
std::optional<std::string> CaldrixAPI::team_name() const {
    return user_state().team_name;
}

std::optional<Serializable> CaldrixAPI::team_settings() const {
    std::lock_guard lock(state_mutex_);
    return team_settings_;
}

void CaldrixAPI::set_user_state(UserState state) {
    std::lock_guard lock(state_mutex_);
    user_ = std::move(state);
}

void CaldrixAPI::set_team_settings(std::optional<Serializable> settings) {
    std::lock_guard lock(state_mutex_);
    team_settings_ = std::move(settings);
}

// ---- service endpoints -----------------------------------------------------------------------------------

Json CaldrixAPI::service_get(const std::string& url, QueryPairs params) const {
    CLOG_DEBUG(api_log(), "requests GET: \"{}\"", url);
    return _execute_request(url, {.headers = base_headers(), .params = std::move(params)});
}

// Depends on apply_user_profile or set_user_state having filled in the team name first.
Json CaldrixAPI::is_team_settings_enabled() {
    const std::optional<std::string> team = team_name();
    if (!team) throw std::runtime_error("The signed-in user's team is not known");
    // Encoding keeps the name a single path segment: a team called A/B becomes A%2FB rather than
    // two segments.
    const std::string url = base_url() + "/v1/api/identity/team/" + http::percent_encode(*team) + "/teamdata";
    const Json answer = service_get(url, {{"token", _get_token()}});
    // at() throws if either level is missing, which check_team_settings treats as not enabled.
    return answer.at("data").at("enableIntegrationSettingsAutoUsage");
}

Json CaldrixAPI::get_team_settings() {
    const std::string url = base_url() + "/v1/api/identity/team/integration/settings";
    return service_get(
        url, {{"integrationName", std::string(constants::SOURCE_PRODUCT_NAME)}, {"token", _get_token()}});
}

Json CaldrixAPI::team_settings_answer() {
    try {
        return get_team_settings();
    } catch (const CaldrixAPIError& error) {
        // "Nothing saved yet" may come as 404 as well as {"settings": null}: both read the same.
        if (error.status_code == 404) return Json{{"settings", nullptr}};
        throw;
    }
}

// Returns an object, or null for nothing saved yet. Any other shape throws, so callers need to
// handle just these two.
Json CaldrixAPI::get_saved_team_settings() {
    const Json answer = team_settings_answer();
    if (!answer.is_object() || !answer.contains("settings"))
        throw std::runtime_error("Caldrix's answer about the team settings has no \"settings\"");
    const Json& settings = answer["settings"];
    if (!settings.is_null() && !settings.is_object())
        throw std::runtime_error("Caldrix's team settings are not a record: " + to_json_text(settings));
    return settings;
}

void CaldrixAPI::save_team_settings(const Json& settings) {
    const std::string url = base_url() + "/v1/api/identity/team/integration/settings";
    // The method depends on whether settings are held in memory: PUT replaces an existing record,
    // POST creates the first. The choice is thus only as current as the last check_team_settings,
    // set_team_settings or save.
    const char* method = team_settings() ? RestAPIMethods::PUT : RestAPIMethods::POST;
    const Json body{{"integrationName", std::string(constants::SOURCE_PRODUCT_NAME)}, {"settings", settings}};
    CLOG_DEBUG(api_log(), "requests \"{}\": \"{}\"", method, url);
    const Json answer =
        _execute_request(url, {.headers = base_headers(),
                               .data = to_json_text(body),
                               .params = {{"integrationName", std::string(constants::SOURCE_PRODUCT_NAME)},
                                          {"token", _get_token()}},
                               .rest_api_method = method});
    // Keeps the service's version of the settings, not the one sent, and makes the next save a
    // PUT.
    set_team_settings(Serializable(answer.at("settings")));
}

// Returns whether the team enforces its settings and brings team_settings_ in line with the
// answer. Standard exceptions are logged and end as false with the settings cleared, so callers
// cannot tell a failed check from a disabled one.
bool CaldrixAPI::check_team_settings() {
    try {
        // Both calls ask for a token, but token_mutex_ makes them take turns, so an expiring one
        // is renewed by the first and reused by the second.
        auto results = run_concurrently({
            {"is_team_settings_enabled", [this] { return is_team_settings_enabled(); }},
            {"get_team_settings", [this] { return team_settings_answer(); }},
        });
        const Json enabled = results["is_team_settings_enabled"];
        const Json answer = results["get_team_settings"];
        // An answer without "settings" throws here and counts as not enforced; "settings": null is
        // nothing saved yet, enforced and editable.
        const Json saved = answer.is_null() ? Json() : answer.at("settings");
        // Enabled with a record: the settings are kept and applied. Enabled with null: nothing is
        // applied and team_settings_ is cleared, yet the result is still true. Disabled: cleared
        // and false, even if a record exists.
        if (truthy(enabled) && saved.is_object()) {
            Serializable settings(saved);
            set_team_settings(settings);
            config_->apply_cloud_settings(settings);
        } else {
            set_team_settings(std::nullopt);
        }
        return truthy(enabled);
    } catch (const std::exception& e) {
        CLOG_ERROR(api_log(), "catch error. {}", e.what());
        set_team_settings(std::nullopt);
        return false;
    }
}

// in_step copies the observer when a step begins, so a replacement takes effect from the next step
// on.
void CaldrixAPI::set_step_observer(StepObserver observer) {
    std::lock_guard lock(state_mutex_);
    step_observer_ = std::move(observer);
}

// Wraps a service call: tells the observer that it started and how it ended, and writes the step's
// name into a service or transport error. Without a step the observer hears nothing, but errors
// still get the name. The call's result is passed through unchanged.
template <typename Call>
auto CaldrixAPI::in_step(std::optional<ServiceStep> step, const std::string& name, Call call) {
    // Copied under the lock but called outside it, so the observer may use methods that lock
    // state_mutex_ without deadlocking.
    StepObserver observer;
    if (step) {
        std::lock_guard lock(state_mutex_);
        observer = step_observer_;
    }
    // The observer is non-empty only if step was given, so testing it alone makes dereferencing
    // step valid.
    const auto tell = [&](ServiceStep::Phase phase) {
        if (!observer) return;
        step->phase = phase;
        observer(*step);
    };
    tell(ServiceStep::Phase::started);
    try {
        // A void call has no result to store or read an id from, so it needs its own branch to
        // compile.
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            tell(ServiceStep::Phase::succeeded);
        } else {
            auto result = call();
            // Lets the success notice carry the identifier the service assigned; an answer without
            // one gives an empty id.
            if (step) step->id = optional_text(result, "id").value_or("");
            tell(ServiceStep::Phase::succeeded);
            return result;
        }
    } catch (CaldrixAPIError& error) {
        // Caught by non-const reference, so the bare throw below passes on the same object with
        // its step filled in.
        if (error.step.empty()) error.step = name;  // the innermost step names the failure
        tell(ServiceStep::Phase::failed);
        throw;
    } catch (CaldrixTransportError& error) {
        if (error.step.empty()) error.step = name;
        tell(ServiceStep::Phase::failed);
        throw;
    } catch (...) {
        tell(ServiceStep::Phase::failed);
        throw;
    }
}

Json CaldrixAPI::get_catalog_list(bool is_mine) {
    const std::string url = base_url() + "/v1/api/graph/user/inventories" + (is_mine ? "/mine" : "");
    return service_get(url, {{"token", _get_token()}});
}

Json CaldrixAPI::get_catalog_list_by_part_number(const std::string& part_number) {
    const std::string url = base_url() + "/v1/api/graph/part/inventories";
    // The token is fetched inside the wrapped call, so a service error while renewing it is also
    // reported under this step's name.
    return in_step(std::nullopt, "Looking up which catalog holds part " + part_number, [&] {
        return service_get(url, {{"token", _get_token()}, {"partNumber", part_number}});
    });
}

Json CaldrixAPI::get_catalog_document_by_id(const std::string& catalog_id) {
    // Identifiers are encoded as path segments, so that no value can redirect the request elsewhere.
    const std::string url = base_url() + "/v1/api/inventory/" + http::percent_encode(catalog_id);
    return service_get(url, {{"token", _get_token()}});
}

Json CaldrixAPI::get_template_list() {
    const std::string url = base_url() + "/v1/api/document/templates/mine";
    return service_get(url, {{"token", _get_token()}});
}

Json CaldrixAPI::get_bom_documents(const std::string& source_id) {
    const std::string url =
        base_url() + "/v1/api/document/product/" + std::string(constants::SOURCE_PRODUCT_NAME) + "?";
    QueryPairs params;
    // An empty source id is left out altogether, so the request carries no filter instead of an
    // empty one.
    if (!source_id.empty()) params.emplace_back("sourceId", source_id);
    params.emplace_back("token", _get_token());
    return service_get(url, std::move(params));
}

// Sends one document in the envelope both import paths share. With member "bomdocument" the body
// is {"bomdocument":[document],"inventorydocument":null}; the unused member stays present as null.
Json CaldrixAPI::import_document(const char* member, const Json& document, const char* path) {
    Json structure{{"bomdocument", nullptr}, {"inventorydocument", nullptr}};
    structure[member] = Json::array({document});
    const std::string json = to_json_text(structure);
    CLOG_DEBUG(api_log(), "JSON extracted: {}", json);
    const std::string url = base_url() + path;
    CLOG_DEBUG(api_log(), "requests POST: \"{}\"", url);
    const Json answer = _execute_request(url, {.headers = base_headers(),
                                               .data = json,
                                               .params = {{"token", _get_token()}},
                                               .rest_api_method = RestAPIMethods::POST});
    // Checked before front(), which is undefined on an empty array. One document was sent, so the
    // first entry is taken as its result.
    if (!answer.is_array() || answer.empty())
        throw std::runtime_error(std::string("The service's answer to the import at ") + path +
                                 " holds no document");
    return answer.front();
}

Json CaldrixAPI::send_catalog(const Json& document) {
    // A document without a name is still sent; the name only labels the step for the observer and
    // in errors.
    const std::string name = optional_text(document, "name").value_or("");
    return in_step(ServiceStep{.kind = ServiceStep::Kind::catalog_import, .subject = name},
                   "Importing the catalog \"" + name + "\"", [&] {
                       return import_document("inventorydocument", document, "/v1/api/import/inventory");
                   });
}

Json CaldrixAPI::send_bom_document(const Json& document) {
    return in_step(ServiceStep{.kind = ServiceStep::Kind::part_list}, "Uploading the part list",
                   [&] { return import_document("bomdocument", document, "/v1/api/import/bom"); });
}

void CaldrixAPI::link_bom_to_catalog(const std::string& bom_id, const std::string& catalog_id) {
    // Each id is encoded on its own, so the slashes written here remain the only separators in the
    // path.
    const std::string url = base_url() + "/v1/api/document/" + http::percent_encode(bom_id) + "/inventory/" +
                            http::percent_encode(catalog_id);
    CLOG_DEBUG(api_log(), "requests PUT: \"{}\"", url);
    in_step(ServiceStep{.kind = ServiceStep::Kind::link, .subject = catalog_id},
            "Linking the part list to the catalog " + catalog_id, [&] {
                _execute_request(url, {.headers = base_headers(),
                                       .params = {{"token", _get_token()}},
                                       .rest_api_method = RestAPIMethods::PUT});
            });
}

// The trailing flag changes only the log text. The batch is emptied by a successful call; on an
// exception the upload ends and the remaining files are not sent.
void CaldrixAPI::send_thumbnail_batch(const std::string& url, std::vector<FilePart>& batch, bool trailing) {
    if (trailing)
        CLOG_DEBUG(api_log(), "send trailing images requests POST: \"{}\". image count: \"{}\"", url,
                   batch.size());
    else
        CLOG_DEBUG(api_log(), "requests POST: \"{}\". image count: \"{}\"", url, batch.size());
    const Json answer =
        _execute_request(url, {.params = {{"contentType", "image/png"}, {"token", _get_token()}},
                               .files = std::move(batch),
                               .rest_api_method = RestAPIMethods::POST});
    // A moved-from vector is valid but has unspecified contents, so it is cleared explicitly
    // before the caller fills it again.
    batch.clear();
    CLOG_DEBUG(api_log(), "response POST: \"{}\" data: \"{}\"", url, to_json_text(answer));
}

void CaldrixAPI::send_thumbnails(const std::string& bom_id,
                                 const std::vector<std::filesystem::path>& thumbnails) {
    // The file count is the number of paths given, including any that send_thumbnail_files later
    // skips as missing.
    in_step(ServiceStep{.kind = ServiceStep::Kind::thumbnails, .subject = bom_id, .files = thumbnails.size()},
            "Uploading the thumbnails", [&] { send_thumbnail_files(bom_id, thumbnails); });
}

void CaldrixAPI::send_thumbnail_files(const std::string& bom_id,
                                      const std::vector<std::filesystem::path>& thumbnails) {
    const std::string url = base_url() + "/v1/api/import/bom/" + http::percent_encode(bom_id) + "/image";
    std::vector<FilePart> batch;
    std::size_t total = 0;
    for (const auto& path : thumbnails) {
        std::error_code ec;
        // The error_code overload reports failure as false instead of throwing, so a missing
        // preview is skipped and the others still go out.
        if (!std::filesystem::is_regular_file(path, ec)) {
            CLOG_WARNING(api_log(), "Preview is not exist. path: {}", path.string());
            continue;
        }
        std::string content = read_binary(path);
        total += content.size();
        batch.push_back({"file", path.filename().string(), std::move(content), "image/png"});
        // Tested after the file was added, so a batch can exceed the limit by part of its last
        // file. With a limit L, two files of 0.6 L travel together as 1.2 L and a third starts a
        // new batch; a total of exactly L does not trigger sending.
        const bool full = total > THUMBNAIL_BATCH_LIMIT;
        if (full) CLOG_DEBUG(api_log(), "Array of thumnails to send is over {} b", THUMBNAIL_BATCH_LIMIT);
        CLOG_DEBUG(api_log(), "file \"{}\" has been added to send image request. path: \"{}\"",
                   path.filename().string(), path.string());
        if (full) {
            // The file that crossed the limit travels in this batch; the next one starts empty.
            send_thumbnail_batch(url, batch, false);
            total = 0;
        }
    }
    // Sends what stayed below the limit. The batch is empty, and no request is made, if the last
    // file completed a batch or no path was a regular file.
    if (!batch.empty()) send_thumbnail_batch(url, batch, true);
}

Json CaldrixAPI::get_bom_document_by_id(const std::string& bom_id) {
    const std::string url = base_url() + "/v1/api/document/" + http::percent_encode(bom_id);
    return service_get(url, {{"token", _get_token()}});
}

Json CaldrixAPI::get_bom_catalogs(const std::string& source_id) {
    const std::string url =
        base_url() + "/v1/api/inventory/product/" + std::string(constants::SOURCE_PRODUCT_NAME) + "?";
    // Unlike get_bom_documents, sourceId is passed even when it is empty.
    return service_get(url, {{"sourceId", source_id}, {"token", _get_token()}});
}

Json CaldrixAPI::get_bom_list() {
    const std::string url = base_url() + "/v1/api/graph/user/boms/mine?bomtype=bom";
    return service_get(url, {{"token", _get_token()}});
}

}  // namespace caldrix
