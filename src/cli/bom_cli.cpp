#include "cli/bom_cli.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "caldrix_sdk/caldrix_api.h"
#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/caldrix_handler.h"
#include "caldrix_sdk/catalog_choice.h"
#include "cli/run_folder.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "common/jwt_helper.h"
#include "common/logger.h"
#include "common/notifier.h"
#include "extraction/extraction_driver.h"
#include "kicad_interface/kicad_cli_lookup.h"
#include "kicad_interface/kicad_helper.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/memory_secret_store.h"
#include "platform/process.h"

namespace caldrix::cli {

namespace fs = std::filesystem;

namespace {

// The request (interrupt or termination) that cancelled the run, 0 while none came.
std::atomic<int> g_signal{0};
// Wake-up of the cancel watch, null while none runs.
std::atomic<platform::WakeEvent*> g_wake{nullptr};

void on_signal(int signal_number) {
    if (g_signal.exchange(signal_number) != 0) platform::exit_now(EXIT_SIGNAL_BASE + signal_number);
    // kicad-cli may run for minutes: it and everything it started go at once.
    platform::kill_running_children();
    if (platform::WakeEvent* wake = g_wake.load()) wake->notify();
}

const char* signal_name(int signal_number) {
    return signal_number == platform::INTERRUPT_REQUEST   ? "SIGINT"
           : signal_number == platform::TERMINATE_REQUEST ? "SIGTERM"
                                                          : "a signal";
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

// What the run has sent so far, from the service client's reports of its steps. A run ended from
// outside (a signal while a request waits) is reported from this by another thread, so everything is
// kept under one lock.
class SentRecord {
  public:
    struct Snapshot {
        std::vector<std::pair<std::string, std::string>> catalogs;  // delivered: id, name
        std::size_t thumbnails = 0;                                 // PNG files the service took
        std::string part_list_id;                                   // empty until stored
        std::vector<std::string> incomplete;                        // what may be half done, in words
    };

    void on_step(const ServiceStep& step) {
        std::lock_guard lock(mutex_);
        const auto same = [&](const ServiceStep& other) {
            return other.kind == step.kind && other.subject == step.subject;
        };
        if (step.phase == ServiceStep::Phase::started) {
            in_flight_.push_back(step);
            return;
        }
        if (const auto it = std::find_if(in_flight_.begin(), in_flight_.end(), same); it != in_flight_.end())
            in_flight_.erase(it);
        if (step.phase != ServiceStep::Phase::succeeded) return;
        switch (step.kind) {
            case ServiceStep::Kind::catalog_import:
                catalogs_.emplace_back(step.id, step.subject);
                break;
            case ServiceStep::Kind::thumbnails:
                thumbnails_ += step.files;
                break;
            case ServiceStep::Kind::part_list:
                part_list_id_ = step.id;
                break;
            case ServiceStep::Kind::link:
                ++links_;
                break;
        }
    }

    Snapshot snapshot() const {
        std::lock_guard lock(mutex_);
        Snapshot now{catalogs_, thumbnails_, part_list_id_, {}};
        bool linking = false;
        for (const auto& step : in_flight_) switch (step.kind) {
                case ServiceStep::Kind::catalog_import:
                    now.incomplete.push_back("the import of the catalog \"" + step.subject +
                                             "\" was in flight: the catalog may have been changed");
                    break;
                case ServiceStep::Kind::thumbnails:
                    now.incomplete.push_back("thumbnails of the catalog " + step.subject +
                                             " were being sent: some of them may have been stored");
                    break;
                case ServiceStep::Kind::part_list:
                    now.incomplete.push_back(
                        "the part list request was in flight: it may have been stored without its catalog "
                        "links");
                    break;
                case ServiceStep::Kind::link:
                    linking = true;
                    now.incomplete.push_back("linking the part list to the catalog " + step.subject +
                                             " was in flight: the part list may lack that link");
                    break;
            }
        if (!part_list_id_.empty() && !linking && links_ < catalogs_.size())
            now.incomplete.push_back(
                "the part list was stored, but it is not linked to every catalog it uses");
        return now;
    }

  private:
    mutable std::mutex mutex_;  // guards every member below
    std::vector<std::pair<std::string, std::string>> catalogs_;
    std::size_t thumbnails_ = 0;
    std::string part_list_id_;
    std::size_t links_ = 0;
    std::vector<ServiceStep> in_flight_;
};

// The service's page of a stored part list.
std::string part_list_page(const std::string& web_url, const std::string& id) {
    return web_url + "/spreadsheet/bom/" + id + "?viewMode=multiple";
}

// The cancelled run's own lines: what went out before the cancel, and what may be half done.
void write_cancel_details(const SentRecord::Snapshot& sent, std::ostream& err) {
    std::string what;
    for (std::size_t i = 0; i < sent.catalogs.size(); ++i)
        what += (i == 0 ? (sent.catalogs.size() == 1 ? "the catalog \"" : "the catalogs \"")
                 : i + 1 == sent.catalogs.size() ? " and \""
                                                 : ", \"") +
                sent.catalogs[i].second + "\"";
    if (sent.thumbnails > 0)
        what += (what.empty() ? "" : ", ") + std::to_string(sent.thumbnails) +
                (sent.thumbnails == 1 ? " thumbnail" : " thumbnails");
    if (!sent.part_list_id.empty()) what += (what.empty() ? "" : ", ") + std::string("the part list");
    err << "caldrix-bom: sent before the cancel: " << (what.empty() ? "nothing" : what)
        << (sent.part_list_id.empty() ? "; the part list was not sent" : "") << "." << std::endl;
    for (const auto& line : sent.incomplete)
        err << "caldrix-bom: may be incomplete: " << line << "." << std::endl;
}

// The JSON summary, the same members whether the run returned or its cancel watch ended it.
struct SummaryJson {
    std::string result{};
    Json part_list = nullptr;  // {"id", "sourceId"} once stored
    Json part_list_url = nullptr;
    Json catalogs_sent = Json::array();
    Json skipped_symbols = Json::array();
    Json no_thumbnail = Json::array();
    std::vector<std::string> warnings{};  // the run's own, after those the notifier kept
    std::string error{};
    const Json* documents = nullptr;                  // a dry run's
    const Json* changes = nullptr;                    // a dry run's, against the part list on the service
    const SentRecord::Snapshot* cancelled = nullptr;  // what a cancelled run sent, what may be half done
};

Json summary_json(const SummaryJson& summary, const CliNotifier& notifier) {
    Json report = Json::object();
    report["result"] = summary.result;
    report["partList"] = summary.part_list;
    report["partListUrl"] = summary.part_list_url;
    report["catalogsSent"] = summary.catalogs_sent;
    report["skippedSymbols"] = summary.skipped_symbols;
    report["noThumbnail"] = summary.no_thumbnail;
    Json warnings = Json::array();
    for (const auto& entry : notifier.entries())
        if (entry.level != "info") warnings.push_back(entry.message);
    for (const auto& warning : summary.warnings) warnings.push_back(warning);
    report["warnings"] = warnings;
    if (!summary.error.empty()) report["error"] = summary.error;
    if (summary.documents != nullptr) report["documents"] = *summary.documents;
    if (summary.changes != nullptr) report["changes"] = *summary.changes;
    if (summary.cancelled != nullptr) {
        report["thumbnailsSent"] = summary.cancelled->thumbnails;
        report["incomplete"] = summary.cancelled->incomplete;
    }
    return report;
}

// Where the summary of a run goes and what it is about; filled in as the run learns it.
struct ReportTarget {
    bool json = false;
    std::ostream& out;
    std::ostream& err;
};

// A cancelled run ends by itself at its next step. One still waiting for the service's answer after
// a short grace is ended here: its run folder removed, its summary printed from what the client
// reported, the signal's exit status.
class CancelWatch {
  public:
    CancelWatch(const SentRecord& sent, const CliNotifier& notifier, ReportTarget target)
        : sent_(sent), notifier_(notifier), target_(target) {
        g_wake = &wake_;
        thread_ = std::thread([this] { watch(); });
    }
    ~CancelWatch() { stop(); }
    // The run came back: nothing left to watch. Once the watch has begun to report, the process ends
    // there and this never returns.
    void stop() {
        if (!thread_.joinable()) return;
        finished_ = true;
        g_wake = nullptr;
        wake_.notify();
        thread_.join();
    }
    CancelWatch(const CancelWatch&) = delete;
    CancelWatch& operator=(const CancelWatch&) = delete;
    void set_run_folder(const fs::path& folder) {
        std::lock_guard lock(mutex_);
        run_folder_ = folder;
    }
    // The part list's source and the web address its page lives under, once known.
    void set_part_list_place(const std::string& source_id, const std::string& web_url) {
        std::lock_guard lock(mutex_);
        source_id_ = source_id;
        web_url_ = web_url;
    }

  private:
    static constexpr int DEFAULT_GRACE_MS = 1500;
    // CALDRIX_CANCEL_GRACE_MS lets a job give a request in flight longer (or less) to come back.
    static std::chrono::milliseconds grace() {
        const std::string text = platform::environment_variable("CALDRIX_CANCEL_GRACE_MS").value_or("");
        int value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0)
            return std::chrono::milliseconds(DEFAULT_GRACE_MS);
        return std::chrono::milliseconds(value);
    }
    void watch() {
        wake_.wait();
        if (finished_) return;
        const auto until = std::chrono::steady_clock::now() + grace_;
        while (!finished_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wake_.wait(left);
        }
        if (finished_) return;
        const int signal_number = g_signal.load();
        {
            std::lock_guard lock(mutex_);
            std::error_code ec;
            if (!run_folder_.empty()) fs::remove_all(run_folder_, ec);
            report(signal_number);
        }
        platform::exit_now(EXIT_SIGNAL_BASE + signal_number);
    }

    // mutex_ held. The run's thread is still inside a request: everything comes from the record.
    void report(int signal_number) {
        const SentRecord::Snapshot sent = sent_.snapshot();
        const std::string error = std::string("Cancelled by ") + signal_name(signal_number) + ".";
        err() << "caldrix-bom: error: " << error << std::endl;
        write_cancel_details(sent, err());
        if (!target_.json) return;
        SummaryJson report{.result = "cancelled", .error = error, .cancelled = &sent};
        if (!sent.part_list_id.empty()) {
            report.part_list = Json{{"id", sent.part_list_id}, {"sourceId", source_id_}};
            if (!web_url_.empty()) report.part_list_url = part_list_page(web_url_, sent.part_list_id);
        }
        for (const auto& [id, name] : sent.catalogs) report.catalogs_sent.push_back(id);
        // The run's own findings exist only once it returns: their members stay empty.
        target_.out << summary_json(report, notifier_).dump(2, ' ', false) << std::endl;
    }
    std::ostream& err() { return target_.err; }

    const SentRecord& sent_;
    const CliNotifier& notifier_;
    ReportTarget target_;
    const std::chrono::milliseconds grace_ = grace();
    platform::WakeEvent wake_;
    std::atomic<bool> finished_{false};
    std::mutex mutex_;  // guards run_folder_, source_id_, web_url_
    fs::path run_folder_;
    std::string source_id_;
    std::string web_url_;
    std::thread thread_;
};

class CliProgress : public ProgressReporter {
  public:
    explicit CliProgress(std::ostream& err) : err_(err) {}
    void set_message(const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        err_ << "caldrix-bom: " << message << std::endl;
    }
    void set_progress(int) override {}
    bool is_cancelled() const override { return g_signal.load() != 0; }

  private:
    std::mutex mutex_;  // guards err_
    std::ostream& err_;
};

std::string environment_text(const char* name) {
    return platform::environment_variable(name).value_or("");
}

// The token file of --token-file or CALDRIX_TOKEN_FILE, absolute. A symbolic link is followed to
// the file it names, which is then read, locked and rewritten in its place: replacing the link with a
// plain file would leave the link's target (what other jobs read) holding a retired token.
std::optional<fs::path> token_file_of(const Options& options) {
    std::string file = options.token_file.value_or(environment_text("CALDRIX_TOKEN_FILE"));
    if (file.empty()) return std::nullopt;
    const fs::path given = fs::absolute(platform::path_from_utf8(file));
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(given, ec))) return given;
    const fs::path target = fs::weakly_canonical(given, ec);
    if (ec)
        throw std::runtime_error("The token file " + given.string() + " is a link that cannot be followed (" +
                                 ec.message() + ").");
    const fs::file_status status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw std::runtime_error("The token file " + given.string() + " links to " + target.string() +
                                 ", which is not a file.");
    return target;
}

// What is wrong with a token file that gives no sign-in, in words.
std::string token_file_problem(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (!fs::exists(status)) return "does not exist";
    if (fs::is_directory(status)) return "is a folder, not a file";
    if (!fs::is_regular_file(status)) return "is not a regular file";
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) return "cannot be read";
    if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) return "is empty";
    Json parsed;
    try {
        parsed = parse_json_text(text.str());
    } catch (const std::exception&) {
        return "is damaged (its content is not JSON)";
    }
    if (!parsed.is_object()) return "is damaged (it holds no JSON object)";
    return "holds no refresh token";
}

std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

// Tokens are issued for one environment of the service: a file written for another one would only be
// refused at the first renewal, with words that say nothing of the cause. None when the file records
// no environment (written before it did so) or the run's own.
std::optional<std::string> token_file_environment_problem(const fs::path& file,
                                                          const std::string& environment) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string recorded;
    try {
        const Json parsed = parse_json_text(text.str());
        if (parsed.is_object()) recorded = text_or_empty(parsed.value(ConfigKeys::ENVIRONMENT, Json()));
    } catch (const std::exception&) {
        return std::nullopt;  // said by token_file_problem when the file gives no sign-in
    }
    if (recorded.empty() || recorded == environment) return std::nullopt;
    return "The token file " + file.string() + " was written for the " + recorded +
           " environment; this run uses " + environment +
           ": sign in again with \"caldrix-bom sign-in --token-file " + file.string() + " --environment " +
           environment + "\" or pass --environment " + recorded + ".";
}

// Why the token file could not take new tokens, or none. Tried with a file of its own beside it, the
// way the tokens are written (a new file renamed into place): a run must learn this before its first
// renewal, as the service retires the refresh token at that renewal.
std::optional<std::string> token_file_write_problem(const fs::path& file) {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        return "The token file " + file.string() + " " + token_file_problem(file) + ".";
    fs::path probe;
    std::optional<std::string> problem;
    // The folders missing on the way are made by the write itself; the probe goes to the nearest one
    // there is.
    fs::path folder = file.parent_path();
    while (!fs::exists(folder, ec) && folder.has_relative_path()) folder = folder.parent_path();
    try {
        probe = platform::make_unique_folder(folder, "." + file.filename().string() + ".check-");
        platform::replace_file_atomically(probe / "tokens", "{}");
    } catch (const std::exception& e) {
        problem = "The token file " + file.string() + " cannot be written: " + e.what() + ".";
    }
    if (!probe.empty()) fs::remove_all(probe, ec);
    return problem;
}

// Token files anybody else can read give the sign-in away; they are made owner-only when next written.
void warn_if_others_can_read(const fs::path& file, std::ostream& err) {
    std::error_code ec;
    const fs::perms perms = fs::status(file, ec).permissions();
    if (ec || perms == fs::perms::unknown) return;
    if ((perms & (fs::perms::group_read | fs::perms::others_read)) != fs::perms::none)
        err << "caldrix-bom: warning: other users can read the token file " << file.string()
            << "; it is made readable by you alone when it is next written." << std::endl;
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fills the four BOM settings from the options, then from the settings file, then from the window's
// defaults. Enforced team settings are applied later by the run itself and win over all of these.
void apply_bom_settings(const Options& options, CaldrixAPI& api, Notifier& notifier) {
    ConfigManager& config = api.config();
    // The stored reference is resolved as the settings window shows it: a catalog deleted since, or
    // one stored by name only, must neither fail every send nor create a second catalog of that name.
    const Json catalogs = api.get_catalog_list();
    if (options.catalog) {
        const auto chosen = resolve_catalog(catalogs, std::nullopt, *options.catalog);
        if (!chosen) {
            std::string names;
            for (const auto& name : catalog_names(catalogs))
                names += (names.empty() ? "\"" : ", \"") + name + "\"";
            throw UsageError("No catalog named \"" + *options.catalog +
                             "\" is available to you; choose one of " + names + ".");
        }
        config.set(ConfigKeys::DEFAULT_CATALOG, *chosen);
    } else {
        const auto stored = config.get_reference(ConfigKeys::DEFAULT_CATALOG);
        const Serializable chosen = *resolve_catalog(catalogs, stored);
        if (stored && !stored->get("id").is_null() && stored->get("id") != chosen.get("id"))
            notifier.show_warning("The saved default catalog \"" + entry_name(*stored) +
                                  "\" is no longer available to you; new parts go to \"" +
                                  entry_name(chosen) + "\".");
        config.set(ConfigKeys::DEFAULT_CATALOG, chosen);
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

// The project file of --project, made absolute (a relative path starting with "-" would otherwise
// reach kicad-cli as an option), with its root schematic there. Throws UsageError naming what is wrong.
fs::path checked_project(const std::string& given) {
    const fs::path project = fs::absolute(platform::path_from_utf8(given));
    std::error_code ec;
    const fs::file_status status = fs::status(project, ec);
    if (!fs::exists(status)) throw UsageError("The project file " + project.string() + " does not exist.");
    if (fs::is_directory(status))
        throw UsageError(project.string() + " is a folder; --project takes the project's .kicad_pro file.");
    try {
        KiCadHelper::get_root_schematic_path(project);
    } catch (const std::invalid_argument&) {
        throw UsageError(project.string() + " is not a KiCad project file (.kicad_pro).");
    } catch (const std::exception&) {
        fs::path schematic = project;
        schematic.replace_extension(".kicad_sch");
        throw UsageError("The project's root schematic " + schematic.string() + " does not exist.");
    }
    return project;
}

// One answer on standard input after a prompt on standard error; a secret is read without echo when
// standard input is a terminal.
std::string ask(const char* prompt, bool secret, std::istream& in, std::ostream& err) {
    const bool terminal = platform::input_is_terminal();
    // Echo goes off before the prompt shows, so nothing typed after it can reach the screen.
    std::optional<platform::EchoOff> echo_off;
    if (secret && terminal) echo_off.emplace();
    err << prompt << std::flush;
    std::string answer;
    const bool read = static_cast<bool>(std::getline(in, answer));
    if (echo_off && echo_off->active()) {
        echo_off.reset();
        err << std::endl;
    } else if (!terminal) {
        err << std::endl;
    }
    if (!read) throw std::runtime_error(std::string("No answer to \"") + prompt + "\" on standard input.");
    if (!answer.empty() && answer.back() == '\r') answer.pop_back();
    return answer;
}

}  // namespace

int sign_in(const Options& options, std::istream& in, std::ostream& err) {
    static Logger log = LoggerFactory::get_logger("caldrixExtractor");
    // Ctrl+C ends the sign-in at once; exit_now gives the terminal its echo back if the password
    // prompt had switched it off.
    platform::on_termination_requests([](int request) { platform::exit_now(EXIT_SIGNAL_BASE + request); });
    RunFolder work_folder;
    int status = EXIT_FAILED;
    try {
        const fs::path token_file = *token_file_of(options);
        // Said before the password is asked for, and before the service issues tokens to lose.
        if (const auto problem = token_file_write_problem(token_file)) throw std::runtime_error(*problem);
        work_folder = make_run_folder(constants::OUTPUT_FOLDER());
        Json initial = ConfigManager(Json::object(), constants::SETTINGS_FILEPATH(), nullptr).all();
        initial.erase(ConfigKeys::ACCESS_TOKEN);
        initial.erase(ConfigKeys::REFRESH_TOKEN);
        if (options.environment) initial[ConfigKeys::ENVIRONMENT] = *options.environment;
        auto config = std::make_shared<ConfigManager>(initial, work_folder.path / "settings.json",
                                                      std::make_shared<platform::MemorySecretStore>());
        CaldrixAPI api(constants::DEPLOYMENT(), config);
        api.share_tokens({token_file, nullptr, true});

        const std::string login = ask("E-mail: ", false, in, err);
        const std::string password = ask("Password: ", true, in, err);
        if (login.empty() || password.empty())
            throw std::runtime_error("The e-mail address and the password are required.");
        if (options.browser) {
            const std::string session = get_session_token(api, login, password);
            BrowserSignInOptions browser;
            browser.open_browser = [&err](const std::string& url) {
                err << "caldrix-bom: open this address in a browser on this machine to finish the sign-in:\n "
                       " "
                    << url << std::endl;
            };
            browser.wait = std::chrono::minutes(5);
            mfa_authorize(api, session, browser);
        } else {
            try {
                api.get_access_token(login, password);
            } catch (const CaldrixAPIError& refused) {
                // Refused although the identity provider takes the same e-mail and password: the
                // account signs in with a second factor, which only the browser can give.
                if (refused.status_code != 401 && refused.status_code != 403) throw;
                try {
                    get_session_token(api, login, password);
                } catch (const std::exception&) {
                    throw refused;
                }
                throw std::runtime_error(
                    "This account signs in with a second factor: run \"caldrix-bom sign-in --token-file " +
                    token_file.string() + " --browser\" to finish the sign-in in a browser.");
            }
        }
        if (!api.check_user_profile())
            throw std::runtime_error("Signed in, but the service gives no profile for the account.");
        err << "caldrix-bom: signed in as " << api.username().value_or(login) << "; tokens written to "
            << token_file.string() << std::endl;
        status = EXIT_DELIVERED;
    } catch (const CaldrixAPIError& e) {
        CLOG_ERROR(log, "sign-in failed. {}", e.what());
        err << "caldrix-bom: error: " << e.get_user_message() << std::endl;
    } catch (const std::exception& e) {
        CLOG_ERROR(log, "sign-in failed. {}", e.what());
        err << "caldrix-bom: error: " << e.what() << std::endl;
    }
    work_folder.remove();
    return status;
}

bool wants_json(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--json") != args.end();
}

void report_usage_error(const std::vector<std::string>& args, const std::string& message, std::ostream& out,
                        std::ostream& err) {
    err << "caldrix-bom: " << message << "\n\n" << usage();
    // A job that reads standard output as JSON gets its answer there too, not an empty document.
    if (wants_json(args))
        out << Json{{"result", "usage"}, {"error", message}}.dump(2, ' ', false) << std::endl;
}

std::string usage() {
    return "Usage: caldrix-bom --project FILE.kicad_pro [options]\n"
           "       caldrix-bom sign-in --token-file FILE [--browser] [--environment NAME]\n"
           "\n"
           "Exports the project's root schematic with kicad-cli and creates or updates its part list and\n"
           "catalog items in the Caldrix service, as \"Create/Update BOM\" of kicad_caldrix does.\n"
           "\n"
           "Options (unset ones come from the settings saved by kicad_caldrix, then from its defaults;\n"
           "settings your team enforces always win):\n"
           "  --project FILE          the KiCad project (.kicad_pro)\n"
           "  --kicad-cli PATH        kicad-cli to run (default: the saved one, then the newest on PATH\n"
           "                          or in KiCad's install folders)\n"
           "  --environment NAME      Development, Stage or Production\n"
           "  --catalog NAME          default catalog for parts no catalog holds yet\n"
           "  --template NAME         BOM template (\"none\" for no template)\n"
           "  --thumbnails yes|no     upload symbol thumbnails\n"
           "  --part-number FIELD     symbol field used as part number (default: the symbol's full name)\n"
           "  --dry-run               run the checks and build the documents, send nothing; say what\n"
           "                          an upload would change in the part list on the service\n"
           "  --fail-on-changes       with --dry-run: exit 3 when the part list on the service is not\n"
           "                          what the schematic makes (a CI check that the BOM is current)\n"
           "  --include-dnp           keep do-not-populate parts in the part list (left out by default)\n"
           "  --json                  print one JSON summary on standard output\n"
           "  --token-file FILE       keep the tokens in FILE (default: CALDRIX_TOKEN_FILE)\n"
           "  --help                  this text\n"
           "  --version               the program's version\n"
           "\n"
           "sign-in asks for your e-mail address and password (standard input when it is no terminal),\n"
           "signs in and writes the tokens to FILE (owner-only); --browser finishes a sign-in that needs\n"
           "a second factor in a browser. A password is never taken from arguments or the environment.\n"
           "\n"
           "Sign-in of a run: the token file (read at the start, rewritten after every renewal, under a\n"
           "lock so that runs sharing it never lose a token); else CALDRIX_REFRESH_TOKEN (and optionally\n"
           "CALDRIX_ACCESS_TOKEN), good for one run as the service replaces refresh tokens, or, with a\n"
           "token file that does not exist yet, to create it; else the tokens stored by kicad_caldrix.\n"
           "CALDRIX_DEPLOYMENT selects another deployment. Progress and warnings go to standard error.\n"
           "\n"
           "Exit status: 0 delivered (or dry run complete), 2 stopped by a check, 3 changes found\n"
           "(--fail-on-changes), 1 failed (also when the part list on the service cannot be read for\n"
           "--fail-on-changes), 64 bad usage,\n"
           "130 or 143 cancelled by SIGINT or SIGTERM (a second signal ends it at once).\n";
}

Options parse_arguments(const std::vector<std::string>& args) {
    Options options;
    std::size_t first = 0;
    if (!args.empty() && args[0] == "sign-in") {
        options.sign_in = true;
        first = 1;
    }
    // Options of runs only, refused by sign-in.
    const auto run_only = [&](const std::string& arg) {
        if (options.sign_in) throw std::invalid_argument("sign-in takes no " + arg);
    };
    std::set<std::string> given;
    for (std::size_t i = first; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        }
        // The second of two values would silently win over the first (a CI script that appends an
        // option to a command line that already has it): neither is guessed.
        const std::string spelled = arg == "-h" ? "--help" : arg;
        if (spelled.rfind("--", 0) == 0 && !given.insert(spelled).second)
            throw std::invalid_argument(spelled + " is given twice");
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
        } else if (arg == "--token-file") {
            options.token_file = value();
            if (options.token_file->empty()) throw std::invalid_argument("--token-file needs a file name");
        } else if (arg == "--browser" && options.sign_in) {
            flag(options.browser);
        } else if (arg == "--project") {
            run_only(arg);
            options.project = value();
        } else if (arg == "--kicad-cli") {
            run_only(arg);
            options.kicad_cli = value();
        } else if (arg == "--environment") {
            const std::string env = value();
            const auto& known = constants::ENV_OPTIONS();
            if (std::find(known.begin(), known.end(), env) == known.end())
                throw std::invalid_argument("unknown environment \"" + env +
                                            "\" (Development, Stage or Production)");
            options.environment = env;
        } else if (arg == "--catalog") {
            run_only(arg);
            options.catalog = value();
        } else if (arg == "--template") {
            run_only(arg);
            options.bom_template = value();
        } else if (arg == "--thumbnails") {
            run_only(arg);
            const std::string v = value();
            if (v != "yes" && v != "no") throw std::invalid_argument("--thumbnails takes yes or no");
            options.thumbnails = v == "yes";
        } else if (arg == "--part-number") {
            run_only(arg);
            options.part_number = value();
            if (options.part_number->empty()) throw std::invalid_argument("--part-number needs a field name");
        } else if (arg == "--dry-run") {
            run_only(arg);
            flag(options.dry_run);
        } else if (arg == "--fail-on-changes") {
            run_only(arg);
            flag(options.fail_on_changes);
        } else if (arg == "--include-dnp") {
            run_only(arg);
            flag(options.include_dnp);
        } else if (arg == "--json") {
            run_only(arg);
            flag(options.json);
        } else {
            throw std::invalid_argument("unknown argument \"" + arg + "\"");
        }
    }
    if (options.help) return options;
    if (options.sign_in) {
        if (!options.token_file) throw std::invalid_argument("sign-in needs --token-file FILE");
    } else if (options.project.empty()) {
        throw std::invalid_argument("--project is required");
    } else if (options.fail_on_changes && !options.dry_run) {
        // A check must never upload: the flag says what to check, --dry-run that nothing is sent.
        throw std::invalid_argument("--fail-on-changes checks without sending: use it with --dry-run");
    }
    return options;
}

int run(const Options& options, std::ostream& out, std::ostream& err) {
    static Logger log = LoggerFactory::get_logger("caldrixExtractor");
    g_signal = 0;
    CliNotifier notifier(err);
    CliProgress progress(err);
    SentRecord sent;
    CancelWatch cancel_watch(sent, notifier, {options.json, out, err});
    platform::on_termination_requests(on_signal);

    RunSummary summary;
    std::string result = "failed";
    std::string error_text;
    int status = EXIT_FAILED;
    Json part_list_url = nullptr;
    RunFolder run_folder;
    std::optional<fs::path> signed_in_from;  // the token file, when the run uses one

    std::shared_ptr<ConfigManager> config;
    try {
        // The project is checked before the sign-in: a wrong path must not cost a token renewal.
        const fs::path project = checked_project(options.project);
        const Deployment& deployment = constants::DEPLOYMENT();
        run_folder = make_run_folder(constants::OUTPUT_FOLDER());
        cancel_watch.set_run_folder(run_folder.path);

        // The run works on its own copy of the settings, so that options given here never change what
        // the desktop program saved. The tokens come from the token file, the environment or the
        // desktop program's store; renewed ones go back to that file or store at once.
        Json initial = ConfigManager(Json::object(), constants::SETTINGS_FILEPATH(), nullptr).all();
        initial.erase(ConfigKeys::ACCESS_TOKEN);
        initial.erase(ConfigKeys::REFRESH_TOKEN);
        if (options.environment) initial[ConfigKeys::ENVIRONMENT] = *options.environment;
        config = std::make_shared<ConfigManager>(initial, run_folder.path / "settings.json",
                                                 std::make_shared<platform::MemorySecretStore>());
        CaldrixAPI api(deployment, config);
        api.set_step_observer([&sent](const ServiceStep& step) { sent.on_step(step); });
        cancel_watch.set_part_list_place(KiCadHelper::get_root_schematic_path(project).filename().string(),
                                         api.get_web_url());

        const std::string env_refresh = environment_text("CALDRIX_REFRESH_TOKEN");
        const std::string env_access = environment_text("CALDRIX_ACCESS_TOKEN");
        const auto use_environment_tokens = [&] {
            config->set(ConfigKeys::REFRESH_TOKEN, env_refresh);
            if (!env_access.empty()) config->set(ConfigKeys::ACCESS_TOKEN, env_access);
        };
        const std::optional<fs::path> token_file = token_file_of(options);
        signed_in_from = token_file;
        bool seed_token_file = false;
        if (token_file) {
            // Before the first renewal: the service retires the refresh token at that renewal.
            if (const auto problem = token_file_write_problem(*token_file))
                throw std::runtime_error(*problem);
            if (const auto problem = token_file_environment_problem(
                    *token_file, api.get_environment().value_or(std::string(constants::PRODUCTION_ID))))
                throw std::runtime_error(*problem);
            warn_if_others_can_read(*token_file, err);
            api.share_tokens({*token_file, nullptr, true});
            if (!api.load_shared_tokens()) {
                if (env_refresh.empty())
                    throw std::runtime_error("Not signed in: the token file " + token_file->string() + " " +
                                             token_file_problem(*token_file) +
                                             ". Create it with \"caldrix-bom sign-in --token-file " +
                                             token_file->string() + "\", or set CALDRIX_REFRESH_TOKEN once.");
                use_environment_tokens();
                seed_token_file = true;
            } else if (!env_refresh.empty()) {
                CLOG_INFO(log, "CALDRIX_REFRESH_TOKEN is not used: {} holds the newer tokens",
                          token_file->string());
            }
        } else if (!env_refresh.empty()) {
            use_environment_tokens();
            // About how the job is set up, not about the design: standard error only, not the summary.
            const std::string warning =
                "The service replaces the refresh token at its first use and this run keeps the new one "
                "nowhere, so CALDRIX_REFRESH_TOKEN works for one run only. Keep the tokens in a file with "
                "--token-file (see caldrix-bom sign-in).";
            CLOG_WARNING(log, "{}", warning);
            err << "caldrix-bom: warning: " << warning << std::endl;
        } else {
            api.share_tokens({constants::SETTINGS_FILEPATH(), platform::SecretStore::system()});
            api.load_shared_tokens();
        }

        // A CI job may hand in only a refresh token; an access token that cannot be read is no better.
        const Json access = config->get(ConfigKeys::ACCESS_TOKEN);
        if (!config->get(ConfigKeys::REFRESH_TOKEN).is_null() &&
            (!access.is_string() || !JWTHelper::get_username(access.get<std::string>())))
            api._refresh_token();
        if (seed_token_file) api.seed_shared_tokens();

        if (!api.check_user_profile())
            throw std::runtime_error(
                "Not signed in: sign in once with kicad_caldrix, run \"caldrix-bom sign-in --token-file "
                "FILE\" "
                "and pass --token-file FILE, or set CALDRIX_REFRESH_TOKEN for this run.");
        apply_bom_settings(options, api, notifier);

        std::string kicad_cli = options.kicad_cli.value_or(text_or_empty(config->get(ConfigKeys::KICAD_CLI)));
        if (kicad_cli.empty()) {
            // As the desktop program looks: PATH and KiCad's install folders, newest KiCad first.
            if (const auto found = find_kicad_cli()) kicad_cli = platform::path_to_utf8(found->path);
        }
        if (kicad_cli.empty())
            throw std::runtime_error(
                "kicad-cli was not found on PATH nor in KiCad's install folders: pass --kicad-cli PATH.");
        config->set(ConfigKeys::KICAD_CLI, kicad_cli);
        config->set(ConfigKeys::KICAD_PROJECT, project.string());

        const fs::path root = KiCadHelper::get_root_schematic_path(project);
        progress.set_message("Exporting " + root.filename().string() + " with kicad-cli...");
        // The limit grows with the design (KiCadHelper::export_timeout); a signal ends kicad-cli at once.
        const BomXmlParser schematic = export_schematic(kicad_cli, root, run_folder.path);

        RunOptions run_options;
        run_options.work_folder = run_folder.path;
        run_options.dry_run = options.dry_run;
        run_options.compare_with_stored = options.dry_run;
        run_options.include_dnp = options.include_dnp;
        run_options.findings_in_summary_only = true;  // each finding is its own line below
        // Unattended: a team-settings check that cannot be made must not let a part list go out
        // without the settings the team enforces.
        run_options.team_check_required = true;
        const bool delivered =
            extract_schematic(api, &schematic, root, progress, notifier, run_options, &summary);
        if (delivered) {
            result = options.dry_run ? "dry-run" : "delivered";
            status = EXIT_DELIVERED;
            if (options.fail_on_changes) {
                if (summary.changes_unreadable) {
                    result = "failed";
                    status = EXIT_FAILED;
                    error_text =
                        *summary.changes_unreadable + ". Whether it is current could not be checked.";
                } else if (!summary.changes) {
                    result = "failed";
                    status = EXIT_FAILED;
                    error_text = "The part list could not be compared with the one on Caldrix.";
                } else if (!summary.changes->empty()) {
                    status = EXIT_CHANGES;
                }
            }
            if (summary.part_list.is_object() && summary.part_list.contains("id")) {
                const Json& id = summary.part_list["id"];
                part_list_url =
                    part_list_page(api.get_web_url(), id.is_string() ? id.get<std::string>() : id.dump());
            }
            // A catalog the service did not take leaves its items out of the service: the part list
            // went out, but the job did not do what it was for, and a pipeline must see that.
            std::string not_sent;
            for (const auto& finding : summary.findings)
                if (finding.kind == FindingKind::catalog_not_sent)
                    not_sent += (not_sent.empty() ? "" : "; ") + finding.line;
            if (!not_sent.empty()) {
                result = "failed";
                status = EXIT_FAILED;
                error_text = "Not every catalog was delivered (the part list was): " + not_sent;
            }
        } else {
            result = "stopped";
            status = EXIT_STOPPED;
        }
    } catch (const UsageError& e) {
        result = "usage";
        error_text = e.what();
        status = EXIT_USAGE;
    } catch (const CaldrixAPIError& e) {
        // A refresh token revoked, expired or already retired: only a new sign-in helps.
        if (e.status_code == 401)
            error_text = e.get_user_message() + (e.get_user_message().empty() ? "" : " ") +
                         "Sign in again: caldrix-bom sign-in --token-file " +
                         (signed_in_from ? signed_in_from->string() : std::string("FILE")) + ".";
        else
            error_text = describe_error(e);
        CLOG_ERROR(log, "catch api error. {}", e.what());
    } catch (const std::exception& e) {
        error_text = e.what();
        CLOG_ERROR(log, "catch error. {}", e.what());
    }

    cancel_watch.stop();
    // A cancel ends the run whatever it was doing when the signal came (kicad-cli killed, a check).
    if (const int signal_number = g_signal.load(); signal_number != 0) {
        result = "cancelled";
        status = EXIT_SIGNAL_BASE + signal_number;
        error_text = std::string("Cancelled by ") + signal_name(signal_number) + ".";
    }
    run_folder.remove();

    for (const auto& warning : summary.warnings) err << "caldrix-bom: warning: " << warning << std::endl;
    // A dry run says what an upload would change; in text on standard error, so that standard
    // output keeps only the documents.
    Json changes = nullptr;
    if (options.dry_run && (summary.changes || summary.changes_unreadable)) {
        if (summary.changes) {
            changes = changes_to_json(*summary.changes);
            changes["summary"] = summary.changes->heading();
            changes["partListOnService"] =
                !summary.changes_unreadable && summary.existing_part_list.has_value();
        } else {
            changes = Json{{"error", *summary.changes_unreadable}};
        }
        if (!options.json) {
            if (summary.changes_unreadable)
                err << "caldrix-bom: warning: " << *summary.changes_unreadable << std::endl;
            else if (!summary.existing_part_list)
                err << "caldrix-bom: no part list of this schematic on Caldrix yet: an upload creates it "
                       "with "
                    << summary.changes->added.size() << " lines." << std::endl;
            else
                err << changes_as_text(*summary.changes);
        }
    }
    if (!error_text.empty()) err << "caldrix-bom: error: " << error_text << std::endl;
    const SentRecord::Snapshot sent_now = sent.snapshot();
    if (result == "cancelled") write_cancel_details(sent_now, err);
    if (options.json) {
        SummaryJson report{.result = result,
                           .part_list_url = part_list_url,
                           .catalogs_sent = summary.catalogs_sent,
                           .skipped_symbols = summary.skipped_symbols,
                           .no_thumbnail = summary.no_thumbnail,
                           .warnings = summary.warnings,
                           .error = error_text,
                           .documents = options.dry_run ? &summary.documents : nullptr,
                           .changes = changes.is_null() ? nullptr : &changes,
                           .cancelled = result == "cancelled" ? &sent_now : nullptr};
        if (summary.part_list.is_object())
            report.part_list =
                Json{{"id", summary.part_list.value("id", Json())}, {"sourceId", summary.source_id}};
        out << summary_json(report, notifier).dump(2, ' ', false) << std::endl;
    } else if (status == EXIT_DELIVERED || status == EXIT_CHANGES) {
        if (status == EXIT_CHANGES)
            err << "caldrix-bom: the part list on Caldrix is not what the schematic makes "
                   "(--fail-on-changes)."
                << std::endl;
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
