#pragma once
// A credential store that lives only as long as the process: for tokens handed in from the
// environment (CI), which must neither be written anywhere nor replace the user's stored ones.
#include <map>
#include <mutex>

#include "platform/secret_store.h"

namespace caldrix::platform {

class MemorySecretStore : public SecretStore {
public:
    std::optional<std::string> load(const std::string& account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = secrets_.find(account);
        return it == secrets_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void store(const std::string& account, const std::string& secret) override {
        std::lock_guard<std::mutex> lock(mutex_);
        secrets_[account] = secret;
    }
    void erase(const std::string& account) override {
        std::lock_guard<std::mutex> lock(mutex_);
        secrets_.erase(account);
    }

private:
    std::mutex mutex_;  // guards secrets_
    std::map<std::string, std::string> secrets_;
};

}  // namespace caldrix::platform
