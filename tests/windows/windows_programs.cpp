// The Windows programs, cross-built, run under Wine against the substitute service on loopback over
// HTTPS, with the stand-in kicad-cli.exe replaying what the real (Linux) kicad-cli did for the same
// project: the command lines, quoting, paths with spaces and non-ASCII letters, exit codes and the
// upload of the Windows build, checked against what the service received.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <set>
#include <sstream>
#include <thread>

#include "support/service_fixture.h"
#include "wine_support.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

using namespace test::wine;

class WindowsPrograms : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new test::ServiceFixture();
        work_ = new test::TempDir("caldrix-windows");
        // The project and the stand-in sit in folders with blanks and letters outside any code page.
        project_folder_ = work_->path() / "Prüfstand Ω" / "ecc83 board";
        fs::create_directories(project_folder_.parent_path());
        fs::copy("/usr/share/kicad/demos/ecc83", project_folder_, fs::copy_options::recursive);
        for (const auto& entry : fs::recursive_directory_iterator(project_folder_))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    static void TearDownTestSuite() {
        delete work_;
        delete service_;
    }

    void record(const fs::path& recordings) {
        const Recording recording =
            record_upload(project_folder_ / "ecc83-pp.kicad_pro", recordings, work_->path());
        ASSERT_FALSE(recording.part_list.is_null()) << "nothing recorded";
        linux_report_ = recording.report;
        linux_part_list_ = recording.part_list;
        linux_images_ = recording.images;
    }

    // caldrix-bom.exe under Wine, in a Wine prefix of this test's own.
    Outcome run_windows(const std::vector<std::string>& environment, std::vector<std::string> args) {
        std::vector<std::string> env{"WINEPREFIX=" + (work_->path() / "wineprefix").string(),
                                     "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=",
                                     "CALDRIX_DEPLOYMENT=" + wine_path(service_->dir() / "deployment.json")};
        env.insert(env.end(), environment.begin(), environment.end());
        args.insert(args.begin(), {"wine", (windows_build() / "src" / "cli" / "caldrix-bom.exe").string()});
        return run(env, args, work_->path() / "windows-stderr.txt");
    }

    static std::string refresh_token() { return editor_refresh_token(*service_); }

    static test::ServiceFixture* service_;
    static test::TempDir* work_;
    static fs::path project_folder_;
    Json linux_report_;
    Json linux_part_list_;
    std::size_t linux_images_ = 0;
};
test::ServiceFixture* WindowsPrograms::service_ = nullptr;
test::TempDir* WindowsPrograms::work_ = nullptr;
fs::path WindowsPrograms::project_folder_;

TEST_F(WindowsPrograms, CaldrixBomExeBuildsWhatLinuxBuildsThenUploadsItAndRewritesItsTokenFile) {
    const fs::path recordings = work_->path() / "recordings";
    ASSERT_NO_FATAL_FAILURE(record(recordings));
    const fs::path cli =
        windows_standin(work_->path() / "Program Files ü" / "KiCad" / "9.0" / "bin", recordings);
    const std::string project = wine_path(project_folder_ / "ecc83-pp.kicad_pro");
    const std::string token_file = wine_path(work_->path() / "tokens ü.json");

    // Access tokens live 30 s: every run renews its tokens.
    service_->server().set_token_lifetime(std::chrono::seconds(30));
    struct Restore {
        test::ServiceFixture* service;
        ~Restore() { service->server().set_token_lifetime(std::chrono::seconds(3600)); }
    } restore{service_};

    // A dry run: the same part list as the Linux program made from the same kicad-cli outputs.
    const Outcome dry = run_windows({"CALDRIX_REFRESH_TOKEN=" + refresh_token()},
                                    {"--project", project, "--kicad-cli", wine_path(cli), "--dry-run",
                                     "--json", "--thumbnails", "yes", "--token-file", token_file});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    const Json dry_report = report_of(dry);
    EXPECT_EQ(dry_report["result"], "dry-run") << dry.out;
    ASSERT_TRUE(dry_report["documents"].is_array()) << dry.out;
    ASSERT_FALSE(dry_report["documents"].empty()) << dry.out;
    EXPECT_EQ(lines_of(dry_report["documents"][0]), lines_of(linux_part_list_));
    EXPECT_FALSE(lines_of(linux_part_list_).empty());
    EXPECT_EQ(dry_report["skippedSymbols"], linux_report_["skippedSymbols"]);
    // kicad-cli.exe got the project's schematic by its whole Windows name, blanks and letters intact.
    std::set<std::string> inputs;
    std::istringstream calls(test::read_file(recordings / "calls.jsonl"));
    for (std::string line; std::getline(calls, line);)
        inputs.insert(Json::parse(line).back().get<std::string>());
    EXPECT_TRUE(inputs.count(wine_path(project_folder_ / "ecc83-pp.kicad_sch")))
        << test::read_file(recordings / "calls.jsonl");
    const std::string first_tokens = test::read_file(work_->path() / "tokens ü.json");
    ASSERT_FALSE(first_tokens.empty()) << "the renewed tokens were not written to the token file";

    // The upload, signed in by the token file alone: its access token lives 30 s, so the run renews
    // it and writes the file again.
    service_->server().clear_journal();
    const Outcome upload = run_windows({}, {"--project", project, "--kicad-cli", wine_path(cli), "--json",
                                            "--thumbnails", "yes", "--token-file", token_file});
    ASSERT_EQ(upload.status, 0) << upload.out << upload.err;
    const Json report = report_of(upload);
    EXPECT_EQ(report["result"], "delivered") << upload.out;
    const auto stored = service_->server().part_list_by_source("ecc83-pp.kicad_sch");
    ASSERT_TRUE(stored.has_value()) << "no part list on the service";
    EXPECT_EQ(lines_of(*stored), lines_of(linux_part_list_));
    EXPECT_EQ(report["noThumbnail"], linux_report_["noThumbnail"]);
    EXPECT_EQ(report["warnings"], linux_report_["warnings"]);
    std::string requests;
    for (const auto& e : service_->server().journal()) requests += e.method + " " + e.path + "\n";
    EXPECT_EQ(service_->server().images().size(), linux_images_)
        << "not every thumbnail reached the service:\n"
        << upload.out << requests;
    EXPECT_GT(linux_images_, 0u);
    // Each thumbnail the Windows rasteriser made is a 300x300 PNG with something drawn on it.
    for (const auto& image : service_->server().images()) {
        SCOPED_TRACE(image.name);
        ASSERT_GE(image.bytes.size(), 24u);
        EXPECT_EQ(image.bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        const auto be32 = [&](std::size_t at) {
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < 4; ++i)
                value = value << 8 | static_cast<unsigned char>(image.bytes[at + i]);
            return value;
        };
        EXPECT_EQ(be32(16), 300u) << "width";
        EXPECT_EQ(be32(20), 300u) << "height";
        EXPECT_GT(image.bytes.size(), 1000u) << "an empty picture";
    }
    EXPECT_GE(service_->server().count_requests("POST", "/v1/oauth/token/renew"), 1u);
    const std::string second_tokens = test::read_file(work_->path() / "tokens ü.json");
    EXPECT_NE(Json::parse(second_tokens)["refreshToken"], Json::parse(first_tokens)["refreshToken"])
        << "the token file still holds the retired refresh token";
}

TEST_F(WindowsPrograms, KiCadCliFailuresAndMissingRecordingsSayWhatKiCadCliSaid) {
    // A kicad-cli.exe that cannot give the netlist: the run stops before sending and says why.
    const fs::path empty = work_->path() / "no recordings";
    const fs::path cli = windows_standin(work_->path() / "empty standin", empty);
    service_->server().clear_journal();
    const Outcome outcome = run_windows({"CALDRIX_REFRESH_TOKEN=" + refresh_token()},
                                        {"--project", wine_path(project_folder_ / "ecc83-pp.kicad_pro"),
                                         "--kicad-cli", wine_path(cli), "--json", "--thumbnails", "no"});
    EXPECT_NE(outcome.status, 0) << outcome.out;
    EXPECT_NE(outcome.out.find("nothing recorded for"), std::string::npos) << outcome.out << outcome.err;
    for (const auto& e : service_->server().journal())
        EXPECT_NE(e.path.rfind("/v1/api/import", 0), 0u) << "sent " << e.path;
}

// The Windows processes of that program file name in this test's Wine prefix (Wine names each
// process after its .exe; the kernel keeps the first 15 letters), not the shells and launchers
// around them, nor those of other tests running beside this one.
std::vector<pid_t> windows_processes(const std::string& file_name, const fs::path& wine_prefix) {
    std::vector<pid_t> found;
    const std::string prefix_variable = "WINEPREFIX=" + wine_prefix.string() + '\0';
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = test::read_file(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm.empty() || comm != file_name.substr(0, 15)) continue;
        if (test::read_file(entry.path() / "environ").find(prefix_variable) != std::string::npos)
            found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(WindowsPrograms, ACtrlCWhileKiCadCliWorksEndsTheRunAndKiCadCliWithIt) {
    // kicad-cli.exe that would work for ten minutes; Ctrl+C (SIGINT, which Wine hands to the console
    // program as a Ctrl+C event) ends the run, and kicad-cli.exe with it.
    const fs::path marks = work_->path() / "hang marks";
    const fs::path folder = work_->path() / "hanging standin";
    standin(windows_build() / "tests" / "windows" / "standin" / "kicad-cli.exe", folder,
            {{"mode", "hang"}, {"folder", wine_path(marks)}});
    Outcome outcome;
    std::thread run([&] {
        outcome = run_windows({"CALDRIX_REFRESH_TOKEN=" + refresh_token()},
                              {"--project", wine_path(project_folder_ / "ecc83-pp.kicad_pro"), "--kicad-cli",
                               wine_path(folder / "kicad-cli.exe"), "--json", "--thumbnails", "no"});
    });
    struct Join {
        std::thread& thread;
        ~Join() {
            if (!thread.joinable()) return;
            for (const pid_t pid : windows_processes("caldrix-bom.exe", work_->path() / "wineprefix"))
                ::kill(pid, SIGKILL);
            thread.join();
        }
    } join{run};
    ASSERT_TRUE(test::wait_until("kicad-cli.exe to start its long work",
                                 [&] { return fs::exists(marks / "hanging"); }));
    const auto runs = windows_processes("caldrix-bom.exe", work_->path() / "wineprefix");
    ASSERT_FALSE(runs.empty()) << "no caldrix-bom.exe process";
    for (const pid_t pid : runs) ::kill(pid, SIGINT);
    ASSERT_TRUE(test::wait_until("caldrix-bom.exe to end after Ctrl+C", [&] {
        return windows_processes("caldrix-bom.exe", work_->path() / "wineprefix").empty();
    }));
    EXPECT_TRUE(test::wait_until("kicad-cli.exe to end with the run", [&] {
        return windows_processes("kicad-cli.exe", work_->path() / "wineprefix").empty();
    }));
    run.join();
    EXPECT_EQ(outcome.status, 130) << outcome.out << outcome.err;
    EXPECT_EQ(report_of(outcome)["result"], "cancelled") << outcome.out;
}

}  // namespace
}  // namespace caldrix
