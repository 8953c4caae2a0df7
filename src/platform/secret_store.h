#pragma once
// The operating system's credential store (Linux: Secret Service through libsecret; Windows: Credential
// Manager; macOS: Keychain). Secrets are filed under the program's service name and an account name.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace caldrix::platform {

// No credential store answers (no Secret Service on the session bus, locked keyring, ...).
class SecretStoreUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // std::nullopt when nothing is stored for the account. Throws SecretStoreUnavailable.
    virtual std::optional<std::string> load(const std::string& account) = 0;
    // Throws SecretStoreUnavailable.
    virtual void store(const std::string& account, const std::string& secret) = 0;
    // Removing an absent secret is not an error. Throws SecretStoreUnavailable.
    virtual void erase(const std::string& account) = 0;

    // The platform's store for this user, filed under service_name.
    static std::shared_ptr<SecretStore> system(const std::string& service_name = "caldrix_kicad_integration");
};

}  // namespace caldrix::platform
