// Windows Credential Manager: one generic credential per account, named "<service>:<account>". A
// credential holds at most CRED_MAX_CREDENTIAL_BLOB_SIZE bytes (2.5 KiB), less than a long access
// token, so a longer secret is kept in parts "<service>:<account>" (which records the number of
// parts in its comment), "<service>:<account>:1", ...
// windows.h (through windows_text.h) first: wincred.h needs its types.
#include "platform/windows_text.h"

#include <wincred.h>

#include <algorithm>
#include <vector>

#include "platform/secret_store.h"

namespace caldrix::platform {

namespace {

constexpr std::size_t PART_SIZE = CRED_MAX_CREDENTIAL_BLOB_SIZE;

// The default code is read at the place of the call, so call this straight after the function that
// failed, before another one changes the last error.
[[noreturn]] void unavailable(const std::string& what, DWORD code = ::GetLastError()) {
    throw SecretStoreUnavailable("Credential Manager: " + what + " failed: " +
                                 std::system_category().message(static_cast<int>(code)));
}

struct CredentialDeleter {
    // CredReadW returns one block that also holds the strings and the blob, so pointers taken from
    // a credential end with it.
    void operator()(CREDENTIALW* credential) const { ::CredFree(credential); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredentialDeleter>;

class CredentialManagerStore final : public SecretStore {
  public:
    explicit CredentialManagerStore(std::string service) : service_(std::move(service)) {}

    std::optional<std::string> load(const std::string& account) override {
        Credential first = read_(target_(account, 0));
        if (!first) return std::nullopt;
        std::string secret = blob_(*first);
        // The count includes the first credential, hence the loop from 1; a secret that fits in
        // one credential skips it.
        const std::size_t parts = parts_of_(*first);
        for (std::size_t i = 1; i < parts; ++i) {
            Credential part = read_(target_(account, i));
            // A part missing means a store that was interrupted: nothing usable is stored.
            if (!part) return std::nullopt;
            secret += blob_(*part);
        }
        return secret;
    }

    void store(const std::string& account, const std::string& secret) override {
        // Read before anything is written, because writing part 0 replaces the recorded count.
        const std::size_t old_parts = stored_parts_(account);
        // Rounds up: 6000 bytes with parts of 2560 give 8559 / 2560 = 3, holding 2560, 2560 and
        // 880 bytes. An empty secret would give 0, so the maximum keeps one credential for it.
        const std::size_t parts = std::max<std::size_t>(1, (secret.size() + PART_SIZE - 1) / PART_SIZE);
        // Later parts first: the first one, which says how many there are, is written last.
        for (std::size_t i = parts; i-- > 0;) {
            const std::string piece = secret.substr(i * PART_SIZE, PART_SIZE);
            // The structure takes pointers to writable text, so these are named, non-const strings
            // that live until CredWriteW returns.
            std::wstring target = target_(account, i);
            std::wstring user = win::widen(account);
            std::wstring comment = std::to_wstring(parts);
            CREDENTIALW credential{};
            credential.Type = CRED_TYPE_GENERIC;
            credential.TargetName = target.data();
            credential.UserName = user.data();
            credential.Comment = i == 0 ? comment.data() : nullptr;
            credential.CredentialBlobSize = static_cast<DWORD>(piece.size());
            credential.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(piece.data()));
            // Kept for this user's later logon sessions on this computer.
            credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
            if (!::CredWriteW(&credential, 0)) unavailable("storing a secret");
        }
        // Drops what a longer earlier secret left over: going from 3 parts to 1 removes parts 1
        // and 2.
        for (std::size_t i = parts; i < old_parts; ++i) remove_(target_(account, i));
    }

    void erase(const std::string& account) override {
        const std::size_t parts = stored_parts_(account);
        // With nothing stored the count is 0, yet part 0 is still tried; remove_ accepts that it
        // is absent.
        for (std::size_t i = 0; i < std::max<std::size_t>(parts, 1); ++i) remove_(target_(account, i));
    }

  private:
    // Reading, writing and removing all take their names from here, so a different form would
    // leave stored secrets unfound.
    std::wstring target_(const std::string& account, std::size_t part) const {
        std::string name = service_ + ":" + account;
        if (part > 0) name += ":" + std::to_string(part);
        return win::widen(name);
    }

    // Null means only that no such credential exists; other failures throw, so callers can take
    // null as "absent".
    static Credential read_(const std::wstring& target) {
        CREDENTIALW* found = nullptr;
        if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
            if (::GetLastError() == ERROR_NOT_FOUND) return nullptr;
            unavailable("reading a secret");
        }
        return Credential(found);
    }

    static void remove_(const std::wstring& target) {
        if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND)
            unavailable("removing a secret");
    }

    static std::string blob_(const CREDENTIALW& credential) {
        // The blob has no terminating zero, so its length must come from the size field.
        return std::string(reinterpret_cast<const char*>(credential.CredentialBlob), credential.CredentialBlobSize);
    }

    // A comment that is missing or does not start with a number counts as one part, and so does
    // "0", so the result is at least 1.
    static std::size_t parts_of_(const CREDENTIALW& credential) {
        if (credential.Comment == nullptr) return 1;
        try {
            return std::max<std::size_t>(1, std::stoul(win::narrow(credential.Comment)));
        } catch (const std::exception&) {
            return 1;
        }
    }

    // Returns 0 when nothing is stored, which parts_of_ alone cannot express.
    std::size_t stored_parts_(const std::string& account) const {
        Credential first = read_(target_(account, 0));
        return first ? parts_of_(*first) : 0;
    }

    std::string service_;
};

}  // namespace

std::shared_ptr<SecretStore> SecretStore::system(const std::string& service_name) {
    return std::make_shared<CredentialManagerStore>(service_name);
}

}  // namespace caldrix::platform
