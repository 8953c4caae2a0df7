#pragma once
// ConfigManager: the per-user settings, one JSON file in the user folder and an ordered map in memory.
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/serializable.h"
#include "platform/secret_store.h"

namespace caldrix {

class ConfigManager {
  public:
    // Loads the file at once. defaults: the map used when the file is missing or unreadable; file:
    // the settings file (empty: SETTINGS_FILEPATH). With a secret store, the values of the secret keys
    // ("accessToken", "refreshToken") live in the store and are never written to the file; when the
    // store does not answer they fall back to the owner-only file and one warning is logged; the next
    // write of a secret tries the store again, and once it answers the tokens move back into it.
    // Credential-store calls (slow: up to seconds over D-Bus) never run while the settings lock is
    // held, so get() stays prompt during a sign-in or a renewal.
    // A secret whose erase the store refused (sign-out while it does not answer) is remembered in the
    // settings file and erased at the next chance; until then it is never loaded back from the store.
    explicit ConfigManager(Json defaults = Json::object(),
                           std::filesystem::path file = std::filesystem::path(),
                           std::shared_ptr<platform::SecretStore> secrets = nullptr);
    virtual ~ConfigManager() = default;

    void load();
    // Replaces the whole file atomically (temporary file, flush, rename), owner-only permissions.
    // A failure is logged and leaves the previous file and the values in memory as they were; it is
    // returned in words (nothing on success) for callers that tell the user.
    // While the tokens live in the file, tokens this instance has not changed since it read the file
    // are taken from the file as it is now (and into memory), never written back from memory.
    std::optional<std::string> save(bool thread_safe = true);
    // The stored value, or default_value when absent or empty ("", {}, [], false, 0, null).
    // A value stored as a record always counts as present.
    Json get(const std::string& key, bool thread_safe = true, Json default_value = nullptr) const;
    // Texts that are not valid UTF-8 are saved with U+FFFD in place of the broken bytes.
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

    // The settings-file member that lists the secret keys whose erase from the credential store is
    // still owed; it wins over the store at the next start.
    static constexpr const char* PENDING_ERASE_KEY = "tokensToErase";

  protected:
    // Puts text in place of file in one step (throws std::system_error). Tests override it to fail.
    virtual void replace_file(const std::filesystem::path& file, std::string_view text);

  private:
    static bool is_empty(const Json& value);
    static bool is_secret_key(const std::string& key);
    // Writes (or, for an empty value, erases) one secret in the store; store_mutex_ held, mutex_ not.
    void write_secret(const std::string& key, const Json& value);
    // After a failure: pushes every secret key's current value to the store. store_mutex_ held.
    bool resync_secrets();
    void secret_store_failed_locked(const std::exception& error);
    Json file_form_locked() const;
    std::optional<std::string> save_locked();
    void take_unchanged_secrets_from_file_locked();
    // Reads the file into settings_ and pending_erase_; mutex_ held.
    void read_file_locked();

    std::filesystem::path file_;
    Json defaults_;
    // Lock order: store_mutex_ before mutex_, never the reverse.
    std::mutex store_mutex_;    // serialises the calls of secrets_ (held without mutex_ during them)
    mutable std::mutex mutex_;  // guards settings_, record_keys_, pending_erase_, store_ok_ and the file
    Json settings_;             // ordered map, file order kept
    std::set<std::string> record_keys_;    // keys whose value was stored as a record
    std::set<std::string> pending_erase_;  // secret keys the store still has to forget
    // Secret keys set or removed by this process since the file was last read or written. Only these
    // are written from memory when the tokens live in the file; the others keep the file's value,
    // which another process sharing the file (caldrix-bom renewing) may have replaced meanwhile.
    std::set<std::string> secrets_changed_;
    bool store_ok_ = true;  // false after a failed store call, until one succeeds
    const std::shared_ptr<platform::SecretStore> secrets_;  // null: tokens live in the file
};

}  // namespace caldrix
