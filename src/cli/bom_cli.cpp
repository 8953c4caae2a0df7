#include "cli/bom_cli.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/logger.h"
#include "common/notifier.h"
#include "extraction/extraction_driver.h"
#include "kicad_interface/kicad_helper.h"
#include "platform/memory_secret_store.h"

namespace caldrix::cli {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) {
    g_interrupted = true;
}

// Warnings go to standard error at once and are kept for the summary.
class CliNotifier : public RecordingNotifier {
  public:
    explicit CliNotifier(std::ostream& err) : err_(err) {}

  protected:
    void add(const char* level, const std::string& message) override {
        RecordingNotifier::add(level, message);
        std::lock_guard<std::mutex> lock(mutex_);
        err_ << "caldrix-bom: " << level << ": " << message << std::endl;
    }

  private:
    std::mutex mutex_;  // guards err_
    std::ostream& err_;
};

class CliProgress : public ProgressReporter {
  public:
    explicit CliProgress(std::ostream& err) : err_(err) {}
    void set_message(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        err_ << "caldrix-bom: " << message << std::endl;
    }
    void set_progress(int) override {}
    bool is_cancelled() const override { return g_interrupted.load(); }

  private:
    std::mutex mutex_;  // guards err_
    std::ostream& err_;
};

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return {};
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        const fs::path dir(std::string(rest.substr(0, colon)));
        if (!dir.empty()) {
            const fs::path candidate = dir / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The catalog the window offers by default: the first service catalog named "KiCad Items...", else a
// placeholder the service will create.
Serializable default_catalog(const Json& catalogs) {
    if (catalogs.is_array())
        for (const auto& c : catalogs)
            if (c.is_object() &&
                text_or_empty(c.value("name", Json())).rfind(constants::CATALOG_DEFAULT, 0) == 0)
                return Serializable{{"id", c.value("id", Json())}, {"name", c["name"]}};
    return Serializable{{"id", nullptr}, {"name", std::string(constants::CATALOG_DEFAULT)}};
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fills the four BOM settings from the options, then from the settings file, then from the window's
// defaults. Enforced team settings are applied later by the run itself and win over all of these.
void apply_bom_settings(const Options& options, CaldrixAPI& api) {
    ConfigManager& config = api.config();
    if (options.catalog) {
        const Json catalogs = api.get_catalog_list();
        Serializable chosen{{"id", nullptr}, {"name", *options.catalog}};
        if (catalogs.is_array())
            for (const auto& c : catalogs)
                if (c.is_object() && text_or_empty(c.value("name", Json())) == *options.catalog) {
                    chosen = Serializable{{"id", c.value("id", Json())}, {"name", c["name"]}};
                    break;
                }
        config.set(ConfigKeys::DEFAULT_CATALOG, chosen);
    } else if (!config.get_reference(ConfigKeys::DEFAULT_CATALOG)) {
        config.set(ConfigKeys::DEFAULT_CATALOG, default_catalog(api.get_catalog_list()));
    }

    if (options.bom_template) {
        const std::string& name = *options.bom_template;
        Serializable chosen{{"id", nullptr}, {"name", std::string(constants::TEMPLATE_DEFAULT)}};
        if (name != constants::TEMPLATE_DEFAULT && name != "none") {
            const Json templates = api.get_template_list();
            bool found = false;
            if (templates.is_array())
                for (const auto& t : templates)
                    if (t.is_object() && text_or_empty(t.value("name", Json())) == name) {
                        chosen = Serializable{{"id", t.value("id", Json())}, {"name", t["name"]}};
                        found = true;
                        break;
                    }
            if (!found) throw UsageError("No BOM template named \"" + name + "\" is available to you.");
        }
        config.set(ConfigKeys::BOM_TEMPLATE, chosen);
    } else if (!config.get_reference(ConfigKeys::BOM_TEMPLATE)) {
        config.set(ConfigKeys::BOM_TEMPLATE,
                   Serializable{{"id", nullptr}, {"name", std::string(constants::TEMPLATE_DEFAULT)}});
    }

    if (options.thumbnails) {
        config.set(
            ConfigKeys::THUMBNAIL_METHOD,
            std::string(*options.thumbnails ? constants::THUMBNAIL_WITH_IMAGES : constants::THUMBNAIL_NONE));
    } else {
        const std::string stored = text_or_empty(config.get(ConfigKeys::THUMBNAIL_METHOD));
        if (stored != constants::THUMBNAIL_WITH_IMAGES && stored != constants::THUMBNAIL_NONE)
            config.set(ConfigKeys::THUMBNAIL_METHOD, std::string(constants::THUMBNAIL_WITH_IMAGES));
    }

    if (options.part_number)
        config.set(ConfigKeys::PART_NUMBER_SELECTOR, *options.part_number);
    else if (config.get(ConfigKeys::PART_NUMBER_SELECTOR).is_null())
        config.set(ConfigKeys::PART_NUMBER_SELECTOR, std::string(constants::DEFAULT_PART_NUMBER));
}

fs::path make_run_folder() {
    fs::create_directories(constants::OUTPUT_FOLDER());
    std::string pattern = (constants::OUTPUT_FOLDER() / "cli-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("Cannot create a working folder in " + constants::OUTPUT_FOLDER().string());
    return pattern;
}

}  // namespace

std::string usage() {
    return "Usage: caldrix-bom --project FILE.kicad_pro [options]\n"
           "\n"
           "Exports the project's root schematic with kicad-cli and creates or updates its part list and\n"
           "catalog items in the Caldrix service, as \"Create/Update BOM\" of kicad_caldrix does.\n"
           "\n"
           "Options (unset ones come from the settings saved by kicad_caldrix, then from its defaults;\n"
           "settings your team enforces always win):\n"
           "  --project FILE          the KiCad project (.kicad_pro)\n"
           "  --kicad-cli PATH        kicad-cli to run (default: the saved one, then kicad-cli on PATH)\n"
           "  --environment NAME      Development, Stage or Production\n"
           "  --catalog NAME          default catalog for parts no catalog holds yet\n"
           "  --template NAME         BOM template (\"none\" for no template)\n"
           "  --thumbnails yes|no     upload symbol thumbnails\n"
           "  --part-number FIELD     symbol field used as part number (default: the symbol's full name)\n"
           "  --dry-run               run the checks and build the documents, print them, send nothing\n"
           "  --include-dnp           keep do-not-populate parts in the part list (left out by default)\n"
           "  --json                  print one JSON summary on standard output\n"
           "  --help                  this text\n"
           "\n"
           "Sign-in: the tokens stored by kicad_caldrix, or CALDRIX_REFRESH_TOKEN (and optionally\n"
           "CALDRIX_ACCESS_TOKEN) from the environment. CALDRIX_DEPLOYMENT selects another deployment.\n"
           "Progress and warnings go to standard error.\n"
           "\n"
           "Exit status: 0 delivered (or dry run complete), 2 stopped by a check or a cancel, 1 failed,\n"
           "64 bad usage.\n";
}

Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        const auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " needs a value");
            return args[++i];
        };
        const auto flag = [&](bool& target) {
            if (inline_value) throw std::invalid_argument(arg + " takes no value");
            target = true;
        };
        if (arg == "--help" || arg == "-h") {
            flag(options.help);
        } else if (arg == "--project") {
            options.project = value();
        } else if (arg == "--kicad-cli") {
            options.kicad_cli = value();
        } else if (arg == "--environment") {
            const std::string env = value();
            const auto& known = constants::ENV_OPTIONS();
            if (std::find(known.begin(), known.end(), env) == known.end())
                throw std::invalid_argument("unknown environment \"" + env +
                                            "\" (Development, Stage or Production)");
            options.environment = env;
        } else if (arg == "--catalog") {
            options.catalog = value();
        } else if (arg == "--template") {
            options.bom_template = value();
        } else if (arg == "--thumbnails") {
            const std::string v = value();
            if (v != "yes" && v != "no") throw std::invalid_argument("--thumbnails takes yes or no");
            options.thumbnails = v == "yes";
        } else if (arg == "--part-number") {
            options.part_number = value();
            if (options.part_number->empty()) throw std::invalid_argument("--part-number needs a field name");
        } else if (arg == "--dry-run") {
            flag(options.dry_run);
        } else if (arg == "--include-dnp") {
            flag(options.include_dnp);
        } else if (arg == "--json") {
            flag(options.json);
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\"");
        }
    }
    if (!options.help && options.project.empty()) throw std::invalid_argument("--project is required");
    return options;
}

int run(const Options& options, std::ostream& out, std::ostream& err) {
    static Logger log = LoggerFactory::get_logger("caldrixExtractor");
    g_interrupted = false;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    CliNotifier notifier(err);
    CliProgress progress(err);
    RunSummary summary;
    std::string result = "failed";
    std::string error_text;
    int status = EXIT_FAILED;
    Json part_list_url = nullptr;
    fs::path run_folder;

    std::shared_ptr<ConfigManager> user_config;  // the user's own store, for renewed tokens
    Json initial_tokens = Json::object();
    std::shared_ptr<ConfigManager> config;
    try {
        const Deployment& deployment = constants::DEPLOYMENT();
        run_folder = make_run_folder();

        // The run works on its own copy of the settings, so that options given here never change what
        // the desktop program saved. Tokens stay in memory; renewed ones go back to the user's store.
        const char* env_refresh = std::getenv("CALDRIX_REFRESH_TOKEN");
        Json initial;
        if (env_refresh != nullptr && *env_refresh != '\0') {
            initial = ConfigManager(Json::object(), constants::SETTINGS_FILEPATH(), nullptr).all();
            initial.erase(ConfigKeys::ACCESS_TOKEN);
            initial[ConfigKeys::REFRESH_TOKEN] = env_refresh;
            if (const char* env_access = std::getenv("CALDRIX_ACCESS_TOKEN"); env_access && *env_access)
                initial[ConfigKeys::ACCESS_TOKEN] = env_access;
        } else {
            user_config = std::make_shared<ConfigManager>(Json::object(), constants::SETTINGS_FILEPATH(),
                                                          platform::SecretStore::system());
            initial = user_config->all();
            for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN})
                initial_tokens[key] = user_config->get(key);
        }
        if (options.environment) initial[ConfigKeys::ENVIRONMENT] = *options.environment;
        config = std::make_shared<ConfigManager>(initial, run_folder / "settings.json",
                                                 std::make_shared<platform::MemorySecretStore>());
        CaldrixAPI api(deployment, config);
        // A CI job may hand in only a refresh token: renew once to get an access token.
        if (config->get(ConfigKeys::ACCESS_TOKEN).is_null() &&
            !config->get(ConfigKeys::REFRESH_TOKEN).is_null())
            api._refresh_token();

        if (!api.check_user_profile())
            throw std::runtime_error(
                "Not signed in: sign in once with kicad_caldrix, or set CALDRIX_REFRESH_TOKEN for this run.");
        apply_bom_settings(options, api);

        std::string kicad_cli = options.kicad_cli.value_or(text_or_empty(config->get(ConfigKeys::KICAD_CLI)));
        if (kicad_cli.empty()) kicad_cli = find_on_path(std::string(constants::KICAD_CLI));
        if (kicad_cli.empty()) throw std::runtime_error("kicad-cli was not found: pass --kicad-cli PATH.");
        config->set(ConfigKeys::KICAD_CLI, kicad_cli);
        // Absolute from here on: a relative path starting with "-" would reach kicad-cli as an option.
        const fs::path project = fs::absolute(options.project);
        config->set(ConfigKeys::KICAD_PROJECT, project.string());

        const fs::path root = KiCadHelper::get_root_schematic_path(project);
        progress.set_message("Exporting " + root.filename().string() + " with kicad-cli...");
        // Large hierarchies take far longer than the 10 s a drawing gets; a CI job must not fail on size.
        const BomXmlParser schematic =
            export_schematic(kicad_cli, root, run_folder, std::chrono::minutes(10));

        RunOptions run_options;
        run_options.work_folder = run_folder;
        run_options.dry_run = options.dry_run;
        run_options.include_dnp = options.include_dnp;
        run_options.findings_in_summary_only = true;  // each finding is its own line below
        const bool delivered =
            extract_schematic(api, &schematic, root, progress, notifier, run_options, &summary);
        if (delivered) {
            result = options.dry_run ? "dry-run" : "delivered";
            status = EXIT_DELIVERED;
            if (summary.part_list.is_object() && summary.part_list.contains("id")) {
                const Json& id = summary.part_list["id"];
                part_list_url = api.get_web_url() + "/spreadsheet/bom/" +
                                (id.is_string() ? id.get<std::string>() : id.dump()) + "?viewMode=multiple";
            }
        } else {
            result = g_interrupted ? "cancelled" : "stopped";
            status = EXIT_STOPPED;
        }
    } catch (const UsageError& e) {
        error_text = e.what();
        status = EXIT_USAGE;
    } catch (const CaldrixAPIError& e) {
        error_text = e.get_user_message();
        CLOG_ERROR(log, "catch api error. {}", e.what());
    } catch (const std::exception& e) {
        error_text = e.what();
        CLOG_ERROR(log, "catch error. {}", e.what());
    }

    // Refresh tokens rotate: a renewal during the run must reach the desktop program's store.
    if (user_config && config) {
        bool changed = false;
        for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN}) {
            const Json now = config->get(key);
            if (!now.is_null() && now != initial_tokens[key]) {
                user_config->set(key, now);
                changed = true;
            }
        }
        if (changed) user_config->save();
    }
    if (!run_folder.empty()) {
        std::error_code ec;
        fs::remove_all(run_folder, ec);
    }

    for (const auto& warning : summary.warnings) err << "caldrix-bom: warning: " << warning << std::endl;
    if (!error_text.empty()) err << "caldrix-bom: error: " << error_text << std::endl;
    if (options.json) {
        Json report = Json::object();
        report["result"] = result;
        report["partList"] =
            summary.part_list.is_object()
                ? Json{{"id", summary.part_list.value("id", Json())}, {"sourceId", summary.source_id}}
                : Json(nullptr);
        report["partListUrl"] = part_list_url;
        report["catalogsSent"] = summary.catalogs_sent;
        report["skippedSymbols"] = summary.skipped_symbols;
        Json warnings = Json::array();
        for (const auto& entry : notifier.entries())
            if (entry.level != "info") warnings.push_back(entry.message);
        for (const auto& warning : summary.warnings) warnings.push_back(warning);
        report["warnings"] = warnings;
        if (!error_text.empty()) report["error"] = error_text;
        if (options.dry_run) report["documents"] = summary.documents;
        out << report.dump(2, ' ', false) << std::endl;
    } else if (status == EXIT_DELIVERED) {
        if (options.dry_run) {
            out << summary.documents.dump(2, ' ', false) << std::endl;
        } else {
            out << "Part list delivered: "
                << (part_list_url.is_string() ? part_list_url.get<std::string>() : "(empty)") << std::endl;
        }
    }
    return status;
}

}  // namespace caldrix::cli
