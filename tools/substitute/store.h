#pragma once
// The substitute service's data: users, teams, templates, documents (catalogs and part lists) and
// images, with the fixture's JSON form. Not thread-safe: the server holds its lock around every use.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/serializable.h"
#include "substitute/substitute_server.h"

namespace caldrix::substitute {

inline constexpr const char* kCatalogType = "PartCatalog";
inline constexpr const char* kPartListType = "PartList";

struct EnvironmentIds {
    std::string client_id;
    std::string auth_server_id;
};

// The redirect addresses every environment accepts: the loopback forms the client registers.
std::vector<std::string> default_redirect_uris();

// Forms of the answers that the service contract allows besides the substitute's usual one, so that
// tests can show the client copes with each. Fixture member "answerForms"; every member optional.
struct AnswerForms {
    std::string catalog_id = "id";          // "catalogId": "id" or "itemsId" (the catalog lists)
    std::string permission = "both";        // "permission": "both", "userPermission", "permissionString"
                                            // or "nullUserPermission" ("userPermission": null beside
                                            // "permissionString")
    bool renewal_rotates = true;            // "renewalRotates": false answers without "refresh_token"
                                            // and the old one stays valid
    bool url_safe_session_tokens = true;    // "sessionTokens": "urlSafe" or "base64" (with "+", "/", "=")
    bool reversed_lists = false;            // "listOrder": "stored" or "reversed"
    bool no_team_settings_as_null = false;  // "noTeamSettings": "404" or "null" (200 {"settings": null})
    bool refuse_overlapping_links = false;  // "overlappingLinks": "allow" or "refuse" (409 for a link
                                            // that arrives while another link of the part list runs)
    Json to_json() const;
    void merge(const Json& j);  // throws std::invalid_argument for unknown values
};

struct User {
    std::string username;
    std::string password_hash;
    std::string team;
    std::string perm = "w";
    bool team_admin = false;
    std::optional<std::string> second_factor;
    std::string first_name;
    std::string last_name;
};

struct Team {
    std::string name;
    bool enforce = false;
    Json settings;  // null until saved
};

struct Template {
    std::string id;
    std::string name;
    std::string team;
};

struct Document {
    std::string id;
    std::string type;  // kCatalogType or kPartListType
    std::string name;
    std::string source_id;
    std::string team;
    std::string owner;
    std::string default_permission = "w";
    std::map<std::string, std::string> permissions;
    int version = 1;
    std::string bom_type;  // part lists: generationParams.bomType
    Json template_id;      // part lists
    Json items = Json::array();
    std::vector<std::string> inventories;  // part lists: linked catalogs
    std::string created;
    std::string updated;
};

class Store {
  public:
    // Replaces everything; throws std::invalid_argument naming what is wrong.
    void load(const Json& fixture);
    // Adds or replaces the entries the fixture names.
    void merge(const Json& fixture);
    Json to_json() const;

    std::map<std::string, EnvironmentIds> environments;  // by environment name
    // Accepted redirect addresses by environment name (fixture "redirectUris": {"<env>": [...]});
    // environments not named accept default_redirect_uris().
    std::map<std::string, std::vector<std::string>> redirect_uris;
    AnswerForms answer_forms;
    std::string sign_up_team;
    std::vector<User> users;
    std::vector<Team> teams;
    std::vector<Template> templates;
    std::vector<Document> documents;
    std::vector<StoredImage> images;

    User* user(const std::string& username);
    Team* team(const std::string& name);
    Document* document(const std::string& id);
    const Document* document(const std::string& id) const;

    // "w", "r", "v" or "no_access" (see substitute_server.h).
    static std::string permission(const User& user, const Document& document);
    static bool visible(const User& user, const Document& document) {
        return permission(user, document) != "no_access";
    }
    // A document in the answer form of the list calls.
    Json summary(const User* user, const Document& document) const;
    bool redirect_allowed(const std::string& environment, const std::string& uri) const;
    static Json document_json(const Document& document);  // fixture form
    void put_image(StoredImage image);
};

std::string now_iso8601();

}  // namespace caldrix::substitute
