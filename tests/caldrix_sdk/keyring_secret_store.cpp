// The libsecret credential store against a real gnome-keyring daemon, and without one; a whole session
// with the tokens in the keyring leaves no secret in the settings file or the log.
//
// A keyring needs its own D-Bus session: the tests below named KeyringSession.DISABLED_* run only in a
// copy of this program that a test starts under dbus-run-session, after gnome-keyring-daemon has
// created and unlocked a login keyring in a private folder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

#include "common/jwt_helper.h"
#include "platform/secret_store.h"
#include "service_fixture.h"

namespace caldrix::test {
namespace {

// Runs the named test of this program in a fresh D-Bus session; with unlock, a gnome-keyring daemon
// with an unlocked login keyring answers there, else one that has no keyring at all. Returns the
// exit status of the copy.
int run_in_keyring_session(const std::string& test_name, bool unlock) {
    TempDir home("caldrix-keyring");
    const std::string script =
        std::string(unlock ? "printf %s \"$CALDRIX_KEYRING_PASSWORD\" | gnome-keyring-daemon --unlock "
                             "--components=secrets >/dev/null || exit 90\n"
                           : "gnome-keyring-daemon --start --components=secrets >/dev/null || exit 90\n") +
        "exec \"$0\" --gtest_also_run_disabled_tests --gtest_filter=\"$1\"\n";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::filesystem::create_directories(home / "run");
        std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
        setenv("HOME", home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
        setenv("CALDRIX_KEYRING_PASSWORD", "keyring-test-password", 1);
        setenv("CALDRIX_IN_KEYRING_SESSION", "1", 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        const std::string filter = "KeyringSession.DISABLED_" + test_name;
        execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script.c_str(), self.c_str(),
               filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void require_keyring_session() {
    if (std::getenv("CALDRIX_IN_KEYRING_SESSION") == nullptr)
        GTEST_FAIL() << "runs only inside the session that KeyringTest starts";
}

std::string unique_service() {
    return "caldrix-test-" + std::to_string(getpid());
}

// ---- started in this process ------------------------------------------------------------------------

TEST(KeyringTest, StoreReadAndEraseInGnomeKeyring) {
    EXPECT_EQ(run_in_keyring_session("StoreReadAndErase", true), 0);
}

TEST(KeyringTest, LockedKeyringRefusesToStore) {
    EXPECT_EQ(run_in_keyring_session("LockedKeyringRefuses", false), 0);
}

TEST(KeyringTest, FullSessionKeepsSecretsOutOfTheSettingsFileAndLog) {
    EXPECT_EQ(run_in_keyring_session("FullSessionKeepsSecretsOutOfFiles", true), 0);
}

TEST(KeyringTest, WithoutSecretServiceTheStoreFailsAndTokensFallBackToTheFile) {
    // No session bus at all, then a bus address nobody listens on: each call fails at once, and only
    // with SecretStoreUnavailable (a hang would end in the test's time-out).
    unsetenv("DISPLAY");
    for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/caldrix-bus"}) {
        if (address == nullptr)
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
        auto store = platform::SecretStore::system(unique_service());
        EXPECT_THROW(store->store("accessToken", "x"), platform::SecretStoreUnavailable);
        EXPECT_THROW(store->load("accessToken"), platform::SecretStoreUnavailable);
        EXPECT_THROW(store->erase("accessToken"), platform::SecretStoreUnavailable);
    }

    // The settings store then keeps the tokens in its owner-only file and says so once.
    TempDir dir;
    const auto file = dir / "caldrix_settings.json";
    ConfigManager config(Json::object(), file, platform::SecretStore::system(unique_service()));
    config.set(ConfigKeys::ACCESS_TOKEN, std::string("access-fallback"));
    config.set(ConfigKeys::REFRESH_TOKEN, std::string("refresh-fallback"));
    config.save();
    EXPECT_FALSE(config.secrets_in_store());
    EXPECT_EQ(Json::parse(read_file(file))["accessToken"], "access-fallback");
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string log = read_file(log_file());
    const std::string warning = "No credential store answered";
    const auto first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "one warning only";
}

// ---- inside the keyring session -----------------------------------------------------------------------

TEST(KeyringSession, DISABLED_StoreReadAndErase) {
    require_keyring_session();
    auto store = platform::SecretStore::system(unique_service());
    auto other = platform::SecretStore::system(unique_service() + "-other");
    EXPECT_EQ(store->load("accessToken"), std::nullopt);
    EXPECT_NO_THROW(store->erase("accessToken")) << "erasing nothing is fine";

    const std::string secret = "eyJ.h\xc3\xa9llo w\xc3\xb6rld.sig\"\\";
    store->store("accessToken", secret);
    store->store("refreshToken", "r1");
    other->store("accessToken", "someone else's");
    EXPECT_EQ(store->load("accessToken"), secret);
    EXPECT_EQ(store->load("refreshToken"), "r1");
    EXPECT_EQ(other->load("accessToken"), "someone else's");

    store->store("refreshToken", "r2");
    EXPECT_EQ(store->load("refreshToken"), "r2") << "a second store replaces";
    store->erase("accessToken");
    EXPECT_EQ(store->load("accessToken"), std::nullopt);
    EXPECT_EQ(other->load("accessToken"), "someone else's");
    // Another handle (as after a restart) reads what the first one stored.
    EXPECT_EQ(platform::SecretStore::system(unique_service())->load("refreshToken"), "r2");
}

TEST(KeyringSession, DISABLED_LockedKeyringRefuses) {
    require_keyring_session();
    auto store = platform::SecretStore::system(unique_service());
    EXPECT_THROW(store->store("accessToken", "x"), platform::SecretStoreUnavailable);
}

TEST(KeyringSession, DISABLED_FullSessionKeepsSecretsOutOfFiles) {
    require_keyring_session();
    substitute::SubstituteServer server;
    server.start();
    TempDir dir;
    const auto settings = dir / "caldrix_settings.json";
    std::set<std::string> secrets{ALICE_PASSWORD};

    auto config = std::make_shared<ConfigManager>(Json::object(), settings, platform::SecretStore::system());
    CaldrixAPI api(deployment_of(server), config);
    const auto remember_tokens = [&] {
        for (const char* key : {ConfigKeys::ACCESS_TOKEN, ConfigKeys::REFRESH_TOKEN})
            if (const Json value = config->get(key); value.is_string())
                secrets.insert(value.get<std::string>());
    };

    // Session token of the identity provider, as the browser sign-in asks for it.
    const Json session = api._execute_request(
        api.get_session_url(), {.headers = CaldrixAPI::base_headers(),
                                .data = to_json_text(Json{{"username", ALICE}, {"password", ALICE_PASSWORD}}),
                                .rest_api_method = RestAPIMethods::POST});
    secrets.insert(session.at("sessionToken").get<std::string>());

    api.get_access_token(ALICE, ALICE_PASSWORD);
    remember_tokens();
    ASSERT_TRUE(config->secrets_in_store());
    ASSERT_TRUE(api.check_user_profile());
    api._refresh_token();
    remember_tokens();
    api.check_team_settings();
    const Json catalog =
        api.send_catalog(Json{{"name", "KiCad Items"}, {"items", Json::array({{{"name", "R"}}})}});
    api.get_catalog_list();
    api.get_bom_documents("demo.kicad_sch");
    api.get_catalog_list_by_part_number("R");
    EXPECT_THROW(api.get_access_token(ALICE, "wrong-password-" + std::to_string(getpid())),
                 CaldrixAPIAuthorizationError);
    secrets.insert("wrong-password-" + std::to_string(getpid()));
    ASSERT_GE(secrets.size(), 6u);

    // A restart reads the tokens back from the keyring.
    auto config_after_restart =
        std::make_shared<ConfigManager>(Json::object(), settings, platform::SecretStore::system());
    CaldrixAPI restarted(deployment_of(server), config_after_restart);
    EXPECT_TRUE(restarted.check_user_profile());
    EXPECT_EQ(restarted.username(), ALICE);

    const std::string file = read_file(settings);
    const std::string log = read_file(log_file());
    ASSERT_FALSE(file.empty());
    ASSERT_NE(log.find("requests POST"), std::string::npos) << "the log was written";
    EXPECT_EQ(file.find("accessToken"), std::string::npos) << file;
    EXPECT_EQ(file.find("refreshToken"), std::string::npos) << file;
    for (const auto& secret : secrets) {
        EXPECT_EQ(file.find(secret), std::string::npos)
            << "secret in the settings file: " << secret.substr(0, 12);
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log: " << secret.substr(0, 12);
    }

    // Signing out removes them from the keyring too.
    restarted.sign_out();
    auto keyring = platform::SecretStore::system();
    EXPECT_EQ(keyring->load(ConfigKeys::ACCESS_TOKEN), std::nullopt);
    EXPECT_EQ(keyring->load(ConfigKeys::REFRESH_TOKEN), std::nullopt);
}

}  // namespace
}  // namespace caldrix::test
