#pragma once
// A signed-in client against a fresh substitute service, with the BOM settings a run reads, and
// helpers to read back what the run sent.
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "caldrix_sdk/caldrix_api.h"
#include "common/constants.h"
#include "common/notifier.h"
#include "extraction/extraction_driver.h"
#include "support/service_fixture.h"

namespace caldrix::test {

inline Json catalog_ref(const std::string& id, const std::string& name) {
    return Json{{"id", id.empty() ? Json() : Json(id)}, {"name", name}};
}
inline constexpr const char* PASSIVES_ID = "5f1e00000000000000000001";
inline constexpr const char* CONNECTORS_ID = "5f1e00000000000000000002";
inline constexpr const char* NO_THUMBNAILS = "Do not create thumbnails";
// The limit of each real kicad-cli run: generous, since the machine may be busy.
inline constexpr std::chrono::milliseconds KICAD_CLI_LIMIT{180000};

// A catalog of the Acme team holding items with these part numbers (fixture form).
inline Json acme_catalog(const std::string& id, const std::string& name,
                         const std::vector<std::string>& parts, Json permissions = Json::object()) {
    Json items = Json::array();
    for (const auto& part : parts)
        items.push_back(
            {{"sourceId", part}, {"name", part}, {"itemLevel", 0}, {"type", "Part"}, {"quantity", 1}});
    return {{"id", id},
            {"name", name},
            {"team", "Acme Electronics"},
            {"owner", ADMIN_USER},
            {"sourceId", ""},
            {"defaultPermission", "w"},
            {"permissions", std::move(permissions)},
            {"items", std::move(items)}};
}

// A fault for requests of that method and path (a trailing "*" makes it a prefix).
inline substitute::FaultRule fault(const std::string& method, const std::string& path, int status,
                                   std::string body = {}, int times = -1) {
    substitute::FaultRule rule;
    rule.method = method;
    rule.path = path;
    rule.status = status;
    rule.body = std::move(body);
    rule.times = times;
    return rule;
}

class Pipeline {
  public:
    struct Settings {
        Json default_catalog = catalog_ref("", "KiCad Items");
        Json bom_template = nullptr;
        std::string thumbnail_method = NO_THUMBNAILS;
        std::string part_number = std::string(constants::DEFAULT_PART_NUMBER);
        std::string kicad_cli = "kicad-cli";
    };

    Pipeline(const std::string& user, const std::string& password, const Settings& settings)
        : Pipeline(user, password, settings, Json()) {}
    // state: merged into the demo fixture before signing in.
    Pipeline(const std::string& user, const std::string& password, const Settings& settings,
             const Json& state) {
        if (!state.is_null()) service.server().merge_state(state);
        api = service.signed_in(user, password);
        auto& config = api->config();
        config.set(ConfigKeys::DEFAULT_CATALOG, settings.default_catalog);
        config.set(ConfigKeys::BOM_TEMPLATE, settings.bom_template);
        config.set(ConfigKeys::THUMBNAIL_METHOD, settings.thumbnail_method);
        config.set(ConfigKeys::PART_NUMBER_SELECTOR, settings.part_number);
        config.set(ConfigKeys::KICAD_CLI, settings.kicad_cli);
        service.server().clear_journal();
    }

    bool run(const BomXmlParser& schematic, const std::filesystem::path& schematic_path,
             RunOptions options = {}, RunSummary* summary = nullptr) {
        if (options.work_folder.empty()) options.work_folder = work.path();
        return extract_schematic(*api, &schematic, schematic_path, progress, notifier, options, summary);
    }

    // Requests that change something (every method but GET).
    std::vector<substitute::JournalEntry> writes() const {
        std::vector<substitute::JournalEntry> out;
        for (auto& entry : service.server().journal())
            if (entry.method != "GET") out.push_back(entry);
        return out;
    }
    // The import bodies of the catalogs sent, in order.
    std::vector<Json> catalog_imports() const {
        std::vector<Json> out;
        for (auto& entry : service.server().journal())
            if (entry.method == "POST" && entry.path == "/v1/api/import/inventory" && entry.status == 200)
                out.push_back(parse_json_text(entry.body)["inventorydocument"][0]);
        return out;
    }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& entry : notifier.entries()) out.push_back(entry.level + ": " + entry.message);
        return out;
    }

    mutable ServiceFixture service;
    std::unique_ptr<CaldrixAPI> api;
    RecordingNotifier notifier;
    RecordingProgress progress;
    TempDir work{"caldrix-run"};
};

// Part numbers of a document's items.
inline std::set<std::string> item_names(const Json& document) {
    std::set<std::string> names;
    for (const auto& item : document.value("items", Json::array())) names.insert(item.value("name", ""));
    return names;
}

inline std::optional<Json> catalog_named(const substitute::SubstituteServer& server,
                                         const std::string& name) {
    for (auto& catalog : server.catalogs())
        if (catalog.value("name", "") == name) return catalog;
    return std::nullopt;
}

}  // namespace caldrix::test
