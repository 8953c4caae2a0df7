#include "common/config_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/constants.h"
#include "common/logger.h"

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

}  // namespace

ConfigManager::ConfigManager(Json defaults, std::filesystem::path file,
                             std::shared_ptr<platform::SecretStore> secrets)
    : file_(file.empty() ? constants::SETTINGS_FILEPATH() : std::move(file)),
      defaults_(defaults.is_object() ? std::move(defaults) : Json::object()),
      settings_(Json::object()),
      secrets_(std::move(secrets)) {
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
    return secrets_ != nullptr;
}

void ConfigManager::secret_store_failed_locked(const std::exception& error) {
    // Tokens still have to survive a restart: keep them in the owner-only file from now on.
    CLOG_WARNING(
        config_log(),
        "No credential store answered ({}); sign-in tokens are kept in the owner-only settings file {}",
        error.what(), file_.string());
    secrets_.reset();
}

void ConfigManager::store_secret_locked(const std::string& key, const Json& value) {
    if (!secrets_) return;
    try {
        if (value.is_string() && !value.get_ref<const std::string&>().empty())
            secrets_->store(key, value.get<std::string>());
        else
            secrets_->erase(key);
    } catch (const platform::SecretStoreUnavailable& e) {
        secret_store_failed_locked(e);
    }
}

void ConfigManager::load() {
    std::lock_guard<std::mutex> lock(mutex_);
    load_locked();
}

void ConfigManager::load_locked() {
    record_keys_.clear();
    std::error_code ec;
    if (!std::filesystem::exists(file_, ec)) {
        settings_ = defaults_;
    } else {
        try {
            std::ifstream in(file_, std::ios::binary);
            if (!in) throw last_error("cannot open " + file_.string());
            std::stringstream buffer;
            buffer << in.rdbuf();
            Json parsed = Json::parse(buffer.str());
            if (!parsed.is_object())
                throw std::runtime_error("the settings file does not hold a JSON object");
            settings_ = std::move(parsed);
        } catch (const std::exception& e) {
            CLOG_ERROR(config_log(), "ConfigManager: Failed to read config file ({}), using defaults.",
                       e.what());
            settings_ = defaults_;
        }
    }
    if (!secrets_) return;
    // Tokens left in the file (an earlier fall-back) move to the store; the next save drops them.
    for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN}) {
        try {
            auto in_file = settings_.find(key);
            if (in_file != settings_.end() && in_file->is_string() &&
                !in_file->get_ref<const std::string&>().empty()) {
                secrets_->store(key, in_file->get<std::string>());
            } else if (auto stored = secrets_->load(key)) {
                settings_[key] = *stored;
            }
        } catch (const platform::SecretStoreUnavailable& e) {
            secret_store_failed_locked(e);
            return;
        }
    }
}

Json ConfigManager::file_form_locked() const {
    if (!secrets_) return settings_;
    Json out = Json::object();
    for (const auto& [key, value] : settings_.items())
        if (!is_secret_key(key)) out[key] = value;
    return out;
}

bool ConfigManager::write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void ConfigManager::save(bool thread_safe) {
    if (!thread_safe) return save_locked();
    std::lock_guard<std::mutex> lock(mutex_);
    save_locked();
}

void ConfigManager::save_locked() {
    // Written to a temporary file beside the settings file and renamed over it, so a crash or a full
    // disk never leaves a half-written file; created owner-only because it may hold tokens.
    std::string tmp;
    int fd = -1;
    try {
        const std::string text = file_form_locked().dump(4, ' ', false);
        std::filesystem::create_directories(file_.parent_path());
        tmp = file_.string() + ".tmp-XXXXXX";
        fd = ::mkstemp(tmp.data());
        if (fd < 0) throw last_error("cannot create a temporary file beside " + file_.string());
        ::fchmod(fd, 0600);
        if (!write_all(fd, text)) throw last_error("cannot write " + tmp);
        if (::fsync(fd) != 0) throw last_error("cannot flush " + tmp);
        if (::close(fd) != 0) {
            fd = -1;
            throw last_error("cannot close " + tmp);
        }
        fd = -1;
        if (::rename(tmp.c_str(), file_.c_str()) != 0) throw last_error("cannot replace " + file_.string());
        tmp.clear();
    } catch (const std::exception& e) {
        if (fd >= 0) ::close(fd);
        if (!tmp.empty()) ::unlink(tmp.c_str());
        CLOG_ERROR(config_log(), "ConfigManager: Failed to write config file: {}", e.what());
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
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (thread_safe) lock.lock();
    if (is_secret_key(key)) store_secret_locked(key, value);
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
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_secret_key(key) && secrets_) {
        try {
            secrets_->erase(key);
        } catch (const platform::SecretStoreUnavailable& e) {
            secret_store_failed_locked(e);
        }
    }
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
