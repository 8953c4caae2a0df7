#include "common/config_manager.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/constants.h"
#include "common/logger.h"
#include "platform/files.h"

namespace caldrix {

namespace {

Logger& config_log() {
    static Logger log = LoggerFactory::get_logger("configManager");
    return log;
}

const char* const kCloudKeys[] = {ConfigKeys::DEFAULT_CATALOG, ConfigKeys::BOM_TEMPLATE,
                                  ConfigKeys::THUMBNAIL_METHOD, ConfigKeys::PART_NUMBER_SELECTOR};

std::system_error last_error(const std::string& what) {
    return {errno, std::generic_category(), what};
}

// The whole file as text; throws when it cannot be opened.
std::string read_whole_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw last_error("cannot open " + file.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A credential store that did not answer in time (no Secret Service behind an autolaunched bus, an
// unlock prompt nobody sees) would cost every later call its whole time limit. After such a slow
// failure the store rests for a minute, for every settings store of the process: calls fail at once
// and the tokens stay in the owner-only file meanwhile. A store that fails quickly is retried at once.
class RestingSecretStore final : public platform::SecretStore {
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds SLOW_FAILURE{1};
    static constexpr std::chrono::seconds REST{60};

    static std::atomic<Clock::rep>& resting_until() {
        static std::atomic<Clock::rep> until{0};
        return until;
    }

    template <class Call>
    decltype(auto) call(Call&& work) {
        const auto started = Clock::now();
        if (started.time_since_epoch().count() < resting_until().load())
            throw platform::SecretStoreUnavailable(
                "the credential store did not answer a moment ago; trying it again in a minute");
        try {
            return work();
        } catch (const platform::SecretStoreUnavailable&) {
            if (Clock::now() - started >= SLOW_FAILURE)
                resting_until() = (Clock::now() + REST).time_since_epoch().count();
            throw;
        }
    }

    std::shared_ptr<platform::SecretStore> inner_;

  public:
    explicit RestingSecretStore(std::shared_ptr<platform::SecretStore> inner) : inner_(std::move(inner)) {}

    std::optional<std::string> load(const std::string& account) override {
        return call([&] { return inner_->load(account); });
    }
    void store(const std::string& account, const std::string& secret) override {
        call([&] { inner_->store(account, secret); });
    }
    void erase(const std::string& account) override {
        call([&] { inner_->erase(account); });
    }
};

}  // namespace

ConfigManager::ConfigManager(Json defaults, std::filesystem::path file,
                             std::shared_ptr<platform::SecretStore> secrets)
    : file_(file.empty() ? constants::SETTINGS_FILEPATH() : std::move(file)),
      defaults_(defaults.is_object() ? std::move(defaults) : Json::object()),
      settings_(Json::object()),
      secrets_(secrets ? std::make_shared<RestingSecretStore>(std::move(secrets)) : nullptr) {
    load();
}

bool ConfigManager::is_secret_key(const std::string& key) {
    return key == ConfigKeys::ACCESS_TOKEN || key == ConfigKeys::REFRESH_TOKEN;
}

bool ConfigManager::is_empty(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::string:
            return value.get_ref<const std::string&>().empty();
        case Json::value_t::object:
        case Json::value_t::array:
            return value.empty();
        case Json::value_t::boolean:
            return !value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<long long>() == 0;
        case Json::value_t::number_unsigned:
            return value.get<unsigned long long>() == 0;
        case Json::value_t::number_float:
            return value.get<double>() == 0.0;
        default:
            return false;
    }
}

bool ConfigManager::secrets_in_store() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return secrets_ != nullptr && store_ok_;
}

void ConfigManager::secret_store_failed_locked(const std::exception& error) {
    // Tokens still have to survive a restart: keep them in the owner-only file until the store
    // answers again (the next write of a secret tries it).
    if (store_ok_)
        CLOG_WARNING(config_log(),
                     "No credential store answered ({}); sign-in tokens are kept in the owner-only settings "
                     "file {}",
                     error.what(), file_.string());
    store_ok_ = false;
}

void ConfigManager::write_secret(const std::string& key, const Json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty())
        secrets_->store(key, value.get<std::string>());
    else
        secrets_->erase(key);
}

bool ConfigManager::resync_secrets() {
    for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN}) {
        Json value;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto found = settings_.find(key);
            if (found != settings_.end()) value = *found;
        }
        try {
            write_secret(key, value);
        } catch (const platform::SecretStoreUnavailable& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            secret_store_failed_locked(e);
            return false;
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    store_ok_ = true;
    pending_erase_.clear();
    return true;
}

void ConfigManager::load() {
    std::lock_guard<std::mutex> store_lock(store_mutex_);
    Json in_file = Json::object();
    std::set<std::string> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        read_file_locked();
        for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN}) {
            auto found = settings_.find(key);
            if (found != settings_.end() && found->is_string() &&
                !found->get_ref<const std::string&>().empty())
                in_file[key] = *found;
        }
        pending = pending_erase_;
        store_ok_ = true;
    }
    if (!secrets_) return;
    // The store is called without the settings lock. Per key: an owed erase comes first (a sign-out
    // must stick), then tokens left in the file (an earlier fall-back) move to the store, where the
    // next save drops them from the file; otherwise the store's value is taken.
    for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN}) {
        try {
            if (in_file.contains(key)) {
                secrets_->store(key, in_file[key].get<std::string>());
                std::lock_guard<std::mutex> lock(mutex_);
                pending_erase_.erase(key);
            } else if (pending.count(key) != 0) {
                secrets_->erase(key);
                std::lock_guard<std::mutex> lock(mutex_);
                pending_erase_.erase(key);
            } else if (auto stored = secrets_->load(key)) {
                std::lock_guard<std::mutex> lock(mutex_);
                settings_[key] = *stored;
            }
        } catch (const platform::SecretStoreUnavailable& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            secret_store_failed_locked(e);
            return;
        }
    }
}

void ConfigManager::read_file_locked() {
    record_keys_.clear();
    pending_erase_.clear();
    secrets_changed_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        settings_ = defaults_;
        return;
    }
    try {
        const std::string text = read_whole_file(file_);
        Json parsed;
        try {
            // Bounded nesting: copies of a value and the save's dump recurse over it.
            parsed = parse_json_text(text);
        } catch (const Json::parse_error& e) {
            // The parser's own text quotes the last characters read, which may be a token.
            throw std::runtime_error("not valid JSON: syntax error " + std::to_string(e.id) + " at byte " +
                                     std::to_string(e.byte));
        }
        if (!parsed.is_object()) throw std::runtime_error("the settings file does not hold a JSON object");
        if (auto marker = parsed.find(PENDING_ERASE_KEY); marker != parsed.end()) {
            if (marker->is_array())
                for (const auto& key : *marker)
                    if (key.is_string() && is_secret_key(key.get<std::string>()))
                        pending_erase_.insert(key.get<std::string>());
            parsed.erase(marker);
        }
        settings_ = std::move(parsed);
    } catch (const std::exception& e) {
        CLOG_ERROR(config_log(), "ConfigManager: Failed to read config file ({}), using defaults.", e.what());
        settings_ = defaults_;
    }
}

Json ConfigManager::file_form_locked() const {
    Json out = Json::object();
    const bool tokens_in_file = !secrets_ || !store_ok_;
    for (const auto& [key, value] : settings_.items())
        if (tokens_in_file || !is_secret_key(key)) out[key] = value;
    if (!pending_erase_.empty()) out[PENDING_ERASE_KEY] = Json(pending_erase_);
    return out;
}

void ConfigManager::replace_file(const std::filesystem::path& file, std::string_view text) {
    platform::replace_file_atomically(file, text);
}

std::optional<std::string> ConfigManager::save(bool thread_safe) {
    if (!thread_safe) return save_locked();
    std::lock_guard<std::mutex> lock(mutex_);
    return save_locked();
}

void ConfigManager::take_unchanged_secrets_from_file_locked() {
    if (secrets_ && store_ok_) return;  // the tokens are not in the file
    std::vector<std::string> unchanged;
    for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN})
        if (secrets_changed_.count(key) == 0) unchanged.emplace_back(key);
    if (unchanged.empty()) return;
    Json current;
    try {
        current = parse_json_text(read_whole_file(file_));
    } catch (const std::exception&) {
        return;  // nothing readable there: this instance's values stand
    }
    if (!current.is_object()) return;
    for (const auto& key : unchanged) {
        auto found = current.find(key);
        if (found != current.end() && found->is_string() && !found->get_ref<const std::string&>().empty())
            settings_[key] = *found;
    }
}

std::optional<std::string> ConfigManager::save_locked() {
    // Replaced in one step, so a crash or a full disk never leaves a half-written file; owner-only
    // because it may hold tokens.
    try {
        take_unchanged_secrets_from_file_locked();
        // One value with broken UTF-8 (a path in a legacy encoding) must not stop every later save.
        const std::string text = file_form_locked().dump(4, ' ', false, Json::error_handler_t::replace);
        std::filesystem::create_directories(file_.parent_path());
        replace_file(file_, text);
        secrets_changed_.clear();
        return std::nullopt;
    } catch (const std::exception& e) {
        CLOG_ERROR(config_log(), "ConfigManager: Failed to write config file: {}", e.what());
        return std::string("The settings file could not be written (") + e.what() + ").";
    }
}

Json ConfigManager::get(const std::string& key, bool thread_safe, Json default_value) const {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (thread_safe) lock.lock();
    auto found = settings_.find(key);
    if (found == settings_.end()) return default_value;
    if (record_keys_.count(key) == 0 && is_empty(*found)) return default_value;
    return *found;
}

void ConfigManager::set(const std::string& key, Json value, bool thread_safe) {
    if (is_secret_key(key) && secrets_) {
        // The settings lock is private, so no caller holds it here: secrets always take the
        // store path, whose slow calls run without the settings lock.
        std::lock_guard<std::mutex> store_lock(store_mutex_);
        bool retry_all = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            settings_[key] = value;
            record_keys_.erase(key);
            pending_erase_.erase(key);
            secrets_changed_.insert(key);
            retry_all = !store_ok_;
        }
        if (retry_all) {
            resync_secrets();
            return;
        }
        try {
            write_secret(key, value);
        } catch (const platform::SecretStoreUnavailable& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            secret_store_failed_locked(e);
        }
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (thread_safe) lock.lock();
    if (is_secret_key(key)) secrets_changed_.insert(key);
    settings_[key] = std::move(value);
    record_keys_.erase(key);
}

void ConfigManager::set(const std::string& key, const Serializable& record, bool thread_safe) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (thread_safe) lock.lock();
    settings_[key] = record.json();
    record_keys_.insert(key);
}

std::optional<Serializable> ConfigManager::get_reference(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = settings_.find(key);
    if (found == settings_.end()) return std::nullopt;
    return convert_to_serializable(*found, record_keys_.count(key) != 0);
}

void ConfigManager::remove(const std::string& key) {
    if (is_secret_key(key) && secrets_) {
        std::lock_guard<std::mutex> store_lock(store_mutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            settings_.erase(key);
            record_keys_.erase(key);
            secrets_changed_.insert(key);
        }
        try {
            secrets_->erase(key);
            std::lock_guard<std::mutex> lock(mutex_);
            pending_erase_.erase(key);
        } catch (const platform::SecretStoreUnavailable& e) {
            // The store may still hold the secret: owe the erase, in the file at once, so that a
            // restart neither loads the secret back nor forgets to erase it.
            std::lock_guard<std::mutex> lock(mutex_);
            secret_store_failed_locked(e);
            pending_erase_.insert(key);
            save_locked();
        }
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_secret_key(key)) secrets_changed_.insert(key);
    settings_.erase(key);
    record_keys_.erase(key);
}

Json ConfigManager::all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

void ConfigManager::reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_ = defaults_;
        record_keys_.clear();
        // A reset forgets this instance's tokens too.
        for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN})
            secrets_changed_.insert(key);
    }
    save();
}

Json ConfigManager::get_cloud_configuration() const {
    Json out = Json::object();
    for (const char* key : kCloudKeys) out[key] = get(key);
    return out;
}

void ConfigManager::apply_cloud_settings(const Serializable& team_settings) {
    for (const char* key : kCloudKeys) {
        if (team_settings.contains(key)) {
            const Json& value = team_settings[key];
            if (value.is_object())
                set(key, Serializable(value));
            else
                set(key, value);
        } else
            set(key, get(key));
    }
    save();
}

}  // namespace caldrix
