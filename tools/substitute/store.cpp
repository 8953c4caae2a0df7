/*
 * Holds the service's data in memory and converts it from and to one JSON shape, so that load can
 * read back what Store::to_json wrote. load and merge report bad input with std::invalid_argument
 * and fill a separate Store that replaces the current one at the end. The parse functions turn one
 * JSON object into one record, and upsert files it by key. Lookups return pointers into the
 * vectors, which become invalid when a vector grows or when load or merge replaces it. Permissions
 * and accepted redirect addresses are worked out from this data on each call.
 */
#include "substitute/store.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "substitute/crypto.h"

namespace caldrix::substitute {

namespace {

// Missing and null both give the fallback; an empty text does not and is returned as it is.
// Another type throws. find on a JSON value that is not an object gives end(), so such a value
// reads as if the field were missing.
std::string text(const Json& obj, const char* name, const std::string& fallback = "") {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::invalid_argument(std::string("\"") + name + "\" must be a text");
    return it->get<std::string>();
}

// An empty text counts as missing too. where goes in front of the message so that the faulty
// record can be found in a long fixture.
std::string required(const Json& obj, const char* name, const std::string& where) {
    std::string value = text(obj, name);
    if (value.empty()) throw std::invalid_argument(where + ": \"" + name + "\" is missing");
    return value;
}

bool flag(const Json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Returns a reference, so the array must outlive the caller's loop. It is either part of fixture
// or the static empty array, which is static because a reference to a local one would dangle.
const Json& list(const Json& fixture, const char* name) {
    static const Json empty = Json::array();
    auto it = fixture.find(name);
    if (it == fixture.end() || it->is_null()) return empty;
    if (!it->is_array()) throw std::invalid_argument(std::string("\"") + name + "\" must be a list");
    return *it;
}

bool valid_permission(const std::string& code) {
    return code == "w" || code == "r" || code == "v" || code == "no_access";
}

// A stored hash wins over a plain password, and one of the two is required. to_json writes
// passwordHash, so a reload keeps the hash as it is, while a hand-written fixture may give
// password, which is hashed here. The team name is not checked against the known teams.
User parse_user(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("a user must be an object");
    User u;
    u.username = required(j, "username", "user");
    const std::string where = "user " + u.username;
    if (auto hash = text(j, "passwordHash"); !hash.empty()) {
        u.password_hash = hash;
    } else {
        u.password_hash = crypto::hash_password(required(j, "password", where));
    }
    u.team = text(j, "team");
    u.perm = text(j, "perm", "w");
    if (!valid_permission(u.perm)) throw std::invalid_argument(where + ": unknown permission " + u.perm);
    u.team_admin = flag(j, "teamAdmin");
    // to_json writes null for an account without a second factor; text turns that into "" and the
    // optional stays unset.
    if (auto code = text(j, "secondFactor"); !code.empty()) u.second_factor = code;
    u.first_name = text(j, "firstName");
    u.last_name = text(j, "lastName");
    return u;
}

Team parse_team(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("a team must be an object");
    Team t;
    t.name = required(j, "name", "team");
    t.enforce = flag(j, "enableIntegrationSettingsAutoUsage");
    if (auto it = j.find("integrationSettings"); it != j.end() && !it->is_null()) {
        if (!it->is_object())
            throw std::invalid_argument("team " + t.name + ": \"integrationSettings\" must be an object");
        t.settings = *it;
    }
    return t;
}

Template parse_template(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("a template must be an object");
    return {required(j, "id", "template"), required(j, "name", "template"), text(j, "team")};
}

// The type comes from the list the object stood in, not from a field in it. The id is read first
// so that later errors can name the document.
Document parse_document(const Json& j, const std::string& type) {
    if (!j.is_object()) throw std::invalid_argument("a document must be an object");
    Document d;
    d.type = type;
    d.id = required(j, "id", type);
    const std::string where = type + " " + d.id;
    d.name = required(j, "name", where);
    d.source_id = text(j, "sourceId");
    d.team = text(j, "team");
    d.owner = text(j, "owner");
    d.default_permission = text(j, "defaultPermission", "w");
    if (!valid_permission(d.default_permission))
        throw std::invalid_argument(where + ": unknown permission " + d.default_permission);
    if (auto it = j.find("permissions"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw std::invalid_argument(where + ": \"permissions\" must be an object");
        for (const auto& [user, code] : it->items()) {
            if (!code.is_string() || !valid_permission(code.get<std::string>()))
                throw std::invalid_argument(where + ": bad permission for " + user);
            d.permissions[user] = code.get<std::string>();
        }
    }
    // An absent version, or one that is not an integer, leaves the default in place: 3 is taken,
    // 3.5 and "3" are passed over.
    if (auto it = j.find("documentUpdatedVersion"); it != j.end() && it->is_number_integer())
        d.version = it->get<int>();
    d.bom_type = text(j, "bomType", type == kPartListType ? kPartListType : "");
    if (auto it = j.find("templateId"); it != j.end()) d.template_id = *it;
    d.items = list(j, "items");
    for (const auto& item : d.items)
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
            throw std::invalid_argument(where + ": every item needs a \"name\" (its part number)");
    for (const auto& c : list(j, "inventories")) {
        if (!c.is_string()) throw std::invalid_argument(where + ": \"inventories\" holds catalog ids");
        d.inventories.push_back(c.get<std::string>());
    }
    d.created = text(j, "created", now_iso8601());
    // Must follow the line above: a document that comes without times gets the same one twice,
    // where a second look at the clock could differ.
    d.updated = text(j, "updated", d.created);
    return d;
}

// Replaces the entry with the same key in its place, or appends. The whole record is exchanged,
// not merged field by field: a user sent again without teamAdmin loses that right, and a document
// sent again without items ends up with none.
template <class T, class Key>
void upsert(std::vector<T>& into, T value, Key key) {
    auto it = std::find_if(into.begin(), into.end(), [&](const T& e) { return key(e) == key(value); });
    if (it != into.end())
        *it = std::move(value);
    else
        into.push_back(std::move(value));
}

// An absent or null field keeps the current value, which lets a fixture change a single setting.
// Another value must be a text equal to one in allowed, and the error lists the choices.
std::string choice(const Json& obj, const char* name, std::initializer_list<const char*> allowed,
                   const std::string& current) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return current;
    for (const char* value : allowed)
        if (it->is_string() && it->get<std::string>() == value) return value;
    std::string names;
    for (const char* value : allowed) names += (names.empty() ? "" : ", ") + std::string(value);
    throw std::invalid_argument(std::string("\"answerForms\".\"") + name + "\" must be one of " + names);
}

}  // namespace

std::vector<std::string> default_redirect_uris() {
    return {"http://localhost:3000", "http://localhost:9090", "http://localhost:9091",
            "http://localhost:9092"};
}

// The two-way settings are booleans in memory and words in JSON. The words have to match those
// that merge accepts, or a saved state could not be loaded again.
Json AnswerForms::to_json() const {
    return {{"catalogId", catalog_id},
            {"permission", permission},
            {"renewalRotates", renewal_rotates},
            {"sessionTokens", url_safe_session_tokens ? "urlSafe" : "base64"},
            {"listOrder", reversed_lists ? "reversed" : "stored"},
            {"noTeamSettings", no_team_settings_as_null ? "null" : "404"},
            {"overlappingLinks", refuse_overlapping_links ? "refuse" : "allow"}};
}

// Fields are assigned one after another, so a throw halfway leaves the earlier ones changed.
// Store::merge is unaffected because it calls this on its copy.
void AnswerForms::merge(const Json& j) {
    if (!j.is_object()) throw std::invalid_argument("\"answerForms\" must be an object");
    catalog_id = choice(j, "catalogId", {"id", "itemsId"}, catalog_id);
    permission = choice(j, "permission", {"both", "userPermission", "permissionString", "nullUserPermission"},
                        permission);
    if (auto it = j.find("renewalRotates"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean())
            throw std::invalid_argument("\"answerForms\".\"renewalRotates\" must be true or false");
        renewal_rotates = it->get<bool>();
    }
    // The current boolean becomes its word, choice gives back that word or the new one, and the
    // comparison makes it a boolean again. With true stored and {"sessionTokens": "base64"} given,
    // "urlSafe" goes in, "base64" comes out and the result is false.
    url_safe_session_tokens = choice(j, "sessionTokens", {"urlSafe", "base64"},
                                     url_safe_session_tokens ? "urlSafe" : "base64") == "urlSafe";
    reversed_lists =
        choice(j, "listOrder", {"stored", "reversed"}, reversed_lists ? "reversed" : "stored") == "reversed";
    no_team_settings_as_null =
        choice(j, "noTeamSettings", {"404", "null"}, no_team_settings_as_null ? "null" : "404") == "null";
    refuse_overlapping_links = choice(j, "overlappingLinks", {"allow", "refuse"},
                                      refuse_overlapping_links ? "refuse" : "allow") == "refuse";
}

// UTC in whole seconds. The text takes 20 characters and a terminating zero, which fits buf.
// gmtime_r fills the local tm, where gmtime would use a shared buffer.
std::string now_iso8601() {
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Starts from a default Store, so what the fixture leaves out does not survive, unlike in merge.
void Store::load(const Json& fixture) {
    // Build the new state aside, so that a bad fixture leaves the current one untouched.
    Store next;
    next.merge(fixture);
    // merge accepts a fixture without environments, since it may add to a filled store; a full
    // load needs these three.
    for (const char* env : {"Development", "Stage", "Production"})
        if (!next.environments.count(env))
            throw std::invalid_argument(std::string("the fixture names no client for environment ") + env);
    *this = std::move(next);
}

void Store::merge(const Json& fixture) {
    if (!fixture.is_object()) throw std::invalid_argument("the fixture must be a JSON object");
    // Parse everything first so that a bad fixture changes nothing.
    Store next = *this;
    if (auto it = fixture.find("environments"); it != fixture.end() && !it->is_null()) {
        if (!it->is_object()) throw std::invalid_argument("\"environments\" must be an object");
        for (const auto& [name, ids] : it->items()) {
            if (name != "Development" && name != "Stage" && name != "Production")
                throw std::invalid_argument("unknown environment " + name);
            EnvironmentIds e{required(ids, "clientId", name), required(ids, "authServerId", name)};
            next.environments[name] = e;
        }
    }
    if (auto it = fixture.find("redirectUris"); it != fixture.end() && !it->is_null()) {
        if (!it->is_object())
            throw std::invalid_argument("\"redirectUris\" must be an object by environment");
        for (const auto& [name, uris] : it->items()) {
            if (name != "Development" && name != "Stage" && name != "Production")
                throw std::invalid_argument("unknown environment " + name);
            std::vector<std::string> accepted;
            // Looks the name up again in the "redirectUris" object so that list can check its
            // type. A null becomes an empty list, which is stored and refuses every address,
            // whereas an environment without an entry gets the default ones.
            for (const auto& uri : list(it.value(), name.c_str())) {
                if (!uri.is_string()) throw std::invalid_argument("\"redirectUris\" holds addresses");
                accepted.push_back(uri.get<std::string>());
            }
            next.redirect_uris[name] = std::move(accepted);
        }
    }
    if (auto it = fixture.find("answerForms"); it != fixture.end() && !it->is_null())
        next.answer_forms.merge(*it);
    // Absent, null or empty keeps the team set before.
    if (auto t = text(fixture, "signUpTeam"); !t.empty()) next.sign_up_team = t;
    for (const auto& j : list(fixture, "teams"))
        upsert(next.teams, parse_team(j), [](const Team& t) { return t.name; });
    for (const auto& j : list(fixture, "users"))
        upsert(next.users, parse_user(j), [](const User& u) { return u.username; });
    for (const auto& j : list(fixture, "templates"))
        upsert(next.templates, parse_template(j), [](const Template& t) { return t.id; });
    // Catalogs and part lists share one vector and so one set of ids: a part list with the id of a
    // catalog takes its place. Part lists are read second and win within one fixture.
    for (const auto& j : list(fixture, "catalogs"))
        upsert(next.documents, parse_document(j, kCatalogType), [](const Document& d) { return d.id; });
    for (const auto& j : list(fixture, "partLists"))
        upsert(next.documents, parse_document(j, kPartListType), [](const Document& d) { return d.id; });
    for (const auto& j : list(fixture, "images")) {
        StoredImage image{required(j, "documentId", "image"), required(j, "name", "image"),
                          text(j, "contentType", "image/png"), crypto::base64_decode(text(j, "base64"))};
        next.put_image(std::move(image));
    }
    *this = std::move(next);
}

// Uses the field names that merge reads. An environment without redirect addresses of its own is
// left out, so that it still falls back to the defaults after a reload.
Json Store::to_json() const {
    Json out = Json::object();
    Json envs = Json::object();
    for (const char* name : {"Development", "Stage", "Production"})
        if (auto it = environments.find(name); it != environments.end())
            envs[name] = {{"clientId", it->second.client_id}, {"authServerId", it->second.auth_server_id}};
    out["environments"] = envs;
    Json redirects = Json::object();
    for (const auto& [name, uris] : redirect_uris) redirects[name] = uris;
    out["redirectUris"] = redirects;
    out["answerForms"] = answer_forms.to_json();
    out["signUpTeam"] = sign_up_team;
    out["teams"] = Json::array();
    for (const auto& t : teams)
        out["teams"].push_back({{"name", t.name},
                                {"enableIntegrationSettingsAutoUsage", t.enforce},
                                {"integrationSettings", t.settings}});
    out["users"] = Json::array();
    for (const auto& u : users)
        out["users"].push_back({{"username", u.username},
                                {"passwordHash", u.password_hash},
                                {"team", u.team},
                                {"perm", u.perm},
                                {"teamAdmin", u.team_admin},
                                {"secondFactor", u.second_factor ? Json(*u.second_factor) : Json()},
                                {"firstName", u.first_name},
                                {"lastName", u.last_name}});
    out["templates"] = Json::array();
    for (const auto& t : templates)
        out["templates"].push_back({{"id", t.id}, {"name", t.name}, {"team", t.team}});
    out["catalogs"] = Json::array();
    out["partLists"] = Json::array();
    // The order between the two kinds is not kept: part list P1, catalog C1, part list P2 come
    // back from a reload as C1, P1, P2. Within each kind it stays.
    for (const auto& d : documents)
        out[d.type == kCatalogType ? "catalogs" : "partLists"].push_back(document_json(d));
    out["images"] = Json::array();
    for (const auto& i : images)
        out["images"].push_back({{"documentId", i.document_id},
                                 {"name", i.name},
                                 {"contentType", i.content_type},
                                 {"base64", crypto::base64_encode(i.bytes)}});
    return out;
}

Json Store::document_json(const Document& d) {
    Json j = {{"id", d.id},
              {"name", d.name},
              {"sourceId", d.source_id},
              {"team", d.team},
              {"owner", d.owner},
              {"defaultPermission", d.default_permission},
              {"permissions", Json::object()}};
    for (const auto& [user, code] : d.permissions) j["permissions"][user] = code;
    j["documentUpdatedVersion"] = d.version;
    if (d.type == kPartListType) {
        j["bomType"] = d.bom_type;
        j["templateId"] = d.template_id;
        j["inventories"] = d.inventories;
    }
    j["created"] = d.created;
    j["updated"] = d.updated;
    j["items"] = d.items;
    return j;
}

User* Store::user(const std::string& username) {
    for (auto& u : users)
        if (u.username == username) return &u;
    return nullptr;
}

Team* Store::team(const std::string& name) {
    for (auto& t : teams)
        if (t.name == name) return &t;
    return nullptr;
}

Document* Store::document(const std::string& id) {
    for (auto& d : documents)
        if (d.id == id) return &d;
    return nullptr;
}

const Document* Store::document(const std::string& id) const {
    for (const auto& d : documents)
        if (d.id == id) return &d;
    return nullptr;
}

namespace {
// Permission codes from the most to the least a user may do.
int permission_rank(const std::string& code) {
    // An unknown code ranks 0 like no_access.
    return code == "w" ? 3 : code == "r" ? 2 : code == "v" ? 1 : 0;
}
}  // namespace

// An administrator of the document's own team gets "w" before the account's perm is looked at.
// Otherwise an entry under the user's name beats the team default, even when it grants less, and
// also works across teams; without either the answer is no_access. Two empty team names do not
// count as the same team. The lower rank then wins: perm "r" (2) with default "w" (3) gives "r",
// and perm "w" with an entry "v" (1) gives "v".
std::string Store::permission(const User& user, const Document& document) {
    const bool same_team = !user.team.empty() && user.team == document.team;
    if (same_team && user.team_admin) return "w";
    std::string granted = "no_access";
    if (auto it = document.permissions.find(user.username); it != document.permissions.end())
        granted = it->second;
    else if (same_team)
        granted = document.default_permission;
    // A document never lets an account do more than the account itself may (a read-only account
    // reads a document its team may change).
    return permission_rank(user.perm) < permission_rank(granted) ? user.perm : granted;
}

// An address passes if it equals a registered one character for character, so a trailing slash or
// an added path makes it a different address.
bool Store::redirect_allowed(const std::string& environment, const std::string& uri) const {
    const auto it = redirect_uris.find(environment);
    const std::vector<std::string> accepted =
        it != redirect_uris.end() ? it->second : default_redirect_uris();
    for (const auto& registered : accepted) {
        if (registered == uri) return true;
        if (registered == kAnyLocalhostPort) {
            const std::string prefix = "http://localhost:";
            if (uri.rfind(prefix, 0) != 0 || uri.size() == prefix.size() || uri.size() > prefix.size() + 5)
                continue;
            const std::string port = uri.substr(prefix.size());
            if (port.find_first_not_of("0123456789") == std::string::npos && port.front() != '0' &&
                std::stoi(port) <= 65535)
                return true;
        }
    }
    return false;
}

Json Store::summary(const User* user, const Document& d) const {
    const std::string perm = user != nullptr ? permission(*user, d) : "no_access";
    Json j = {{"id", d.id},
              {"name", d.name},
              {"documentType", d.type},
              {"sourceId", d.source_id},
              {"sourceProduct", "KiCad"},
              {"bomPartNumber", d.name},
              {"documentUpdatedVersion", d.version},
              {"generationParams", {{"bomType", d.type == kPartListType ? d.bom_type : kCatalogType}}},
              {"userPermission", perm},
              {"permissionString", perm},
              {"itemCount", d.items.size()},
              {"owner", d.owner},
              {"created", d.created},
              {"updated", d.updated}};
    // Both permission fields are filled above, and the setting then removes one or sets it to
    // null. "both" matches none of the three tests and leaves them as they are.
    if (answer_forms.permission == "userPermission") j.erase("permissionString");
    if (answer_forms.permission == "permissionString") j.erase("userPermission");
    if (answer_forms.permission == "nullUserPermission") j["userPermission"] = nullptr;
    if (d.type == kPartListType) {
        j["templateId"] = d.template_id;
        j["inventories"] = d.inventories;
    }
    return j;
}

// Document id and name together identify an image, so a new one with the same pair replaces the
// old bytes and content type in place. The document itself is not looked up.
void Store::put_image(StoredImage image) {
    auto it = std::find_if(images.begin(), images.end(), [&](const StoredImage& i) {
        return i.document_id == image.document_id && i.name == image.name;
    });
    if (it != images.end())
        *it = std::move(image);
    else
        images.push_back(std::move(image));
}

}  // namespace caldrix::substitute
