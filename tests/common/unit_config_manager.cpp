#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/common_helper.h"
#include "common/config_manager.h"
#include "common/constants.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix {
namespace {

struct ConfigManagerTest : ::testing::Test {
    test::TempDir dir;
    std::filesystem::path file = dir / "caldrix_settings.json";
};

TEST_F(ConfigManagerTest, MissingFileGivesEmptyStoreAndFirstSaveCreatesOwnerOnlyFile) {
    ConfigManager config({}, file);
    EXPECT_EQ(config.get("kicadCli", true, "fallback"), "fallback");
    config.set("environment", "Stage");
    config.save();
    if (!CommonHelper::is_windows()) {  // (Windows: the user's own folder keeps it private)
        struct stat st {};
        ASSERT_EQ(stat(file.string().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
    }
    EXPECT_EQ(test::read_file(file), "{\n    \"environment\": \"Stage\"\n}");
}

TEST_F(ConfigManagerTest, RoundTripKeepsOrderAndWritesNonAsciiRaw) {
    {
        ConfigManager config({}, file);
        config.set("environment", "Production");
        config.set("defaultCatalog", Serializable{{"id", nullptr}, {"name", "K\xC3\xBChlk\xC3\xB6rper"}});
        config.set("kicadCli", "/usr/bin/kicad-cli");
        config.set("environment", "Stage");  // keeps its first position
        config.remove("kicadCli");
        config.set("kicadCli", "/opt/kicad-cli");  // moves to the end
        config.save();
    }
    EXPECT_EQ(
        test::read_file(file),
        "{\n    \"environment\": \"Stage\",\n    \"defaultCatalog\": {\n        \"id\": null,\n"
        "        \"name\": \"K\xC3\xBChlk\xC3\xB6rper\"\n    },\n    \"kicadCli\": \"/opt/kicad-cli\"\n}");
    ConfigManager reloaded({}, file);
    EXPECT_EQ(reloaded.get("defaultCatalog")["name"], "K\xC3\xBChlk\xC3\xB6rper");
    EXPECT_EQ(reloaded.get_reference("defaultCatalog")->toJson(),
              R"({"id": null, "name": "K\u00fchlk\u00f6rper"})");
}

TEST_F(ConfigManagerTest, GetTreatsEmptyValuesAsAbsentExceptRecords) {
    ConfigManager config({}, file);
    const std::map<std::string, Json> empty{
        {"s", ""}, {"o", Json::object()}, {"a", Json::array()}, {"f", false}, {"z", 0}, {"n", nullptr}};
    for (const auto& [key, value] : empty) {
        config.set(key, value);
        EXPECT_EQ(config.get(key, true, "x"), "x") << key;
    }
    config.set("blank", " ");
    EXPECT_EQ(config.get("blank", true, "x"), " ");
    config.set("record", Serializable());
    EXPECT_EQ(config.get("record", true, "x"), Json::object());
}

TEST_F(ConfigManagerTest, BrokenFileGivesDefaultsAndIsReplacedOnNextSave) {
    test::write_file(file, "{\"environment\": \"Stage\",");
    ConfigManager config(Json{{"environment", "Production"}}, file);
    EXPECT_EQ(config.get("environment"), "Production");
    EXPECT_EQ(test::read_file(file), "{\"environment\": \"Stage\",");  // untouched until saved
    config.set("kicadProject", "/p/x.kicad_pro");
    config.save();
    ConfigManager reloaded({}, file);
    EXPECT_EQ(reloaded.get("kicadProject"), "/p/x.kicad_pro");
    EXPECT_EQ(reloaded.get("environment"), "Production");
}

// A save that fails as on a full disk (the platform layer's test shows the file itself stays whole).
struct FailingConfig : ConfigManager {
    using ConfigManager::ConfigManager;
    bool fail = false;
    void replace_file(const std::filesystem::path& file, std::string_view text) override {
        if (fail) throw std::system_error(ENOSPC, std::generic_category(), "cannot write " + file.string());
        ConfigManager::replace_file(file, text);
    }
};

TEST_F(ConfigManagerTest, AFailedSaveKeepsThePreviousFileAndTheValuesInMemory) {
    FailingConfig config({}, file);
    config.set("environment", "Stage");
    config.save();
    const std::string before = test::read_file(file);
    config.fail = true;
    config.set("kicadCli", std::string(10000, 'x'));
    config.save();
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(config.get("kicadCli"), std::string(10000, 'x'));  // memory unchanged
    config.fail = false;
    config.save();
    EXPECT_EQ(ConfigManager({}, file).get("kicadCli"), std::string(10000, 'x'));
}

TEST_F(ConfigManagerTest, ApplyCloudSettingsOverwritesTheFourKeysAndSaves) {
    ConfigManager config({}, file);
    config.set("bomTemplate", Json{{"id", "t1"}, {"name", "Std"}});
    config.set("thumbnailMethod", "Schematic Library Images");
    config.set("partNumberProperty", "");
    config.apply_cloud_settings(
        Serializable{{"thumbnailMethod", nullptr}, {"defaultCatalog", Json{{"id", "c"}, {"name", "Main"}}}});
    const Json cloud = config.get_cloud_configuration();
    EXPECT_EQ(
        to_json_text(cloud),
        R"({"defaultCatalog": {"id": "c", "name": "Main"}, "bomTemplate": {"id": "t1", "name": "Std"}, "thumbnailMethod": null, "partNumberProperty": null})");
    ConfigManager reloaded({}, file);
    EXPECT_EQ(reloaded.get("defaultCatalog")["name"], "Main");
    EXPECT_TRUE(reloaded.all()["partNumberProperty"].is_null());
}

// An in-memory credential store, switchable to "unavailable".
struct MemoryStore : platform::SecretStore {
    std::map<std::string, std::string> secrets;
    bool available = true;
    std::optional<std::string> load(const std::string& account) override {
        check();
        auto it = secrets.find(account);
        return it == secrets.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void store(const std::string& account, const std::string& secret) override {
        check();
        secrets[account] = secret;
    }
    void erase(const std::string& account) override {
        check();
        secrets.erase(account);
    }
    void check() const {
        if (!available) throw platform::SecretStoreUnavailable("no secret service");
    }
};

TEST_F(ConfigManagerTest, TokensGoToTheCredentialStoreNeverToTheFile) {
    auto store = std::make_shared<MemoryStore>();
    {
        ConfigManager config({}, file, store);
        config.set("accessToken", "eyJhbGciOi.access.sig");
        config.set("refreshToken", "refresh-secret");
        config.set("environment", "Stage");
        config.save();
    }
    EXPECT_EQ(test::read_file(file).find("secret"), std::string::npos);
    EXPECT_EQ(test::read_file(file).find("access"), std::string::npos);
    EXPECT_EQ(store->secrets["refreshToken"], "refresh-secret");
    ConfigManager reloaded({}, file, store);
    EXPECT_EQ(reloaded.get("accessToken"), "eyJhbGciOi.access.sig");
    reloaded.remove("accessToken");
    EXPECT_EQ(store->secrets.count("accessToken"), 0u);
}

TEST_F(ConfigManagerTest, TokensFallBackToTheFileWhenNoStoreAnswersAndMoveBackLater) {
    auto store = std::make_shared<MemoryStore>();
    store->available = false;
    {
        ConfigManager config({}, file, store);
        EXPECT_FALSE(config.secrets_in_store());
        config.set("refreshToken", "refresh-secret");
        config.save();
    }
    EXPECT_NE(test::read_file(file).find("refresh-secret"), std::string::npos);
    store->available = true;
    ConfigManager config({}, file, store);
    EXPECT_TRUE(config.secrets_in_store());
    EXPECT_EQ(store->secrets["refreshToken"], "refresh-secret");
    config.save();
    EXPECT_EQ(test::read_file(file).find("refresh-secret"), std::string::npos);
    EXPECT_EQ(config.get("refreshToken"), "refresh-secret");
}

// A credential store that fails on demand (as a keyring behind an unanswered unlock prompt does) and
// can hold a call until the test lets it go.
struct ScriptedStore : platform::SecretStore {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::string> secrets;
    int failures_left = 0;    // the next calls that fail (-1: every call)
    bool fail_erase = false;  // every erase fails
    bool hold_store = false;  // store() waits until released (or test::WAIT_LIMIT)
    bool holding = false;
    bool released = false;
    bool held_call_timed_out = false;  // the held call ran into its limit

    std::optional<std::string> load(const std::string& account) override {
        std::lock_guard lock(mutex);
        check();
        auto it = secrets.find(account);
        return it == secrets.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void store(const std::string& account, const std::string& secret) override {
        std::unique_lock lock(mutex);
        if (hold_store) {
            holding = true;
            changed.notify_all();
            held_call_timed_out = !changed.wait_for(lock, test::WAIT_LIMIT, [&] { return released; });
            holding = false;
        }
        check();
        secrets[account] = secret;
    }
    void erase(const std::string& account) override {
        std::lock_guard lock(mutex);
        if (fail_erase) throw platform::SecretStoreUnavailable("the erase timed out");
        check();
        secrets.erase(account);
    }
    void check() {
        if (failures_left == 0) return;
        if (failures_left > 0) --failures_left;
        throw platform::SecretStoreUnavailable("did not answer within 5 seconds");
    }
    std::size_t count(const std::string& account) {
        std::lock_guard lock(mutex);
        return secrets.count(account);
    }
};

TEST_F(ConfigManagerTest, SignOutSticksWhenTheStoreFailsDuringTheErase) {
    struct Case {
        const char* name;
        bool store_answers_at_next_start;
    };
    for (const Case c : {Case{"store back at next start", true}, Case{"store still failing", false}}) {
        std::filesystem::remove(file);
        auto store = std::make_shared<ScriptedStore>();
        {
            ConfigManager config({}, file, store);
            config.set("accessToken", "eyJ.access.sig");
            config.set("refreshToken", "refresh-secret");
            config.save();
            store->fail_erase = true;
            config.remove("accessToken");
            config.remove("refreshToken");
            config.save();
        }
        store->fail_erase = !c.store_answers_at_next_start;
        {
            ConfigManager restarted({}, file, store);
            EXPECT_TRUE(restarted.get("accessToken").is_null()) << c.name;
            EXPECT_TRUE(restarted.get("refreshToken").is_null()) << c.name;
            EXPECT_FALSE(restarted.all().contains(ConfigManager::PENDING_ERASE_KEY)) << c.name;
            const std::size_t left = c.store_answers_at_next_start ? 0u : 1u;
            EXPECT_EQ(store->count("accessToken"), left) << c.name;
            EXPECT_EQ(store->count("refreshToken"), left) << c.name;
            restarted.save();
        }
        // Once the store answers, the owed erase is done and its marker leaves the file.
        store->fail_erase = false;
        {
            ConfigManager later({}, file, store);
            later.save();
        }
        EXPECT_EQ(store->count("refreshToken"), 0u) << c.name;
        EXPECT_EQ(test::read_file(file).find(ConfigManager::PENDING_ERASE_KEY), std::string::npos) << c.name;
    }
}

TEST_F(ConfigManagerTest, OneStoreFailureDoesNotKeepTokensInTheFileForTheRestOfTheRun) {
    auto store = std::make_shared<ScriptedStore>();
    ConfigManager config({}, file, store);
    store->failures_left = 1;  // one unlock prompt nobody answered
    config.set("accessToken", "eyJ.access.sig");
    EXPECT_FALSE(config.secrets_in_store());
    config.set("refreshToken", "refresh-secret");
    EXPECT_TRUE(config.secrets_in_store());
    config.save();
    EXPECT_EQ(test::read_file(file).find("secret"), std::string::npos);
    EXPECT_EQ(test::read_file(file).find("access"), std::string::npos);
    EXPECT_EQ(store->secrets["accessToken"], "eyJ.access.sig");
    EXPECT_EQ(store->secrets["refreshToken"], "refresh-secret");
}

TEST_F(ConfigManagerTest, SettingsStayReadableWhileTheCredentialStoreIsSlow) {
    auto store = std::make_shared<ScriptedStore>();
    ConfigManager config({}, file, store);
    config.set("environment", "Stage");
    store->hold_store = true;
    std::thread renewal([&] { config.set("accessToken", "eyJ.renewed.sig"); });
    {
        std::unique_lock lock(store->mutex);
        EXPECT_TRUE(test::wait_until("the renewal's call to the credential store", store->changed, lock,
                                     [&] { return store->holding; }));
    }
    // While the store call hangs, reading and saving other settings goes on.
    const Json environment = config.get("environment");
    config.save();
    {
        std::lock_guard lock(store->mutex);
        store->released = true;  // only reached here if get() and save() did not wait for the store
    }
    store->changed.notify_all();
    renewal.join();
    EXPECT_EQ(environment, "Stage");
    EXPECT_FALSE(store->held_call_timed_out) << "get() or save() waited for the credential store";
    EXPECT_TRUE(config.secrets_in_store());
    EXPECT_EQ(store->secrets["accessToken"], "eyJ.renewed.sig");
}

TEST_F(ConfigManagerTest, ASaveNeverWritesBackTokensAnotherProcessRenewedInTheSharedFile) {
    // Tokens in the file (no credential store here, or one that does not answer): the desktop
    // program and a caldrix-bom run share the file, and the run renews while the program is open.
    auto failing = std::make_shared<MemoryStore>();
    failing->available = false;
    for (std::shared_ptr<platform::SecretStore> store :
         {std::shared_ptr<platform::SecretStore>(), std::shared_ptr<platform::SecretStore>(failing)}) {
        SCOPED_TRACE(store ? "store not answering" : "no store");
        std::filesystem::remove(file);
        {
            ConfigManager first_sign_in({}, file, store);
            first_sign_in.set("refreshToken", "refresh-1");
            first_sign_in.set("accessToken", "access-1");
            first_sign_in.save();
        }
        ConfigManager desktop({}, file, store);
        {
            ConfigManager run({}, file, store);
            run.set("accessToken", "access-2");
            run.set("refreshToken", "refresh-2");
            run.save();
        }
        desktop.set("bomTemplate", "Default");
        desktop.save();
        const Json saved = Json::parse(test::read_file(file));
        EXPECT_EQ(saved["refreshToken"], "refresh-2");
        EXPECT_EQ(saved["accessToken"], "access-2");
        EXPECT_EQ(saved["bomTemplate"], "Default");
        EXPECT_EQ(desktop.get("refreshToken"), "refresh-2");
        // Its own renewal or sign-out is written as it is.
        desktop.set("refreshToken", "refresh-3");
        desktop.remove("accessToken");
        desktop.save();
        const Json after = Json::parse(test::read_file(file));
        EXPECT_EQ(after["refreshToken"], "refresh-3");
        EXPECT_FALSE(after.contains("accessToken"));
    }
}

TEST_F(ConfigManagerTest, DeeplyNestedSettingsFileIsRefusedLikeAnUnreadableOne) {
    // Copies and the save's dump recurse over a loaded value: nesting this deep would end the program
    // on any thread's stack.
    constexpr std::size_t depth = 1'000'000;
    test::write_file(file, "{\"environment\": \"Stage\", \"kicadCli\": " + std::string(depth, '[') +
                               std::string(depth, ']') + "}");
    ConfigManager config({{"environment", "Production"}}, file);
    EXPECT_EQ(config.get("environment"), "Production");  // the defaults, as for any unreadable file
    EXPECT_TRUE(config.get("kicadCli").is_null());
    config.save();
    EXPECT_EQ(test::read_file(file), "{\n    \"environment\": \"Production\"\n}");
}

TEST_F(ConfigManagerTest, ReadErrorNamesKindAndPositionButNeverTheText) {
    const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJyZWFkLWVycm9yIn0.cmVhZC1lcnJvcg";
    test::write_file(file, "{\"environment\": \"Stage\", \"accessToken\": \"" + token);
    ConfigManager config({}, file);
    EXPECT_TRUE(config.get("environment").is_null());
    const std::string log = test::read_file(constants::LOG_FOLDER() / std::string(constants::LOG_FILE_NAME));
    EXPECT_NE(log.find("Failed to read config file (not valid JSON: syntax error 101 at byte"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(token.substr(0, 30)), std::string::npos) << log;
}

TEST_F(ConfigManagerTest, ValueWithBrokenUtf8DoesNotStopLaterSaves) {
    ConfigManager config({}, file);
    config.set("kicadProject", "/home/j\xF6rg/board.kicad_pro");  // Latin-1, not UTF-8
    config.save();
    config.set("environment", "Stage");
    config.save();
    ConfigManager reloaded({}, file);
    EXPECT_EQ(reloaded.get("environment"), "Stage");
    EXPECT_EQ(reloaded.get("kicadProject"), "/home/j\xEF\xBF\xBDrg/board.kicad_pro");
}

}  // namespace
}  // namespace caldrix
