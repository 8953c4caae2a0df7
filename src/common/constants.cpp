/*
 * Supplies the process-wide paths, service hosts and identity values, each worked out from the
 * user's home folder, the deployment record or the project metadata. Folder paths chain down from
 * the home folder, and the URL, client and sign-in getters all read one shared deployment record,
 * built from a JSON file or from compiled-in values. Function-local statics hold the shared
 * values, so the first caller pays for the work, concurrent first calls are safe, and a later
 * change to the environment or disk goes unseen. An initializer that throws leaves its static
 * unset, so the next call tries again.
 */
#include "common/constants.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "common/common_helper.h"
#include "common/serializable.h"
#include "platform/environment.h"

namespace caldrix {

namespace fs = std::filesystem;

// Compares names exactly, case included. The reference points into this record's vector, so it
// must not outlive the Deployment or a change to environments.
const EnvironmentRecord& Deployment::environment(std::string_view name) const {
    for (const auto& env : environments)
        if (env.name == name) return env;
    throw std::out_of_range("Unknown environment '" + std::string(name) + "'");
}

namespace {
std::string replace_prefix(const std::string& url, const std::string& from, const std::string& to) {
    if (url.rfind(from, 0) == 0) return to + url.substr(from.size());
    return url;
}
}  // namespace

std::string Deployment::api_url(std::string_view name) const {
    return replace_prefix(environment(name).web_url, web_prefix, api_prefix);
}

std::string Deployment::login_url(std::string_view name) const {
    return replace_prefix(environment(name).web_url, web_prefix, login_prefix);
}

Deployment Deployment::compiled_in() {
    Deployment d;
    d.environments = {
        {"Development", "https://app.dev.caldrix.io", "0oa1dev7K3c9Qx2ZpL5m", "aus1dev4Rt8Wn6Yb2Jk0"},
        {"Stage", "https://app.stage.caldrix.io", "0oa1stg5H8d2Vw4NqP7r", "aus1stg9Lm3Xc7Tz5Fh1"},
        {"Production", "https://app.caldrix.io", "0oa1prd2M6e8Bt3KsQ9w", "aus1prd7Gv5Ny2Rj8Dc4"},
    };
    return d;
}

// Stops at the first problem found; origin serves only to name the source in the message. Members
// it does not look up are ignored.
Deployment Deployment::from_json_text(std::string_view text, const std::string& origin) {
    const auto fail = [&](const std::string& why) -> std::runtime_error {
        return std::runtime_error("Deployment file " + origin + " is not usable: " + why);
    };
    Json doc;
    try {
        doc = Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        throw fail(std::string("not valid JSON (") + e.what() + ")");
    }
    if (!doc.is_object()) throw fail("the top level must be a JSON object");
    const auto text_member = [&](const Json& obj, const char* name, const std::string& where) {
        auto it = obj.find(name);
        // An empty text is refused like a missing one, so no required field can end up blank.
        if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
            throw fail("\"" + std::string(name) + "\" is missing or not a text" + where);
        return it->get<std::string>();
    };
    Deployment d;
    d.web_prefix = text_member(doc, "webPrefix", "");
    d.api_prefix = text_member(doc, "apiPrefix", "");
    d.login_prefix = text_member(doc, "loginPrefix", "");
    // An absent, null or empty "caBundle" leaves ca_bundle empty, which makes CA_BUNDLE_PATH
    // search the system locations. A named bundle is opened here so that a bad path fails at load
    // and not at the first connection.
    if (auto ca = doc.find("caBundle"); ca != doc.end() && !ca->is_null()) {
        if (!ca->is_string()) throw fail("\"caBundle\" must be a text");
        d.ca_bundle = ca->get<std::string>();
        if (!d.ca_bundle.empty()) {
            std::ifstream probe(d.ca_bundle);
            if (!probe) throw fail("the CA bundle " + d.ca_bundle + " cannot be read");
        }
    }
    auto envs = doc.find("environments");
    if (envs == doc.end() || !envs->is_object()) throw fail("\"environments\" is missing or not an object");
    // Driven by the fixed names and not by the file, so all three must be present, extra ones are
    // skipped and the vector's order does not depend on the file.
    for (const auto& name : constants::ENV_OPTIONS()) {
        auto env = envs->find(name);
        if (env == envs->end() || !env->is_object()) throw fail("environment \"" + name + "\" is missing");
        const std::string where = " in environment \"" + name + "\"";
        EnvironmentRecord rec{name, text_member(*env, "webUrl", where), text_member(*env, "clientId", where),
                              text_member(*env, "authServerId", where)};
        // Without this check replace_prefix would return the URL untouched, and API and login
        // calls would silently go to the web host.
        if (rec.web_url.rfind(d.web_prefix, 0) != 0)
            throw fail("\"webUrl\"" + where + " does not start with \"" + d.web_prefix + "\"");
        d.environments.push_back(std::move(rec));
    }
    return d;
}

Deployment Deployment::from_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Deployment file " + file.string() + " cannot be read");
    std::stringstream buffer;
    buffer << in.rdbuf();
    return from_json_text(buffer.str(), file.string());
}

namespace constants {

const fs::path& HOME_FOLDER() {
    static const fs::path home = platform::user_home();
    return home;
}

const fs::path& USER_FOLDER() {
    static const fs::path p = HOME_FOLDER() / USER_FOLDER_NAME;
    return p;
}
const fs::path& LOCK_FILE() {
    static const fs::path p = USER_FOLDER() / LOCK_FILE_NAME;
    return p;
}
const fs::path& SETTINGS_FILEPATH() {
    static const fs::path p = USER_FOLDER() / SETTINGS_FILENAME;
    return p;
}
const fs::path& LOG_FOLDER() {
    static const fs::path p = USER_FOLDER() / LOG_FOLDER_NAME;
    return p;
}
const fs::path& OUTPUT_FOLDER() {
    static const fs::path p = USER_FOLDER() / OUTPUT_FOLDER_NAME;
    return p;
}
const fs::path& THUMBNAILS_FOLDER() {
    static const fs::path p = OUTPUT_FOLDER() / THUMBNAILS_FOLDER_NAME;
    return p;
}
bool DEBUG_FLAG() {
    // The error_code overload does not throw: a folder that cannot be examined counts as no
    // marker.
    static const bool flag = [] {
        std::error_code ec;
        return fs::exists(USER_FOLDER() / DEBUG_MARKER, ec);
    }();
    return flag;
}

// from_json_text calls this while DEPLOYMENT is still being initialized, so it must not depend on
// DEPLOYMENT itself.
const std::vector<std::string>& ENV_OPTIONS() {
    static const std::vector<std::string> v{std::string(DEVELOPMENT_ID), std::string(STAGE_ID),
                                            std::string(PRODUCTION_ID)};
    return v;
}

const Deployment& DEPLOYMENT() {
    static const Deployment d = [] {
        const auto file = platform::environment_variable(DEPLOYMENT_ENV);
        // A variable set to an empty text counts as unset. A file that fails to load throws
        // without falling back to the compiled-in record, and later calls read it again.
        if (file && !file->empty()) return Deployment::from_file(platform::path_from_utf8(*file));
        return Deployment::compiled_in();
    }();
    return d;
}

const std::map<std::string, std::string>& ENV_DICT() {
    // The map sorts by name, giving Development, Production, Stage; use ENV_OPTIONS where the
    // definition order matters.
    static const std::map<std::string, std::string> m = [] {
        std::map<std::string, std::string> out;
        for (const auto& env : DEPLOYMENT().environments) out[env.name] = env.web_url;
        return out;
    }();
    return m;
}

std::string CALDRIX_URL_DEV() {
    return DEPLOYMENT().environment(DEVELOPMENT_ID).web_url;
}
std::string CALDRIX_URL_STAGE() {
    return DEPLOYMENT().environment(STAGE_ID).web_url;
}
std::string CALDRIX_URL() {
    return DEPLOYMENT().environment(PRODUCTION_ID).web_url;
}
std::string CLIENT_ID_DEV() {
    return DEPLOYMENT().environment(DEVELOPMENT_ID).client_id;
}
std::string CLIENT_ID_STAGE() {
    return DEPLOYMENT().environment(STAGE_ID).client_id;
}
std::string CLIENT_ID() {
    return DEPLOYMENT().environment(PRODUCTION_ID).client_id;
}
std::string AUTH_ENDPOINT_DEV() {
    return DEPLOYMENT().environment(DEVELOPMENT_ID).auth_server_id;
}
std::string AUTH_ENDPOINT_STAGE() {
    return DEPLOYMENT().environment(STAGE_ID).auth_server_id;
}
std::string AUTH_ENDPOINT() {
    return DEPLOYMENT().environment(PRODUCTION_ID).auth_server_id;
}

// The deployment's own bundle wins, then the first system path that exists. If none exists the
// first candidate is returned anyway, so the result is never empty but may name an absent file.
std::string CA_BUNDLE_PATH() {
    if (!DEPLOYMENT().ca_bundle.empty()) return DEPLOYMENT().ca_bundle;
    // The platform's trusted roots (Debian's ca-certificates bundle).
    for (const char* candidate :
         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return candidate;
    }
    return "/etc/ssl/certs/ca-certificates.crt";
}

// Built on the Production web URL whichever environment is in use, and follows a deployment file
// that replaces it. The URL must have no trailing slash, or the link would contain a double one.
std::string CREATE_ACCOUNT_LINK() {
    return CALDRIX_URL() + "/sign-up";
}
std::string FORGOT_PASSWORD_LINK() {
    return CALDRIX_URL() + "/password-recovery-request";
}

const std::string& VERSION() {
    static const std::string v = CommonHelper::get_version_from_metadata();
    return v;
}
const fs::path& PROJECT_ROOT() {
    static const fs::path p = CommonHelper::get_project_root();
    return p;
}

const std::vector<std::string>& THUMBNAIL_OPTIONS() {
    static const std::vector<std::string> v{std::string(THUMBNAIL_WITH_IMAGES), std::string(THUMBNAIL_NONE)};
    return v;
}

}  // namespace constants
}  // namespace caldrix
