#pragma once
// ConfigManager: the per-user settings, one JSON file in the user folder and an ordered map in memory.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/serializable.h"
#include "platform/secret_store.h"

namespace caldrix {

class ConfigManager {
  public:
    // Loads the file at once. defaults: the map used when the file is missing or unreadable; file:
    // the settings file (empty: SETTINGS_FILEPATH). With a secret store, the values of the secret keys
    // ("accessToken", "refreshToken") live in the store and are never written to the file; when the
    // store does not answer they fall back to the owner-only file and one warning is logged.
    explicit ConfigManager(Json defaults = Json::object(),
                           std::filesystem::path file = std::filesystem::path(),
                           std::shared_ptr<platform::SecretStore> secrets = nullptr);
    virtual ~ConfigManager() = default;

    void load();
    // Replaces the whole file atomically (temporary file, flush, rename), owner-only permissions.
    // A failure is logged and leaves the previous file and the values in memory as they were.
    void save(bool thread_safe = true);
    // The stored value, or default_value when absent or empty ("", {}, [], false, 0, null).
    // A value stored as a record always counts as present.
    Json get(const std::string& key, bool thread_safe = true, Json default_value = nullptr) const;
    void set(const std::string& key, Json value, bool thread_safe = true);
    // Stores a record (a catalog or template reference chosen during this run).
    void set(const std::string& key, const Serializable& record, bool thread_safe = true);
    // A reference stored under key as a record (records pass unchanged; plain maps become id/name).
    std::optional<Serializable> get_reference(const std::string& key) const;
    void remove(const std::string& key);
    Json all() const;
    void reset();
    // "defaultCatalog", "bomTemplate", "thumbnailMethod", "partNumberProperty", each as get() returns it.
    Json get_cloud_configuration() const;
    // Overwrites the four team-settable keys from the team settings record, then saves.
    void apply_cloud_settings(const Serializable& team_settings);

    const std::filesystem::path& file() const { return file_; }

    // True while the secret keys are kept in the credential store (false: in the file).
    bool secrets_in_store() const;

  protected:
    // Writes the whole text to an open file; returns false on failure (errno set). Tests override it
    // to fail half way.
    virtual bool write_all(int fd, const std::string& text);

  private:
    static bool is_empty(const Json& value);
    static bool is_secret_key(const std::string& key);
    void store_secret_locked(const std::string& key, const Json& value);
    void secret_store_failed_locked(const std::exception& error);
    Json file_form_locked() const;
    void save_locked();
    void load_locked();

    std::filesystem::path file_;
    Json defaults_;
    mutable std::mutex mutex_;  // guards settings_, record_keys_ and every read and write of the file
    Json settings_;             // ordered map, file order kept
    std::set<std::string> record_keys_;               // keys whose value was stored as a record
    std::shared_ptr<platform::SecretStore> secrets_;  // null once it failed (guarded by mutex_)
};

}  // namespace caldrix
