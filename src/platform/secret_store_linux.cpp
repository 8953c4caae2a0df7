// Secret Service (GNOME Keyring, KWallet, KeePassXC, ...) through libsecret.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/secret_store.h"

namespace caldrix::platform {

namespace {

// A call that finds no Secret Service may otherwise wait for D-Bus activation or an unlock prompt that
// nobody can answer; past this, the store counts as unavailable.
constexpr std::chrono::seconds CALL_LIMIT{5};

// Built once and shared by load, store and erase. Lookups match the schema name as well as the
// attributes, so changing either would leave secrets already stored unfound.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema out{};
        out.name = "io.caldrix.KiCadIntegration.Secret";
        out.flags = SECRET_SCHEMA_NONE;
        out.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        out.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // The null name ends the attribute list.
        out.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return out;
    }();
    return &s;
}

// Cancels the call's GCancellable when it outlives CALL_LIMIT.
class Deadline {
  public:
    // Each call to the store makes its own Deadline, so the limit runs from here, on a separate
    // thread, while the caller is blocked inside libsecret.
    Deadline() : cancellable_(g_cancellable_new()), watcher_([this] { watch(); }) {}
    ~Deadline() {
        {
            // done_ must change under the mutex, or the watcher could test it, miss the
            // notification and sleep on until the limit.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        // Joined before the unref, because the watcher may still be cancelling the object.
        watcher_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_) != FALSE; }

  private:
    void watch() {
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate's value, so false means the limit passed with the call
        // still open. The predicate also covers a spurious wake-up and a done_ set before the wait
        // began.
        if (!wake_.wait_for(lock, CALL_LIMIT, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    }

    GCancellable* cancellable_;
    std::mutex mutex_;  // guards done_
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;  // last: starts once the members above exist
};

// Takes over error and frees it once its message is copied. The action completes the sentence, as
// in "could not be read: it did not answer within 5 seconds".
[[noreturn]] void fail(const char* action, GError* error, const Deadline& deadline) {
    std::string text = std::string("The credential store could not ") + action + ": ";
    // Tested first, since a cancelled call usually reports an error too, and its text would speak
    // of cancelling instead of the time limit.
    if (deadline.expired())
        text += "it did not answer within " + std::to_string(CALL_LIMIT.count()) + " seconds";
    else if (error != nullptr)
        text += error->message;
    else
        text += "no Secret Service answered";
    if (error != nullptr) g_error_free(error);
    throw SecretStoreUnavailable(text);
}

class LibsecretStore final : public SecretStore {
  public:
    explicit LibsecretStore(std::string service) : service_(std::move(service)) {}

    std::optional<std::string> load(const std::string& account) override {
        Deadline deadline;
        GError* error = nullptr;
        // The attributes are name and value pairs closed by a null pointer; the names must be
        // those in schema().
        gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service",
                                                    service_.c_str(), "account", account.c_str(), nullptr);
        // An expired deadline counts as a failure even when a secret came back, so that secret is
        // freed before fail throws.
        if (error != nullptr || deadline.expired()) {
            if (secret != nullptr) secret_password_free(secret);
            fail("be read", error, deadline);
        }
        // Null without an error means that nothing is stored for the account.
        if (secret == nullptr) return std::nullopt;
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    void store(const std::string& account, const std::string& secret) override {
        Deadline deadline;
        GError* error = nullptr;
        // The label is what keyring programs show to the user; lookups here go by the attributes.
        const std::string label = service_ + " " + account;
        // A secret already stored under the same attributes is replaced, so no erase is needed
        // first.
        const gboolean ok = secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), deadline.cancellable(),
            &error, "service", service_.c_str(), "account", account.c_str(), nullptr);
        if (!ok || error != nullptr || deadline.expired()) fail("store a secret", error, deadline);
    }

    void erase(const std::string& account) override {
        Deadline deadline;
        GError* error = nullptr;
        // FALSE without an error: nothing was stored, which is fine.
        secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", service_.c_str(),
                                   "account", account.c_str(), nullptr);
        if (error != nullptr || deadline.expired()) fail("remove a secret", error, deadline);
    }

  private:
    const std::string service_;
};

}  // namespace

// Nothing is contacted here; a missing Secret Service shows up at the first load, store or erase.
std::shared_ptr<SecretStore> SecretStore::system(const std::string& service_name) {
    return std::make_shared<LibsecretStore>(service_name);
}

}  // namespace caldrix::platform
