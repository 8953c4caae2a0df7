// caldrix-bom's sign-in for accounts with a second factor, at a real terminal, finished in real
// headless Chromium; the token file it writes then carries a CI run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../caldrix_sdk/browser_signin_support.h"
#include "../caldrix_sdk/chromium_driver.h"
#include "support/service_fixture.h"
#include "terminal_session.h"

namespace caldrix::test {
namespace {

namespace fs = std::filesystem;

// The sign-in runs in three places at once: the program waits at the terminal, the browser
// finishes the second factor at the printed URL, and the service hands out the tokens. Each step
// waits for the screen text of the step before, because typing ahead of a prompt would make the
// order uncertain.
TEST(CaldrixBomBrowserSignIn, SecondFactorSignInWritesATokenFileThatARunThenUses) {
    ASSERT_EQ(ChromiumLauncher::missing_setup(), "");
    LoopbackPortsLock ports;
    ServiceFixture service;
    TempDir home("caldrix-bom-browser");
    const fs::path exe = binary_dir() / "src" / "cli" / "caldrix-bom";
    const fs::path token_file = home / "ci-tokens.json";
    const std::vector<std::string> environment{
        "HOME=" + home.path().string(), "CALDRIX_DEPLOYMENT=" + (service.dir() / "deployment.json").string()};
    const SecondFactorUser user = second_factor_user();

    TerminalSession terminal({exe.string(), "sign-in", "--token-file", token_file.string(), "--browser"},
                             environment);
    ASSERT_TRUE(terminal.wait_for("E-mail: ")) << terminal.screen();
    terminal.type(user.username + "\n");
    ASSERT_TRUE(terminal.wait_for("Password: ")) << terminal.screen();
    terminal.type(user.password + "\n");
    // The terminal shows a line break as CR LF, so the text looked for has "\r\n" where the
    // program prints a plain line break. The URL follows after two blanks.
    const std::string lead = "to finish the sign-in:\r\n  ";
    ASSERT_TRUE(terminal.wait_for(lead)) << terminal.screen();
    const std::size_t start = terminal.screen().find(lead) + lead.size();
    // Waiting for the end of the line makes sure the URL has arrived whole; cutting it out earlier
    // could give only its first part.
    ASSERT_TRUE(terminal.wait_for("\r\n", start)) << terminal.screen();
    const std::string url = terminal.screen().substr(start, terminal.screen().find("\r\n", start) - start);
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;

    // Kept under the build folder, not in the temporary home, so the picture is still there after
    // the test.
    const fs::path artifacts = binary_dir() / "test-artifacts";
    fs::create_directories(artifacts);
    ChromiumLauncher chromium(service.server().server_spki_sha256(), user.code,
                              artifacts / "caldrix_bom_browser_sign_in.png");
    chromium(url);
    // The program can end only after the browser has finished the sign-in, hence the long limit.
    // The driver's result is checked before the program's status, so a browser failure is reported
    // with the driver's own error text.
    const auto status = terminal.finish(std::chrono::seconds(180));
    const platform::ProcessResult& driver = chromium.finish();
    ASSERT_EQ(driver.exit_code, 0) << driver.stderr_text;
    ASSERT_EQ(status, std::optional<int>(0)) << terminal.screen();
    EXPECT_NE(terminal.screen().find("signed in as " + user.username), std::string::npos)
        << terminal.screen();
    EXPECT_EQ(terminal.screen().find(user.password), std::string::npos);
    const Json tokens = parse_json_text(read_file(token_file));
    ASSERT_TRUE(tokens["refreshToken"].is_string());

    // A run with nothing but the token file: signed in as the second-factor account.
    fs::copy("/usr/share/kicad/demos/ecc83", home / "ecc83", fs::copy_options::recursive);
    // A copy takes over the permissions of its source, so files from a read-only installation
    // would stay unwritable.
    for (const auto& entry : fs::recursive_directory_iterator(home / "ecc83"))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    // env takes the NAME=value pairs in front of the program, so the run gets its home folder and
    // deployment without a change to the test's own environment.
    std::vector<std::string> run = {"/usr/bin/env"};
    run.insert(run.end(), environment.begin(), environment.end());
    for (const std::string& arg :
         {exe.string(), std::string("--project"), (home / "ecc83" / "ecc83-pp.kicad_pro").string(),
          std::string("--token-file"), token_file.string(), std::string("--dry-run"), std::string("--json")})
        run.push_back(arg);
    // No e-mail, password or browser is passed: the refresh token in the file has to be enough.
    const platform::ProcessResult result = platform::run_process(run, {.timeout = std::chrono::seconds(180)});
    EXPECT_EQ(result.exit_code, 0) << result.stdout_text << result.stderr_text;
}

}  // namespace
}  // namespace caldrix::test
