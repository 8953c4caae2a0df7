#pragma once
// Every path, environment, key and constant shared by more than one module. Paths are computed on
// first use and never change while the program runs.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace caldrix {

// One environment of the service: web URL plus the identity provider's identifiers.
struct EnvironmentRecord {
    std::string name;
    std::string web_url;         // https://app.<host>[:port], no path, no trailing slash
    std::string client_id;       // 20 letters/digits
    std::string auth_server_id;  // 20 letters/digits
};

// The deployment record: which hosts the three environments live on and which CA bundle is trusted.
// Release builds carry the production record; CALDRIX_DEPLOYMENT names a JSON file that replaces it.
struct Deployment {
    std::string web_prefix = "https://app.";
    std::string api_prefix = "https://api.";
    std::string login_prefix = "https://login.";
    std::string ca_bundle;                        // empty: the platform's trusted roots
    std::vector<EnvironmentRecord> environments;  // Development, Stage, Production

    const EnvironmentRecord& environment(std::string_view name) const;  // throws std::out_of_range
    // The web URL with the web prefix replaced by the API or login prefix.
    std::string api_url(std::string_view name) const;
    std::string login_url(std::string_view name) const;

    static Deployment compiled_in();
    // Reads a deployment file; throws std::runtime_error naming the file and what is wrong.
    static Deployment from_file(const std::filesystem::path& file);
    static Deployment from_json_text(std::string_view text, const std::string& origin);
};

namespace constants {

// Folders and files.
inline constexpr std::string_view USER_FOLDER_NAME = "caldrix_kicad_integration";
inline constexpr std::string_view LOCK_FILE_NAME = ".caldrix_app.lock";
inline constexpr std::string_view SETTINGS_FILENAME = "caldrix_settings.json";
inline constexpr std::string_view LOG_FOLDER_NAME = "logs";
inline constexpr std::string_view LOG_FILE_NAME = "caldrix.log";
inline constexpr std::string_view OUTPUT_FOLDER_NAME = "output";
inline constexpr std::string_view THUMBNAILS_FOLDER_NAME = "thumbnails";
inline constexpr std::string_view BOM_XML = "bom.xml";
inline constexpr std::string_view DEBUG_MARKER = "debug";
inline constexpr std::string_view DEPLOYMENT_ENV = "CALDRIX_DEPLOYMENT";

const std::filesystem::path& HOME_FOLDER();
const std::filesystem::path& USER_FOLDER();
const std::filesystem::path& LOCK_FILE();
const std::filesystem::path& SETTINGS_FILEPATH();
const std::filesystem::path& LOG_FOLDER();
const std::filesystem::path& OUTPUT_FOLDER();
const std::filesystem::path& THUMBNAILS_FOLDER();
bool DEBUG_FLAG();

// Environments.
inline constexpr std::string_view DEVELOPMENT_ID = "Development";
inline constexpr std::string_view STAGE_ID = "Stage";
inline constexpr std::string_view PRODUCTION_ID = "Production";
const std::vector<std::string>& ENV_OPTIONS();  // Development, Stage, Production

// The deployment in force: the file named by CALDRIX_DEPLOYMENT, else the compiled-in record.
// Loaded on first use; an unreadable or incomplete file throws std::runtime_error.
const Deployment& DEPLOYMENT();
const std::map<std::string, std::string>& ENV_DICT();  // name -> web URL
std::string CALDRIX_URL_DEV();
std::string CALDRIX_URL_STAGE();
std::string CALDRIX_URL();
std::string CLIENT_ID_DEV();
std::string CLIENT_ID_STAGE();
std::string CLIENT_ID();
std::string AUTH_ENDPOINT_DEV();
std::string AUTH_ENDPOINT_STAGE();
std::string AUTH_ENDPOINT();
// PEM bundle every TLS connection of the service client is verified against.
std::string CA_BUNDLE_PATH();
inline constexpr std::string_view SESSION_URL = "api/v1/authn";
std::string CREATE_ACCOUNT_LINK();
std::string FORGOT_PASSWORD_LINK();

// Logging.
// A line reads "{time} [{level}]:{thread} - [File:{logger}] [Function:{operation}]: {message}"
// (LogFormatter), with the time in this strftime form.
inline constexpr const char* LOG_DATE_FORMAT = "%Y-%m-%d %H:%M:%S";
inline constexpr std::size_t LOG_FILE_SIZE = 5242880;
inline constexpr std::size_t LOG_BACKUP_COUNT = 15;

// Program and integration identity.
const std::string& VERSION();
const std::filesystem::path& PROJECT_ROOT();
inline constexpr std::string_view SOURCE_PRODUCT_NAME = "KiCad";
inline constexpr std::string_view SOURCE_PRODUCT_VERSION = "1.0";
inline constexpr std::string_view KICAD_CLI = "kicad-cli";

// Defaults and option lists.
inline constexpr std::string_view CATALOG_DEFAULT = "KiCad Items";
inline constexpr std::string_view TEMPLATE_DEFAULT = " ";
inline constexpr std::string_view THUMBNAIL_WITH_IMAGES = "Schematic Library Images";
inline constexpr std::string_view THUMBNAIL_NONE = "Do not create thumbnails";
const std::vector<std::string>& THUMBNAIL_OPTIONS();
inline constexpr std::string_view DEFAULT_PART_NUMBER = "Symbol Full Name (Default)";
inline constexpr std::string_view ASSEMBLY_TYPE = "Assembly";
inline constexpr std::string_view PART_TYPE = "Part";

}  // namespace constants

// Constant classes. Each lists its values in definition order through values().
// (<windows.h>, which some libraries include first, defines DELETE as an access right.)
#pragma push_macro("DELETE")
#undef DELETE
struct RestAPIMethods {
    static constexpr const char* GET = "GET";
    static constexpr const char* POST = "POST";
    static constexpr const char* PUT = "PUT";
    static constexpr const char* PATCH = "PATCH";
    static constexpr const char* DELETE = "DELETE";
    static std::vector<std::string> values() { return {GET, POST, PUT, PATCH, DELETE}; }
};
#pragma pop_macro("DELETE")

struct ConfigKeys {
    static constexpr const char* ENVIRONMENT = "environment";
    static constexpr const char* ACCESS_TOKEN = "accessToken";
    static constexpr const char* REFRESH_TOKEN = "refreshToken";
    static constexpr const char* DEFAULT_CATALOG = "defaultCatalog";
    static constexpr const char* BOM_TEMPLATE = "bomTemplate";
    static constexpr const char* THUMBNAIL_METHOD = "thumbnailMethod";
    static constexpr const char* PART_NUMBER_SELECTOR = "partNumberProperty";
    static constexpr const char* KICAD_CLI = "kicadCli";
    static constexpr const char* KICAD_PROJECT = "kicadProject";
    static std::vector<std::string> values() {
        return {ENVIRONMENT,      ACCESS_TOKEN,         REFRESH_TOKEN, DEFAULT_CATALOG, BOM_TEMPLATE,
                THUMBNAIL_METHOD, PART_NUMBER_SELECTOR, KICAD_CLI,     KICAD_PROJECT};
    }
};

struct PermissionCodes {
    static constexpr const char* EDIT = "w";
    static constexpr const char* READ_ONLY = "r";
    static constexpr const char* VIEW_ONLY = "v";
    static constexpr const char* NO_ACCESS = "no_access";
    static std::vector<std::string> values() { return {EDIT, READ_ONLY, VIEW_ONLY, NO_ACCESS}; }
};

struct BomInstanceProperties {
    static constexpr const char* SCHEMATIC_VALUE_PROPERTY = "Schematic Value";
    static constexpr const char* REFERENCE_DESIGNATOR_PROPERTY = "Reference Designator";
    static constexpr const char* SCHEMATIC_FOOTPRINT_PROPERTY = "Schematic Footprint";
    static constexpr const char* SCHEMATIC_DESCRIPTION_PROPERTY = "Schematic Description";
    static constexpr const char* SHEET_NAME_PROPERTY = "Sheet Name";
    static constexpr const char* SHEET_NAME_PROPERTY_INTERNAL = "Sheetname";
    static std::vector<std::string> values() {
        return {SCHEMATIC_VALUE_PROPERTY,       REFERENCE_DESIGNATOR_PROPERTY, SCHEMATIC_FOOTPRINT_PROPERTY,
                SCHEMATIC_DESCRIPTION_PROPERTY, SHEET_NAME_PROPERTY,           SHEET_NAME_PROPERTY_INTERNAL};
    }
};

struct BomInventoryProperties {
    static constexpr const char* TYPE_PROPERTY = "Type";
    static constexpr const char* NAME_PROPERTY = "Name";
    static constexpr const char* LIBRARY_PROPERTY = "Library Reference";
    static std::vector<std::string> values() { return {TYPE_PROPERTY, NAME_PROPERTY, LIBRARY_PROPERTY}; }
};

}  // namespace caldrix
