// macOS Keychain: one generic password per account, under the service name.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "platform/secret_store.h"

namespace caldrix::platform {

namespace {

// Releases a Core Foundation object when it goes.
template <typename T>
struct Owned {
    // Must be a reference the holder has to release, as Core Foundation's Create and Copy
    // functions return. Copying an Owned would release the same reference twice.
    T ref = nullptr;
    ~Owned() {
        // CFRelease must not be given null, which ref still is when a call delivered no object.
        if (ref != nullptr) CFRelease(ref);
    }
};

// The caller owns the returned string and has to release it; query_ does so through Owned.
CFStringRef text(const std::string& value) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(value.data()),
                                   static_cast<CFIndex>(value.size()), kCFStringEncodingUTF8, false);
}

[[noreturn]] void unavailable(const std::string& what, OSStatus status) {
    Owned<CFStringRef> message{SecCopyErrorMessageString(status, nullptr)};
    // Starts as an empty string, so that the exception still carries the step and the status
    // number when the system has no message for it.
    char buffer[512] = "";
    if (message.ref != nullptr) CFStringGetCString(message.ref, buffer, sizeof buffer, kCFStringEncodingUTF8);
    throw SecretStoreUnavailable("Keychain: " + what + " failed (" + std::to_string(status) + ") " + buffer);
}

class KeychainStore final : public SecretStore {
  public:
    explicit KeychainStore(std::string service) : service_(std::move(service)) {}

    std::optional<std::string> load(const std::string& account) override {
        Owned<CFMutableDictionaryRef> query{query_(account)};
        // Asking for the data alone, with a limit of one match, makes the result a single CFData,
        // which the cast below relies on.
        CFDictionarySetValue(query.ref, kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query.ref, kSecMatchLimit, kSecMatchLimitOne);
        Owned<CFTypeRef> found;
        const OSStatus status = SecItemCopyMatching(query.ref, &found.ref);
        // A missing item is an ordinary answer, so it is sorted out before other statuses become
        // exceptions.
        if (status == errSecItemNotFound) return std::nullopt;
        if (status != errSecSuccess) unavailable("reading a secret", status);
        const auto data = static_cast<CFDataRef>(found.ref);
        // Copies the bytes while found still holds the data; it is released on return.
        return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                           static_cast<std::size_t>(CFDataGetLength(data)));
    }

    void store(const std::string& account, const std::string& secret) override {
        Owned<CFDataRef> data{CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(secret.data()),
                                           static_cast<CFIndex>(secret.size()))};
        Owned<CFMutableDictionaryRef> query{query_(account)};
        // Holds only what is to change; the item to be changed is picked by query.
        Owned<CFMutableDictionaryRef> update{CFDictionaryCreateMutable(
            kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks)};
        CFDictionarySetValue(update.ref, kSecValueData, data.ref);
        // Updating comes first because SecItemAdd refuses an item that already exists. Only when
        // there is none does the same query, now with the value added, serve to create it.
        OSStatus status = SecItemUpdate(query.ref, update.ref);
        if (status == errSecItemNotFound) {
            CFDictionarySetValue(query.ref, kSecValueData, data.ref);
            status = SecItemAdd(query.ref, nullptr);
        }
        if (status != errSecSuccess) unavailable("storing a secret", status);
    }

    void erase(const std::string& account) override {
        Owned<CFMutableDictionaryRef> query{query_(account)};
        const OSStatus status = SecItemDelete(query.ref);
        // An absent item counts as removed, as the interface promises.
        if (status != errSecSuccess && status != errSecItemNotFound) unavailable("removing a secret", status);
    }

  private:
    // The class, service and account that together identify one item; load and store add their own
    // keys to the result. The caller owns the dictionary and must release it.
    CFMutableDictionaryRef query_(const std::string& account) const {
        CFMutableDictionaryRef query = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                                 &kCFTypeDictionaryValueCallBacks);
        // Both strings may be released at the end of this method, since the dictionary's type
        // callbacks make it retain the values it is given.
        Owned<CFStringRef> service{text(service_)};
        Owned<CFStringRef> name{text(account)};
        CFDictionarySetValue(query, kSecClass, kSecClassGenericPassword);
        CFDictionarySetValue(query, kSecAttrService, service.ref);
        CFDictionarySetValue(query, kSecAttrAccount, name.ref);
        return query;
    }

    std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> SecretStore::system(const std::string& service_name) {
    return std::make_shared<KeychainStore>(service_name);
}

}  // namespace caldrix::platform
