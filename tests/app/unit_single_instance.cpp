// Starts the real kicad_caldrix executable.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include "common/constants.h"
#include "platform/instance_lock.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

// Runs a shell command, appends its standard output and error to output; the wait status.
int run_shell(const std::string& cmd, std::string* output) {
    FILE* pipe = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output->append(buf, n);
    return pclose(pipe);
}

int run_app(const std::filesystem::path& home, std::string* output) {
    const auto exe = test::binary_dir() / "src" / "app" / "kicad_caldrix";
    // Without a display the program ends after its banner (the window system cannot be opened).
    const int status =
        run_shell("env -u DISPLAY HOME='" + home.string() + "' '" + exe.string() + "'", output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, FirstStartWritesBannerAndSecondStartEndsWithOneLine) {
    test::TempDir home;
    const auto user = home / "caldrix_kicad_integration";
    const auto log = user / "logs" / "caldrix.log";

    std::string out;
    ASSERT_EQ(run_app(home.path(), &out), 0) << out;
    EXPECT_NE(out.find("application has been started! Caldrix version: "), std::string::npos) << out;
    EXPECT_NE(test::read_file(log).find("CA certificate bundle: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(user / "logs" / "caldrix.log.1"));  // first start: no rotation

    // Another process holds the lock, as a running instance would.
    auto lock = platform::InstanceLock::try_acquire(user / ".caldrix_app.lock");
    ASSERT_NE(lock, nullptr);
    out.clear();
    EXPECT_EQ(run_app(home.path(), &out), 0);
    EXPECT_EQ(out, "kicad_caldrix is already running for this user; no second instance is started.\n");
    // Logging starts before the lock is asked, so the previous log moved to .1 and the new one is empty.
    EXPECT_EQ(test::read_file(log), "");
    EXPECT_NE(test::read_file(user / "logs" / "caldrix.log.1").find("application has been started!"),
              std::string::npos);
}

// Run folders a killed program left behind go at the next start; other entries of the output folder
// stay, and a second instance (which must not touch a running one's work) removes nothing.
TEST(SingleInstance, StartRemovesRunFoldersLeftBehindOnlyWhenItHoldsTheLock) {
    test::TempDir home;
    const auto output = home / "caldrix_kicad_integration" / "output";
    const std::vector<std::filesystem::path> stale = {output / "run-0a1b2c", output / "run-ffee"};
    const std::vector<std::filesystem::path> kept = {output / "cli-run-42", output / "thumbnails",
                                                     output / "netlist-1.xml", output / "run-note.txt"};
    const auto fill = [&] {
        for (const auto& folder : stale) test::write_file(folder / "thumbnails" / "1.png", "png");
        test::write_file(kept[0] / "settings.json", "{}");
        test::write_file(kept[1] / "2.png", "png");
        test::write_file(kept[2], "<export/>");
        test::write_file(kept[3], "a file, not a run's folder");
    };
    fill();
    {
        SCOPED_TRACE("another instance is running");
        auto lock =
            platform::InstanceLock::try_acquire(home / "caldrix_kicad_integration" / ".caldrix_app.lock");
        ASSERT_NE(lock, nullptr);
        std::string out;
        ASSERT_EQ(run_app(home.path(), &out), 0) << out;
        for (const auto& folder : stale) EXPECT_TRUE(std::filesystem::exists(folder)) << folder;
    }
    {
        SCOPED_TRACE("the start that takes the lock");
        std::string out;
        ASSERT_EQ(run_app(home.path(), &out), 0) << out;
        for (const auto& folder : stale) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
        for (const auto& entry : kept) EXPECT_TRUE(std::filesystem::exists(entry)) << entry;
    }
}

TEST(SingleInstance, UnusableDeploymentFileStopsTheStartWithAClearMessage) {
    test::TempDir home;
    test::write_file(home / "deploy.json", "{\"webPrefix\": 1}");
    const auto exe = test::binary_dir() / "src" / "app" / "kicad_caldrix";
    std::string out;
    const int status = run_shell("env HOME='" + home.path().string() + "' CALDRIX_DEPLOYMENT='" +
                                     (home / "deploy.json").string() + "' '" + exe.string() + "'",
                                 &out);
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("deploy.json is not usable"), std::string::npos) << out;
}

TEST(UserFolder, AHomeWhereTheUserFolderCannotBeMadeEndsBothProgramsWithAClearMessage) {
    struct Program {
        const char* name;
        std::filesystem::path path;
        const char* arguments;
    };
    for (const Program& program :
         {Program{"kicad_caldrix", test::binary_dir() / "src" / "app" / "kicad_caldrix", ""},
          Program{"caldrix-bom", test::binary_dir() / "src" / "cli" / "caldrix-bom",
                  " --project x.kicad_pro --json"}}) {
        SCOPED_TRACE(program.name);
        test::TempDir dir;
        const auto home = dir / "home-is-a-file";
        test::write_file(home, "not a folder");
        std::string out;
        const int status = run_shell(
            "env -u DISPLAY HOME='" + home.string() + "' '" + program.path.string() + "'" + program.arguments,
            &out);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal (" << WTERMSIG(status) << ")\n" << out;
        EXPECT_EQ(WEXITSTATUS(status), 1) << out;
        EXPECT_NE(out.find("cannot be created"), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace caldrix
