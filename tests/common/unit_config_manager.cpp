#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "common/config_manager.h"
#include "support/temp_dir.h"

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
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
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

// Fails after writing half of the text, as a full disk would.
struct HalfWritingConfig : ConfigManager {
    using ConfigManager::ConfigManager;
    bool fail = false;
    bool write_all(int fd, const std::string& text) override {
        if (!fail) return ConfigManager::write_all(fd, text);
        ConfigManager::write_all(fd, text.substr(0, text.size() / 2));
        errno = ENOSPC;
        return false;
    }
};

TEST_F(ConfigManagerTest, SaveFailingHalfWayLeavesPreviousFileIntact) {
    HalfWritingConfig config({}, file);
    config.set("environment", "Stage");
    config.save();
    const std::string before = test::read_file(file);
    config.fail = true;
    config.set("kicadCli", std::string(10000, 'x'));
    config.save();
    EXPECT_EQ(test::read_file(file), before);
    EXPECT_EQ(config.get("kicadCli"), std::string(10000, 'x'));  // memory unchanged
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename(), "caldrix_settings.json") << "temporary file left behind";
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

}  // namespace
}  // namespace caldrix
