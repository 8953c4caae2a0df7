// The real caldrix-bom executable against the substitute service, with the real kicad-cli.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>

#include "kicad_interface/kicad_test_helpers.h"
#include "platform/file_lock.h"
#include "support/service_fixture.h"
#include "terminal_session.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// Starts the built caldrix-bom program as a separate process and judges it by exit status,
// standard output, standard error, the files it leaves and the requests in the substitute
// service's journal. run and run_with go through a shell and wait for the end, BackgroundRun
// starts the program directly so that a test can signal it, and TerminalSession gives it a
// terminal. One service and one folder of project copies serve the whole suite, while each test
// has its own home folder. Stored part lists, journal entries and fault rules therefore outlive a
// test, so tests clear them or use a schematic name of their own. A refresh token works for one
// renewal, which is why tests sign in anew before most runs.
struct Outcome {
    int status = -1;
    std::string out;  // standard output only
};

// GoogleTest makes a new object of this class for each test, so home_ starts empty and no tokens
// or settings pass from one test to the next. The two static pointers are owned by the suite: made
// in SetUpTestSuite, deleted in TearDownTestSuite, and valid only in between.
class CaldrixBomTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new test::ServiceFixture();
        projects_ = new test::TempDir("caldrix-bom-projects");
        // Works on copies of KiCad's installed demo projects because tests edit, rename and delete
        // files in them. fs::copy throws when a demo is not installed, so the suite then fails
        // here.
        fs::copy("/usr/share/kicad/demos/ecc83", projects_->path() / "ecc83", fs::copy_options::recursive);
        // A schematic no part list exists for, whatever the other tests delivered.
        const fs::path fresh = projects_->path() / "fresh";
        fs::copy("/usr/share/kicad/demos/ecc83", fresh, fs::copy_options::recursive);
        // Project and schematic are renamed together: the root schematic is looked up under the
        // project's base name, and the schematic's file name is the source id by which the service
        // knows a part list.
        fs::rename(fresh / "ecc83-pp.kicad_pro", fresh / "fresh-board.kicad_pro");
        fs::rename(fresh / "ecc83-pp.kicad_sch", fresh / "fresh-board.kicad_sch");
        fs::copy("/usr/share/kicad/demos/tiny_tapeout", projects_->path() / "tiny_tapeout",
                 fs::copy_options::recursive);
        // Two resistors never annotated: kicad-cli writes them as one "R?".
        const fs::path unannotated = projects_->path() / "unannotated";
        fs::copy("/usr/share/kicad/demos/ecc83", unannotated, fs::copy_options::recursive);
        // The search text includes the quotes, so a longer designator such as R10 is not touched.
        // Search and replacement are both four characters long, and the replacement does not
        // contain what is searched for, so the inner loop ends.
        std::string schematic = test::read_file(unannotated / "ecc83-pp.kicad_sch");
        for (const char* from : {"\"R1\"", "\"R2\""})
            for (std::size_t at; (at = schematic.find(from)) != std::string::npos;)
                schematic.replace(at, 4, "\"R?\"");
        // The copy keeps the mode of the installed file, which may be read-only, so write
        // permission has to be added before the file is written. perm_options::add leaves the
        // other bits alone.
        fs::permissions(unannotated / "ecc83-pp.kicad_sch", fs::perms::owner_write, fs::perm_options::add);
        test::write_file(unannotated / "ecc83-pp.kicad_sch", schematic);
        // A copy whose sub-sheet file is gone.
        const fs::path pic = projects_->path() / "pic_programmer";
        fs::copy("/usr/share/kicad/demos/pic_programmer", pic, fs::copy_options::recursive);
        // Deleting a file needs write permission on its folder, not on the file, so the folder's
        // mode is changed first.
        fs::permissions(pic, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(pic / "pic_sockets.kicad_sch");
        // A project folder whose relative path starts with a dash.
        fs::copy("/usr/share/kicad/demos/ecc83", projects_->path() / "-rev2", fs::copy_options::recursive);
        // Runs after all copies are made, so it reaches each of them. Later tests copy these files
        // again and edit the copies, which would fail on read-only modes carried along.
        for (const auto& entry : fs::recursive_directory_iterator(projects_->path()))
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    static void TearDownTestSuite() {
        delete projects_;
        delete service_;
    }

    // Runs caldrix-bom as a CI job would: deployment and refresh token from the environment.
    Outcome run(const std::string& refresh_token, const std::string& args,
                const fs::path& project_file = project(), const fs::path& working_folder = {}) {
        // Token and path stand in single quotes for the shell and so must not contain one. args is
        // left unquoted on purpose of use: a test can pass several options in one string, with its
        // own quotes around values with spaces.
        return run_with("CALDRIX_REFRESH_TOKEN='" + refresh_token + "'",
                        "--project '" + project_file.string() + "' " + args, working_folder);
    }
    static fs::path exe() { return test::binary_dir() / "src" / "cli" / "caldrix-bom"; }
    // environment: further NAME='value' assignments; args: everything after the program.
    Outcome run_with(const std::string& environment, const std::string& args,
                     const fs::path& working_folder = {}, const std::string& input = "") {
        // The cd applies to the command's own shell only, so the test process stays where it is. A
        // relative project path is then resolved against working_folder.
        const std::string cd = working_folder.empty() ? "" : "cd '" + working_folder.string() + "' && ";
        // printf reads the input as its format: a backslash and n, written "\\n" in the tests,
        // becomes a line end. A percent sign or a single quote in the input would change the
        // command.
        const std::string feed = input.empty() ? "" : "printf '" + input + "' | ";
        // The extra assignments come after HOME and CALDRIX_DEPLOYMENT, so a test can replace even
        // those. Variables not named here are inherited from the test process. The redirection of
        // standard error belongs to the program, not to the printf in front of it.
        const std::string cmd = cd + feed + "env HOME='" + home_.path().string() + "' CALDRIX_DEPLOYMENT='" +
                                (service_->dir() / "deployment.json").string() + "' " + environment + " '" +
                                exe().string() + "' " + args + " 2>" + (home_ / "stderr.txt").string();
        Outcome outcome;
        // Only standard output comes through the pipe. It is read to its end before pclose,
        // because a program with more output than the pipe holds would otherwise never finish
        // writing.
        FILE* pipe = popen(cmd.c_str(), "r");
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) outcome.out.append(buf, n);
        // pclose returns a wait status, not an exit code. Anything but a normal exit becomes -1, a
        // value that no exit code can have, so a crash cannot pass for an expected status.
        const int status = pclose(pipe);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }
    // Each run_with overwrites this file, so the text is that of the latest run and has to be read
    // before the next one starts. BackgroundRun writes to a different file.
    std::string stderr_text() const { return test::read_file(home_ / "stderr.txt"); }

    static fs::path project() { return projects_->path() / "ecc83" / "ecc83-pp.kicad_pro"; }
    fs::path user_settings() const {
        return home_ / std::string(constants::USER_FOLDER_NAME) / std::string(constants::SETTINGS_FILENAME);
    }
    // Replaces the whole settings file, so nothing saved by an earlier case remains. The folder is
    // created first because a fresh home has none.
    void write_user_settings(const Json& settings) const {
        fs::create_directories(user_settings().parent_path());
        test::write_file(user_settings(), settings.dump());
    }
    // Signs in with a client separate from the program under test. The sign-in itself shows up in
    // the service's journal, so tests that count or forbid requests fetch the token first and
    // clear or measure the journal afterwards.
    static std::string refresh_token_of(const char* user, const char* password) {
        auto api = service_->signed_in(user, password);
        return api->config().get("refreshToken").get<std::string>();
    }
    std::size_t imports() const {
        std::size_t n = 0;
        for (const auto& e : service_->server().journal())
            if (e.method != "GET") ++n;
        return n;
    }

    // The service refusing catalog imports with status and message (times: how often; -1 always).
    static substitute::FaultRule catalog_import_fault(int status, const std::string& message,
                                                      int times = -1) {
        substitute::FaultRule fault;
        fault.method = "POST";
        fault.path = "/v1/api/import/inventory";
        fault.status = status;
        fault.body = Json{{"message", message}}.dump();
        // With -1 the rule stays until clear_faults; with 1 it refuses a single import and lets
        // the next one through, which is how one catalog of two is made to fail.
        fault.times = times;
        return fault;
    }

    static test::ServiceFixture* service_;
    static test::TempDir* projects_;
    test::TempDir home_{"caldrix-bom-home"};
};
test::ServiceFixture* CaldrixBomTest::service_ = nullptr;
test::TempDir* CaldrixBomTest::projects_ = nullptr;

TEST_F(CaldrixBomTest, DeliversThePartListAndUpdatesItOnTheSecondRun) {
    const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    Outcome first = run(token, "--json --thumbnails no");
    ASSERT_EQ(first.status, 0) << first.out << stderr_text();
    const Json report = Json::parse(first.out);
    EXPECT_EQ(report["result"], "delivered");
    EXPECT_EQ(report["partList"]["sourceId"], "ecc83-pp.kicad_sch");
    EXPECT_FALSE(report["catalogsSent"].empty());
    // Asks the service directly, so the report is checked against what was really stored and not
    // just against itself.
    const auto stored = service_->server().part_list_by_source("ecc83-pp.kicad_sch");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["id"], report["partList"]["id"]);
    EXPECT_NE(report["partListUrl"].get<std::string>().find("/spreadsheet/bom/"), std::string::npos);
    // Nothing of the run is left behind in the user folder.
    EXPECT_TRUE(fs::is_empty(home_ / "caldrix_kicad_integration" / "output"));

    // The refresh token rotated during the first run; sign in again as CI would with a fresh one.
    const std::size_t lists_before = service_->server().part_lists().size();
    // The same id and an unchanged number of lists together show an update in place. The count is
    // taken after the first run instead of being assumed, because other tests store lists on the
    // same service.
    Outcome second =
        run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD), "--json --thumbnails no");
    ASSERT_EQ(second.status, 0) << stderr_text();
    EXPECT_EQ(Json::parse(second.out)["partList"]["id"], report["partList"]["id"]);
    EXPECT_EQ(service_->server().part_lists().size(), lists_before);
}

// A CI check that the part list on the service is current: the dry run says what an upload would
// change (a value edited, a part deleted, a part added in KiCad) and --fail-on-changes exits 3 until
// the schematic is uploaded.
TEST_F(CaldrixBomTest, DryRunSaysWhatAnUploadWouldChangeAndFailsOnChangesUntilUploaded) {
    // The copy gets its own schematic name, so no other test can have delivered a part list for it
    // and the first check really starts from nothing.
    const fs::path folder = projects_->path() / "checked";
    fs::copy("/usr/share/kicad/demos/ecc83", folder, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    fs::rename(folder / "ecc83-pp.kicad_pro", folder / "checked-board.kicad_pro");
    fs::rename(folder / "ecc83-pp.kicad_sch", folder / "checked-board.kicad_sch");
    const fs::path project_file = folder / "checked-board.kicad_pro";
    const fs::path schematic = folder / "checked-board.kicad_sch";
    // The check has three outcomes: status 3 for differences, 0 for none and 1 when the comparison
    // could not be made. It signs in on every call because even a dry run uses up the refresh
    // token.
    const auto check = [&](const std::string& more = "") {
        return run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                   "--json --dry-run --fail-on-changes --thumbnails no" + more, project_file);
    };
    std::string part_list_id;
    // ASSERT_EQ returns from the function it stands in and needs that function to return nothing,
    // so the id is handed out through part_list_id and not as a result.
    const auto upload = [&] {
        const Outcome outcome = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                                    "--json --thumbnails no", project_file);
        ASSERT_EQ(outcome.status, 0) << outcome.out << stderr_text();
        part_list_id = Json::parse(outcome.out)["partList"]["id"].get<std::string>();
    };

    const auto uploads = [&] {
        std::size_t n = 0;
        // Counts only requests whose path begins with the import prefix; the comparison adds 0 or
        // 1. Counting every POST would not do, since token renewals are POST requests too.
        for (const auto& e : service_->server().journal()) n += e.path.rfind("/v1/api/import", 0) == 0;
        return n;
    };
    // Nothing on the service yet: every line would be added, and nothing is sent by the check.
    const std::size_t sent_before = uploads();
    Outcome first = check();
    ASSERT_EQ(first.status, 3) << first.out << stderr_text();
    Json changes = Json::parse(first.out)["changes"];
    // This flag separates a schematic with no list on the service from one whose list merely
    // differs, as both show up as added lines.
    EXPECT_EQ(changes["partListOnService"], false);
    EXPECT_EQ(changes["added"].size(), 10u) << changes.dump(1);
    EXPECT_TRUE(changes["removed"].empty());
    EXPECT_EQ(uploads(), sent_before);

    upload();
    Outcome current = check();
    ASSERT_EQ(current.status, 0) << current.out << stderr_text();
    changes = Json::parse(current.out)["changes"];
    EXPECT_EQ(changes["summary"], "No changes");
    EXPECT_EQ(changes["partListOnService"], true);

    // Makes one change of each kind: R4 gets a new value, R3 disappears, and R5 is copied from R1
    // and then given 2.2K. The summary must count them as 1 added, 1 removed and 1 changed, so an
    // edited part is not reported as a removal plus an addition.
    test::set_part_value(schematic, "R4", "56K");
    test::delete_part(schematic, "R3");
    test::copy_part(schematic, "R1", "R5");
    test::set_part_value(schematic, "R5", "2.2K");
    Outcome edited = check();
    ASSERT_EQ(edited.status, 3) << edited.out << stderr_text();
    changes = Json::parse(edited.out)["changes"];
    EXPECT_EQ(changes["summary"], "1 added, 1 removed, 1 changed") << changes.dump(1);
    ASSERT_EQ(changes["added"].size(), 1u);
    EXPECT_EQ(changes["added"][0]["references"], Json::array({"R5"}));
    EXPECT_EQ(changes["added"][0]["value"], "2.2K");
    ASSERT_EQ(changes["removed"].size(), 1u);
    EXPECT_EQ(changes["removed"][0]["references"], Json::array({"R3"}));
    ASSERT_EQ(changes["changed"].size(), 1u);
    EXPECT_EQ(changes["changed"][0]["references"], Json::array({"R4"}));
    EXPECT_EQ(changes["changed"][0]["fields"],
              Json::array({{{"field", "Value"}, {"before", "47K"}, {"after", "56K"}}}));

    // Without --json the same changes are said in words, on standard error.
    Outcome text = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                       "--dry-run --thumbnails no", project_file);
    ASSERT_EQ(text.status, 0) << stderr_text();
    const std::string said = stderr_text();
    EXPECT_NE(said.find("Changes to the part list on Caldrix: 1 added, 1 removed, 1 changed"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Value 47K -> 56K"), std::string::npos) << said;

    upload();
    Outcome uploaded = check();
    EXPECT_EQ(uploaded.status, 0) << uploaded.out << stderr_text();

    // A part list the service cannot give back: the check cannot be made, and says why.
    substitute::FaultRule fault;
    // Matches just the request that reads this one part list, and only once, so the rest of the
    // run meets a working service and no rule is left over.
    fault.method = "GET";
    fault.path = "/v1/api/document/" + part_list_id;
    fault.status = 503;
    fault.body = Json{{"message", "Document store offline"}}.dump();
    fault.times = 1;
    service_->server().add_fault(fault);
    Outcome unreadable = check();
    // Status 1 and not 3: a script must be able to tell "the list differs" from "the list could
    // not be compared". The cause appears under error, and changes carries its own error instead
    // of a comparison.
    EXPECT_EQ(unreadable.status, 1) << unreadable.out;
    const Json report = Json::parse(unreadable.out);
    EXPECT_NE(report["error"].get<std::string>().find("Document store offline"), std::string::npos)
        << report.dump(1);
    EXPECT_NE(report["changes"]["error"].get<std::string>().find("could not be read"), std::string::npos);
}

TEST_F(CaldrixBomTest, DryRunBuildsDocumentsAndSendsNothing) {
    const auto token = refresh_token_of(test::ADMIN_USER, test::ADMIN_PASSWORD);
    // Cleared after the sign-in above, so the journal holds this run's requests alone. The token
    // renewal is the one request other than GET that the loop below allows, as the run needs it to
    // sign in.
    service_->server().clear_journal();
    Outcome outcome = run(token, "--json --dry-run --thumbnails yes");
    ASSERT_EQ(outcome.status, 0) << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "dry-run");
    EXPECT_FALSE(report["documents"].empty());
    EXPECT_NE(report["documents"].dump().find("ecc83-pp.kicad_sch"), std::string::npos);
    for (const auto& e : service_->server().journal())
        EXPECT_TRUE(e.method == "GET" || e.path == "/v1/oauth/token/renew") << e.method << " " << e.path;
}

TEST_F(CaldrixBomTest, SymbolsThatCannotBeDrawnAreNamedAndTheirItemsNameNoImage) {
    // A kicad-cli that exports schematics but draws no symbol library, its own or the copies'.
    test::TempDir tools("caldrix-no-symbols");
    const fs::path cli = tools / "kicad-cli";
    // A shell script that fails with status 2 when its first argument is sym and otherwise hands
    // all arguments unchanged to the real kicad-cli. It is started as a program, so it needs the
    // execute bit set next.
    test::write_file(cli,
                     "#!/bin/sh\n[ \"$1\" = sym ] && { echo 'Unable to load library' >&2; exit 2; }\nexec '" +
                         test::real_kicad_cli().string() + "' \"$@\"\n");
    ::chmod(cli.c_str(), 0755);
    service_->server().clear_journal();
    Outcome outcome = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                          "--json --thumbnails yes --kicad-cli '" + cli.string() + "'",
                          projects_->path() / "fresh" / "fresh-board.kicad_pro");
    ASSERT_EQ(outcome.status, 0) << stderr_text();
    const Json report = Json::parse(outcome.out);
    const std::set<std::string> parts = {"ecc83-pp:C", "ecc83-pp:CONN_2", "ecc83-pp:CP", "ecc83-pp:ECC83",
                                         "ecc83-pp:R"};
    EXPECT_EQ(report["noThumbnail"].get<std::set<std::string>>(), parts);
    std::set<std::string> named;
    for (const auto& warning : report["warnings"]) {
        const std::string line = warning.get<std::string>();
        // Cuts the part's name out of the warning. The prefix is 14 characters long and the name
        // ends at the next space, so "no thumbnail: ecc83-pp:CP (symbol CP" gives ecc83-pp:CP.
        if (line.rfind("no thumbnail: ", 0) == 0) named.insert(line.substr(14, line.find(' ', 14) - 14));
    }
    // The warnings and the noThumbnail list must name the same five parts. A set is compared, so
    // their order does not matter.
    EXPECT_EQ(named, parts);
    EXPECT_NE(
        stderr_text().find("caldrix-bom: warning: no thumbnail: ecc83-pp:CP (symbol CP: kicad-cli could not "
                           "draw it from its library "),
        std::string::npos)
        << stderr_text();
    // Only the root assembly names a picture, and it is the one sent.
    std::size_t with_picture = 0, images = 0;
    // Counts the items that name a picture and the image uploads separately. Both must be 1: an
    // item naming a picture that was never sent, or a picture sent that no item names, would make
    // the numbers differ.
    for (const auto& e : service_->server().journal()) {
        if (e.method == "POST" && e.path == "/v1/api/import/inventory") {
            const Json body = Json::parse(e.body);
            for (const auto& item : body["inventorydocument"][0]["items"])
                with_picture += item.contains("thumbnail") ? 1 : 0;
        }
        images += e.method == "POST" && e.path.find("/image") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(with_picture, 1u);
    EXPECT_EQ(images, 1u);
}

TEST_F(CaldrixBomTest, RefusedPermissionStopsWithStatusTwo) {
    const auto token = refresh_token_of(test::VIEWER_USER, test::VIEWER_PASSWORD);
    service_->server().clear_journal();
    Outcome outcome =
        run(token, "--json --catalog Passives", projects_->path() / "fresh" / "fresh-board.kicad_pro");
    // Status 2 means the run stopped itself for a stated reason, as opposed to 1 for a failure.
    // The reason is given as a warning, and the journal must show that no import was attempted.
    EXPECT_EQ(outcome.status, 2) << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "stopped");
    ASSERT_EQ(report["warnings"].size(), 1u);
    EXPECT_NE(report["warnings"][0].get<std::string>().find("necessary permissions"), std::string::npos);
    for (const auto& e : service_->server().journal())
        EXPECT_FALSE(e.path.rfind("/v1/api/import", 0) == 0) << "sent " << e.path;
}

TEST_F(CaldrixBomTest, ServiceFailureFailsWithStatusOneAndTheServiceMessage) {
    const auto token = refresh_token_of(test::ADMIN_USER, test::ADMIN_PASSWORD);
    substitute::FaultRule fault;
    // Refuses only the part list import. Catalog imports go to another path and still succeed, so
    // the run gets as far as the part list before it fails.
    fault.method = "POST";
    fault.path = "/v1/api/import/bom";
    fault.status = 500;
    fault.body = R"({"message": "Part list store is down"})";
    fault.times = 1;
    service_->server().add_fault(fault);
    Outcome outcome = run(token, "--json --thumbnails no");
    // Removed before the results are checked. Had the run ended before reaching the import, the
    // unused rule would otherwise hit the next test that uploads.
    service_->server().clear_faults();
    EXPECT_EQ(outcome.status, 1) << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "failed");
    EXPECT_FALSE(report["error"].get<std::string>().empty());
    EXPECT_NE(stderr_text().find("caldrix-bom: error: "), std::string::npos);
}

TEST_F(CaldrixBomTest, UsageErrorsAndMissingSignInAreReported) {
    const fs::path exe = test::binary_dir() / "src" / "cli" / "caldrix-bom";
    const std::string base = "env HOME='" + home_.path().string() + "' '" + exe.string() + "'";
    // std::system returns a wait status, from which WEXITSTATUS takes the exit code. 64 is the
    // customary code for wrong usage, distinct from 1 for a failed run and 2 for a stopped one.
    int status = std::system((base + " --thumbnails maybe >/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 64);
    // No stored tokens and none in the environment: a clear failure, not a prompt.
    Outcome outcome = run("", "--json");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(Json::parse(outcome.out)["error"].get<std::string>().find("Not signed in"), std::string::npos);
}

// Bad usage is said on standard output too when --json asks for it, and a project that cannot be
// run is refused before the sign-in uses up anything.
TEST_F(CaldrixBomTest, UsageErrorsUnderJsonAndBadProjectPathsAreUsageErrorsBeforeSignIn) {
    // Passes no refresh token, and still the answer is about the option: the command line is
    // judged before the sign-in. The JSON report and the status both say it is a usage error.
    Outcome outcome = run_with("", "--project a.kicad_pro --json --thumbnails maybe");
    EXPECT_EQ(outcome.status, 64);
    Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "usage");
    EXPECT_EQ(report["error"], "--thumbnails takes yes or no");

    const fs::path folder = projects_->path() / "ecc83";
    // A project file with no schematic beside it. The root schematic is expected under the
    // project's base name, so lonely.kicad_pro needs lonely.kicad_sch.
    const fs::path no_schematic = home_ / "lonely" / "lonely.kicad_pro";
    fs::create_directories(no_schematic.parent_path());
    test::write_file(no_schematic, "{}");
    struct Case {
        fs::path project;
        std::string error;
    };
    const Case cases[] = {
        {folder / "missing.kicad_pro",
         "The project file " + (folder / "missing.kicad_pro").string() + " does not exist."},
        {folder, folder.string() + " is a folder; --project takes the project's .kicad_pro file."},
        {folder / "ecc83-pp.kicad_sch",
         (folder / "ecc83-pp.kicad_sch").string() + " is not a KiCad project file (.kicad_pro)."},
        {no_schematic, "The project's root schematic " + (home_ / "lonely" / "lonely.kicad_sch").string() +
                           " does not exist."},
    };
    // One token serves all four cases because none of them gets far enough to renew it. The
    // journal is measured after this sign-in, so an unchanged size at the end means the refused
    // runs sent nothing.
    const std::string token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    const std::size_t requests = service_->server().journal().size();
    for (const auto& c : cases) {
        outcome = run(token, "--json", c.project);
        EXPECT_EQ(outcome.status, 64) << c.project;
        report = Json::parse(outcome.out);
        EXPECT_EQ(report["result"], "usage") << c.project;
        EXPECT_EQ(report["error"], c.error);
    }
    EXPECT_EQ(service_->server().journal().size(), requests) << "a refused project still reached the service";
}

// rfind with position 0 tests the beginning of a line only. Entries that are not strings are
// skipped, and an empty list gives false.
bool has_line_starting(const Json& lines, const std::string& start) {
    for (const auto& line : lines)
        if (line.is_string() && line.get<std::string>().rfind(start, 0) == 0) return true;
    return false;
}

// Puts ", " after every value, so "R1, R2" and "R5" give "R1, R2, R5, ". With another ", " put in
// front, a caller can search for ", R16, " and find that designator alone, not one that merely
// contains it.
std::string designators_of(const Json& part_list) {
    std::string all;
    for (const auto& item : part_list["items"])
        for (const auto& property : item["properties"])
            if (property["name"] == "Reference Designator")
                all += property["value"].get<std::string>() + ", ";
    return all;
}

TEST_F(CaldrixBomTest, DoNotPopulatePartsAreLeftOutUnlessAskedForAndFindingsAreInTheSummary) {
    const fs::path tiny = projects_->path() / "tiny_tapeout" / "tinytapeout-demo.kicad_pro";
    Outcome left_out =
        run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD), "--json --thumbnails no", tiny);
    ASSERT_EQ(left_out.status, 0) << left_out.out << stderr_text();
    const Json report = Json::parse(left_out.out);
    EXPECT_TRUE(has_line_starting(report["warnings"],
                                  "11 do-not-populate parts were left out of the part list: C3, J1, "))
        << report["warnings"].dump();
    EXPECT_TRUE(
        has_line_starting(report["warnings"],
                          "Parts TinyTapeout:C_Small of value 10uF have different footprints; the part "
                          "list names them all: Capacitor_SMD:C_0805_2012Metric, "
                          "Capacitor_SMD:C_0603_1608Metric"))
        << report["warnings"].dump();
    auto stored = service_->server().part_list_by_source("tinytapeout-demo.kicad_sch");
    ASSERT_TRUE(stored);
    EXPECT_EQ((", " + designators_of(*stored)).find(", R16, "), std::string::npos);

    // Runs the same project again with the do-not-populate parts kept. The list is then read again
    // under the same source id, so the second half of the test looks at the updated list and not
    // at the first result.
    Outcome kept = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                       "--json --thumbnails no --include-dnp", tiny);
    ASSERT_EQ(kept.status, 0) << kept.out << stderr_text();
    EXPECT_FALSE(has_line_starting(Json::parse(kept.out)["warnings"], "11 do-not-populate"));
    stored = service_->server().part_list_by_source("tinytapeout-demo.kicad_sch");
    ASSERT_TRUE(stored);
    EXPECT_NE((", " + designators_of(*stored)).find(", R16, "), std::string::npos);
    // The flash U7 is not fitted, its twin U5 is: separate lines, only U7's marked.
    std::map<std::string, bool> flash;  // designators -> marked "DNP"
    // The map's key is the line's whole designator text. If both flash chips had been merged into
    // one line there would be a single key naming both, and the comparison below would fail. A
    // line without a DNP property counts as unmarked.
    for (const auto& item : (*stored)["items"]) {
        std::string designators;
        bool marked = false;
        for (const auto& property : item["properties"]) {
            if (property["name"] == "Reference Designator") designators = property["value"];
            if (property["name"] == "DNP") marked = property["value"] == "DNP";
        }
        if (designators.find("U5") != std::string::npos || designators.find("U7") != std::string::npos)
            flash[designators] = marked;
    }
    EXPECT_EQ(flash, (std::map<std::string, bool>{{"U5", false}, {"U7", true}}));
}

TEST_F(CaldrixBomTest, ADesignThatWouldLosePartsStopsWithStatusTwoBeforeAnythingIsSent) {
    struct Case {
        const char* title;
        fs::path project;
        std::string warning;
        std::string options = "";
    };
    // The warnings are given in full because the report must hold exactly this one text. In the
    // first case two resistors are unannotated but share the designator R?, which is named once.
    // Only the last case needs options, so the others leave that member at its default.
    const std::vector<Case> cases = {
        {"unannotated", projects_->path() / "unannotated" / "ecc83-pp.kicad_pro",
         "The schematic is not fully annotated (R?). Annotate it in KiCad and try again."},
        {"sub-sheet file missing", projects_->path() / "pic_programmer" / "pic_programmer.kicad_pro",
         "The schematic refers to sheet files that are missing: pic_sockets.kicad_sch. Their parts would be "
         "left out of the part list; restore the files and try again."},
        // Only the USB connector's library symbol has an MPN; the other parts have it where they are
        // placed. Delivering would replace a 31-line list with a 1-line one.
        {"part number on placed parts only",
         projects_->path() / "tiny_tapeout" / "tinytapeout-demo.kicad_pro",
         "The part-number field [MPN] is set on placed parts, not on their library symbols "
         "(TinyTapeout:C_Small, TinyTapeout:LED_Small, TinyTapeout:Polyfuse, TinyTapeout:PMOD_HOST_2x6, "
         "TinyTapeout:CARAVEL_TT04_BREAKOUT_REVB, TinyTapeout:Conn_01x02, TinyTapeout:Conn_01x24, "
         "TinyTapeout:TestPoint_Small, TinyTapeout:R_Small, TinyTapeout:SW_Push, TinyTapeout:SW_DIP_x08, "
         "TinyTapeout:KCSC02-106, TinyTapeout:AZ1117-3.3, TinyTapeout:AP2112K-1.8, TinyTapeout:74CBTLV3257, "
         "TinyTapeout:W25Q32JVSS, TinyTapeout:ECS-2520MV-xxx-xx, TinyTapeout:Conn_01x06, TinyTapeout:RP2040, "
         "TinyTapeout:Crystal_GND24). Those parts would be left out of the part "
         "list, so nothing was sent. Set [MPN] on the symbols in their library and update the schematic "
         "from it, or choose another part-number field.",
         "--part-number MPN --include-dnp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
        // Cleared after the sign-in, so that whatever is found below was sent by this case's run.
        service_->server().clear_journal();
        Outcome outcome = run(token, "--json --thumbnails no " + c.options, c.project);
        EXPECT_EQ(outcome.status, 2) << outcome.out << stderr_text();
        const Json report = Json::parse(outcome.out);
        EXPECT_EQ(report["result"], "stopped");
        EXPECT_EQ(report["warnings"], Json::array({c.warning}));
        for (const auto& e : service_->server().journal())
            EXPECT_FALSE(e.path.rfind("/v1/api/import", 0) == 0) << "sent " << e.path;
    }
}

// One catalog of two refused: the other and the part list are delivered, but the run is a failure
// that names the catalog and the cause.
TEST_F(CaldrixBomTest, OneCatalogOfTwoFailingIsAFailureNamingItsCause) {
    const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    // Good for one refusal: the first catalog import fails and the second is accepted, so the run
    // has both a success and a failure to report.
    service_->server().add_fault(catalog_import_fault(503, "Catalog store is busy", 1));
    // The resistors become Device:R, which the team's catalog "Passives" holds: two catalogs.
    const fs::path copy = home_ / "two-catalogs";
    // Edits a copy inside this test's home, since the shared project must keep its original
    // library names for the other tests. Only the quoted full name is replaced, so names that
    // begin the same way stay.
    fs::copy(projects_->path() / "ecc83", copy, fs::copy_options::recursive);
    std::string schematic = test::read_file(copy / "ecc83-pp.kicad_sch");
    const std::string from = "\"ecc83-pp:R\"";
    for (std::size_t at; (at = schematic.find(from)) != std::string::npos;)
        schematic.replace(at, from.size(), "\"Device:R\"");
    test::write_file(copy / "ecc83-pp.kicad_sch", schematic);
    Outcome outcome = run(token, "--json --thumbnails no", copy / "ecc83-pp.kicad_pro");
    service_->server().clear_faults();
    EXPECT_EQ(outcome.status, 1) << outcome.out << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "failed");
    // Two catalogs less the refused one leaves one. If the edited design went to a single catalog,
    // the list would be empty and the checks below would prove nothing about a partial delivery.
    EXPECT_EQ(report["catalogsSent"].size(), 1u) << "the test needs a design that goes to two catalogs";
    EXPECT_TRUE(report["partList"].is_object()) << outcome.out;
    const std::string error = report.value("error", "");
    // Status 1 is expected although the part list arrived, so the message has to open by saying
    // so. Only the beginning is compared, because the catalog and the cause follow.
    EXPECT_EQ(error.rfind("Not every catalog was delivered (the part list was): Catalog not sent: ", 0), 0u)
        << error;
    EXPECT_NE(error.find("Catalog store is busy"), std::string::npos) << error;
}

TEST_F(CaldrixBomTest, EveryCatalogUploadFailingIsAFailureWithTheReason) {
    const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    // Refuses every catalog import until it is cleared, so no catalog gets through, and the
    // service's own words must reach the error.
    service_->server().add_fault(catalog_import_fault(500, "Catalog store is down"));
    Outcome outcome = run(token, "--json --thumbnails no");
    service_->server().clear_faults();
    EXPECT_EQ(outcome.status, 1) << outcome.out << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "failed");
    EXPECT_NE(report.value("error", "").find("Catalog store is down"), std::string::npos) << outcome.out;
}

// Each step the service can refuse is said with the step, the status and the service's words,
// whatever the service's answer looked like.
TEST_F(CaldrixBomTest, AServiceErrorSaysTheStepTheStatusAndTheServicesWords) {
    // Built from JSON so that a case can choose the content type as well. The body is sent as it
    // stands, which allows answers that are HTML or plain text and not the service's usual JSON.
    const auto fault = [](const char* method, const char* path, int status, const std::string& body,
                          const char* content_type) {
        return substitute::fault_from_json(Json{{"method", method},
                                                {"path", path},
                                                {"status", status},
                                                {"body", body},
                                                {"contentType", content_type}});
    };
    struct Case {
        const char* title;
        substitute::FaultRule fault;
        const char* options;
        int status;
        std::string said;  // in the error, or in the warnings of a run that went on
    };
    // Takes the run's requests one by one. A plain-text answer is quoted after the status, while
    // an HTML page is dropped and only the status and its name are said. Long text is cut: 1000
    // characters become 200 and three dots. The thumbnails case alone ends with 0, because the run
    // goes on without pictures and warns.
    const std::vector<Case> cases = {
        {"catalog lookup",
         fault("GET", "/v1/api/graph/part/inventories", 503,
               "<html><body><h1>Service Unavailable</h1></body></html>", "text/html"),
         "", 1, "failed: the service answered 503 Service Unavailable. Nothing was sent; please try again."},
        {"catalog import", fault("POST", "/v1/api/import/inventory", 500, "boom", "text/plain"), "", 1,
         "No catalog could be sent: Importing the catalog \"KiCad Items\" failed: the service answered 500 "
         "Internal Server Error: boom"},
        {"thumbnails upload",
         fault(
             "POST", "/v1/api/import/bom/*", 502,
             "<html><head><title>502 Bad Gateway</title></head><body><h1>502 Bad Gateway</h1></body></html>",
             "text/html"),
         "--thumbnails yes", 0, "Uploading the thumbnails failed: the service answered 502 Bad Gateway"},
        {"part list",
         fault("POST", "/v1/api/import/bom", 503, "<html>Service Unavailable</html>", "text/html"), "", 1,
         "Uploading the part list failed: the service answered 503 Service Unavailable"},
        {"part list refused sign-in", fault("POST", "/v1/api/import/bom", 401, "Unauthorized", "text/plain"),
         "", 1,
         "Uploading the part list failed: the service no longer accepts your sign-in (401 Unauthorized). "
         "Sign "
         "in again."},
        {"link", fault("PUT", "/v1/api/document/*", 500, std::string(1000, 'z'), "text/plain"), "", 1,
         "failed: the service answered 500 Internal Server Error: " + std::string(200, 'z') + "..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        service_->server().add_fault(c.fault);
        const Outcome outcome = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                                    std::string("--json ") + c.options);
        service_->server().clear_faults();
        EXPECT_EQ(outcome.status, c.status) << outcome.out << stderr_text();
        const Json report = Json::parse(outcome.out);
        // Failures are told in error and problems the run survived in warnings, so both are joined
        // and each case can search one text.
        std::string said = report.value("error", "");
        for (const auto& warning : report["warnings"]) said += "\n" + warning.get<std::string>();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        // A single angle bracket would mean that markup from the service's answer was passed on to
        // the reader.
        EXPECT_EQ(said.find("<"), std::string::npos) << "HTML reached the user: " << said;
        // The same words on standard error, where a person reads them.
        EXPECT_NE(stderr_text().find(c.said), std::string::npos) << stderr_text();
    }
}

TEST_F(CaldrixBomTest, ARelativeProjectPathStartingWithADashIsAFileNotAnOption) {
    const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    // The path is given relative to the folder the run starts in, so the argument after --project
    // really begins with a dash. It has to be taken as that option's value.
    Outcome outcome = run(token, "--json --thumbnails no", "-rev2/ecc83-pp.kicad_pro", projects_->path());
    EXPECT_EQ(outcome.status, 0) << outcome.out << stderr_text();
}

// A caldrix-bom started in the background, so that a test can signal it.
class BackgroundRun {
  public:
    BackgroundRun(const std::vector<std::string>& environment, const std::vector<std::string>& args,
                  const fs::path& output_folder)
        : out_(output_folder / "bg-stdout.txt") {
        // env takes the leading NAME=value words as assignments and then replaces itself with the
        // program, so the spawned process id is that of caldrix-bom. No shell is involved:
        // arguments need no quoting and signals reach the program directly.
        std::vector<std::string> all{"/usr/bin/env"};
        all.insert(all.end(), environment.begin(), environment.end());
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of all, so they are collected only after the last
        // insert; growth would move the strings. all also has to live until the spawn call has
        // returned.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Output goes to files and not to pipes, so the program can never block on a reader and a
        // test can look at the text while the run is still going.
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (output_folder / "bg-stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed start leaves -1, which tests catch with their check for a positive pid. It must
        // not reach kill, where -1 addresses every process the user may signal.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundRun() {
        // Ends a run that a failed assertion left behind, and waits for it so that no zombie
        // stays. Once status_ is set the process has been collected and its number may belong to
        // another process, so nothing is killed then.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // The raw wait status once it ended within the limit.
    std::optional<int> wait(std::chrono::seconds limit = test::WAIT_LIMIT) {
        // Polls without blocking, so the limit holds even when the program hangs. Past the limit
        // the result is empty. waitpid hands out the status once only, so it is stored, and a
        // later call returns the stored value.
        test::wait_until(
            "caldrix-bom to end",
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
                return status_.has_value();
            },
            limit);
        return status_;
    }
    // Complete only after wait has returned a status; before that it is whatever the program has
    // written so far.
    std::string out() const { return test::read_file(out_); }

  private:
    fs::path out_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

::testing::AssertionResult await_file(const fs::path& file) {
    // Waits for content and not just for the file to exist, so a file that has been created but
    // not yet written does not end the wait.
    return test::wait_until("the file " + file.string(), [&] { return !test::read_file(file).empty(); });
}

// Processes whose command line mentions the text.
std::vector<pid_t> processes_mentioning(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Entries of /proc with purely numeric names are processes; the rest is other kernel
        // information.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = test::read_file(entry.path() / "cmdline");
        // A limit of zero seconds asks for the present state, so a process that ended since its
        // command line was read is not counted.
        if (cmdline.find(text) != std::string::npos &&
            !test::await_process_end(std::stoi(name), std::chrono::seconds(0)))
            found.push_back(std::stoi(name));
    }
    return found;
}

TEST_F(CaldrixBomTest, ASignalCancelsTheRunKillsKicadCliAndRemovesTheRunFolder) {
    struct Case {
        int signal_number;
        int status;
        const char* error;
    };
    // A run ended by a signal reports 128 plus the signal number: 128 + 15 = 143 for SIGTERM and
    // 128 + 2 = 130 for SIGINT. It is still a normal exit, which is why WIFEXITED must hold below.
    const Case cases[] = {{SIGTERM, 143, "Cancelled by SIGTERM."}, {SIGINT, 130, "Cancelled by SIGINT."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        test::FakeKiCadCli fake;
        fake.set_mode("hang");
        service_->server().clear_journal();
        BackgroundRun run(
            {"HOME=" + home_.path().string(),
             "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string(),
             "CALDRIX_REFRESH_TOKEN=" + refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD)},
            {exe().string(), "--project", project().string(), "--kicad-cli", fake.path().string(), "--json",
             "--thumbnails", "no"},
            home_.path());
        ASSERT_GT(run.pid(), 0);
        // The file appears once the fake kicad-cli has started its own child. Only then is the
        // signal sent, so it arrives in the middle of kicad-cli's work and not during start-up.
        ASSERT_TRUE(await_file(fake.path().string() + ".child")) << test::read_file(home_ / "bg-stderr.txt");
        ASSERT_EQ(::kill(run.pid(), c.signal_number), 0);
        // The fake kicad-cli would sleep for ten minutes: an end at all means it was not waited for.
        const auto status = run.wait();
        ASSERT_TRUE(status.has_value()) << "still running after the signal";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << test::read_file(home_ / "bg-stderr.txt");
        // Ending kicad-cli alone is not enough: a process it started must go too. The search by
        // command line below then looks for any other process that still names the fake program.
        EXPECT_TRUE(test::await_process_end(fake.child_pid(), test::WAIT_LIMIT))
            << "kicad-cli's child outlived the run";
        EXPECT_TRUE(processes_mentioning(fake.path().string()).empty());
        const Json report = Json::parse(run.out());
        EXPECT_EQ(report["result"], "cancelled");
        EXPECT_EQ(report["error"], c.error);
        // The run had a working folder when the signal came, so an empty output folder shows that
        // a cancelled run still cleans up.
        EXPECT_TRUE(fs::is_empty(home_ / "caldrix_kicad_integration" / "output"));
        for (const auto& e : service_->server().journal())
            EXPECT_FALSE(e.path.rfind("/v1/api/import", 0) == 0) << "sent " << e.path;
    }
}

// True while the signal waits to be taken by the process (its shared pending set, /proc/PID/status).
bool signal_pending(pid_t pid, int signal_number) {
    std::istringstream status(test::read_file("/proc/" + std::to_string(pid) + "/status"));
    // The kernel gives the pending signals as a hex mask in which signal n is bit n - 1. SIGTERM
    // is 15, so 4000 hex shifted right by 14 leaves 1. "ShdPnd:" is seven characters long, hence
    // the substr.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("ShdPnd:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
    // Reached when there is no such line, for example because the process is gone; nothing is
    // waiting then.
    return false;
}

TEST_F(CaldrixBomTest, ASignalDuringAServiceWaitEndsTheRunSoonAndASecondSignalAtOnce) {
    struct Case {
        const char* title;
        bool second_signal;
        int status;
    };
    const Case cases[] = {{"one SIGTERM: the run ends after a short grace", false, 143},
                          {"SIGTERM, then SIGINT: ends at once with the second signal's status", true, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        service_->server().clear_journal();
        // Obtained before the hold is placed, so the sign-in for the test is not what gets held.
        const std::string token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
        // The renewal at the start of the run gets no answer until the run has ended.
        test::RequestHold renewal(service_->server(), "POST", "/v1/oauth/token/renew");
        // Clears the service's rules even when an ASSERT leaves the loop early. Locals are
        // destroyed in reverse order: the run is ended first, then the rules are cleared, and the
        // hold goes last.
        struct ClearFaults {
            test::ServiceFixture* service;
            ~ClearFaults() { service->server().clear_faults(); }
        } clear_faults{service_};
        std::vector<std::string> environment{"HOME=" + home_.path().string(),
                                             "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string(),
                                             "CALDRIX_REFRESH_TOKEN=" + token};
        // With a second signal the grace is made far longer than any wait here, so that the second
        // signal lands inside it however slow the machine is, and an end at all shows it ended at once.
        if (c.second_signal) environment.push_back("CALDRIX_CANCEL_GRACE_MS=3600000");
        BackgroundRun run(environment,
                          {exe().string(), "--project", project().string(), "--json", "--thumbnails", "no"},
                          home_.path());
        ASSERT_GT(run.pid(), 0);
        // Signals only after the request has reached the service, so the run is certainly waiting
        // for an answer and not still starting.
        ASSERT_TRUE(renewal.wait_arrived()) << test::read_file(home_ / "bg-stderr.txt");
        ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
        if (c.second_signal) {
            // A second signal only once the first one has been taken.
            ASSERT_TRUE(test::wait_until("caldrix-bom to take SIGTERM",
                                         [&] { return !signal_pending(run.pid(), SIGTERM); }));
            // Still running: the first signal alone does not end it within the (long) grace.
            EXPECT_FALSE(test::await_process_end(run.pid(), std::chrono::seconds(0)));
            ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
        }
        const auto status = run.wait();
        ASSERT_TRUE(status.has_value()) << "still waiting for the service after the signal";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), c.status) << test::read_file(home_ / "bg-stderr.txt");
        // Checked for the single signal only. A second signal ends the run at once, without time
        // to remove its folder, and a later run does that instead.
        if (!c.second_signal) {
            EXPECT_TRUE(fs::is_empty(home_ / "caldrix_kicad_integration" / "output"));
        }
    }
}

// A signal while the service holds a request: after the grace the run still says what it had sent
// and what the request in flight may have left half done, on standard output under --json and in
// words on standard error without it.
TEST_F(CaldrixBomTest, ASignalWhileARequestIsHeldStillReportsWhatWasSentAndWhatMayBeIncomplete) {
    struct Case {
        const char* title;
        const char* method;  // of the request held
        const char* path;
        int signal_number;
        bool json;
        bool part_list_stored;
        std::string incomplete;  // how the one line of what may be incomplete ends
    };
    // Each case stops the run at a different point of delivery: before the part list is accepted,
    // after it while catalog links are written, and at the first catalog. What counts as sent and
    // what may be half done therefore differs each time.
    const Case cases[] = {
        {"the part list held, SIGTERM, --json", "POST", "/v1/api/import/bom", SIGTERM, true, false,
         "the part list request was in flight: it may have been stored without its catalog links"},
        {"a link held, SIGTERM, --json", "PUT", "/v1/api/document/*", SIGTERM, true, true,
         " was in flight: the part list may lack that link"},
        {"a catalog import held, SIGINT, in words", "POST", "/v1/api/import/inventory", SIGINT, false, false,
         " was in flight: the catalog may have been changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        service_->server().clear_journal();
        const std::string token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
        // Holds just the request of this case; the ones before it are answered as usual, so the
        // run has something delivered to report.
        test::RequestHold held(service_->server(), c.method, c.path);
        struct ClearFaults {
            test::ServiceFixture* service;
            ~ClearFaults() { service->server().clear_faults(); }
        } clear_faults{service_};
        std::vector<std::string> args{exe().string(), "--project", project().string(), "--thumbnails", "no"};
        if (c.json) args.push_back("--json");
        BackgroundRun run({"HOME=" + home_.path().string(),
                           "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string(),
                           "CALDRIX_REFRESH_TOKEN=" + token},
                          args, home_.path());
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(held.wait_arrived()) << test::read_file(home_ / "bg-stderr.txt");
        ASSERT_EQ(::kill(run.pid(), c.signal_number), 0);
        const auto status = run.wait();
        ASSERT_TRUE(status.has_value()) << "still waiting for the service after the signal";
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 128 + c.signal_number);
        const std::string err = test::read_file(home_ / "bg-stderr.txt");
        EXPECT_TRUE(fs::is_empty(home_ / "caldrix_kicad_integration" / "output")) << "the run folder is left";
        const std::string signal_name = c.signal_number == SIGTERM ? "SIGTERM" : "SIGINT";
        EXPECT_NE(err.find("caldrix-bom: error: Cancelled by " + signal_name + "."), std::string::npos)
            << err;
        EXPECT_NE(err.find("caldrix-bom: may be incomplete: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.incomplete + "."), std::string::npos) << err;
        // Without --json standard output must stay empty and everything is said on standard error.
        // The first catalog import was the one held, so nothing counts as sent. There is no JSON
        // to read, so the rest of the loop is skipped.
        if (!c.json) {
            EXPECT_EQ(run.out(), "");
            EXPECT_NE(err.find("caldrix-bom: sent before the cancel: nothing; the part list was not sent."),
                      std::string::npos)
                << err;
            continue;
        }
        const Json report = Json::parse(run.out());
        EXPECT_EQ(report["result"], "cancelled");
        EXPECT_EQ(report["error"], "Cancelled by " + signal_name + ".");
        ASSERT_EQ(report["incomplete"].size(), 1u) << run.out();
        const std::string incomplete = report["incomplete"][0];
        // Compares only the end of the line, as its beginning may name a catalog. A line shorter
        // than the expected ending is compared whole, which avoids a negative start and shows the
        // full text on a mismatch.
        EXPECT_EQ(incomplete.size() >= c.incomplete.size()
                      ? incomplete.substr(incomplete.size() - c.incomplete.size())
                      : incomplete,
                  c.incomplete);
        // The catalogs the service took before the cancel are named by their ids.
        std::size_t imported = 0;
        // Counts only imports answered with 200, leaving out a request that was cut off. The
        // report must name as many catalogs, and the check for more than zero keeps two empty
        // lists from passing as agreement.
        for (const auto& e : service_->server().journal())
            if (e.method == "POST" && e.path == "/v1/api/import/inventory" && e.status == 200) ++imported;
        EXPECT_EQ(report["catalogsSent"].size(), imported) << run.out();
        EXPECT_GT(imported, 0u);
        EXPECT_NE(err.find("caldrix-bom: sent before the cancel: the catalog"), std::string::npos) << err;
        // When a link was held, the list itself was already stored, so the report has to give its
        // id and address. When the list was held, partList is null even though the service may
        // have taken it; the incomplete line covers that.
        if (c.part_list_stored) {
            const auto stored = service_->server().part_list_by_source("ecc83-pp.kicad_sch");
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(report["partList"],
                      (Json{{"id", (*stored)["id"]}, {"sourceId", "ecc83-pp.kicad_sch"}}));
            EXPECT_NE(report["partListUrl"].get<std::string>().find((*stored)["id"].get<std::string>()),
                      std::string::npos);
        } else {
            EXPECT_TRUE(report["partList"].is_null()) << run.out();
        }
    }
}

TEST_F(CaldrixBomTest, ATokenFileKeepsTheSignInThroughEveryRotation) {
    const fs::path token_file = home_ / "ci-tokens.json";
    const std::string file_env = "CALDRIX_TOKEN_FILE='" + token_file.string() + "'";
    // Sign-in: the password from standard input, never from arguments or the environment.
    Outcome signed_in = run_with("", "sign-in --token-file '" + token_file.string() + "'", {},
                                 std::string(test::EDITOR_USER) + "\\n" + test::EDITOR_PASSWORD + "\\n");
    ASSERT_EQ(signed_in.status, 0) << stderr_text();
    struct stat info {};
    ASSERT_EQ(::stat(token_file.c_str(), &info), 0);
    // The mask strips the file type and leaves the permission bits: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(Json::parse(test::read_file(token_file))["refreshToken"].is_string());

    // Short-lived access tokens: every request renews, so every run rotates the refresh token often.
    service_->server().set_token_lifetime(std::chrono::seconds(30));
    // The token lifetime belongs to the service shared by the suite. The guard puts back 3600
    // seconds even if an ASSERT ends the test early, so later tests do not renew on every request.
    struct Restore {
        test::ServiceFixture* service;
        ~Restore() { service->server().set_token_lifetime(std::chrono::seconds(3600)); }
    } restore{service_};
    // No token is passed here, just the file. The second run can sign in only if the first wrote
    // its last renewed token back, as the one it started with is used up.
    for (int i = 0; i < 2; ++i) {
        Outcome outcome = run_with(file_env, "--project '" + project().string() + "' --json --thumbnails no");
        EXPECT_EQ(outcome.status, 0) << "run " << i << ": " << outcome.out << stderr_text();
    }
    // Two runs at once with one file: neither may lose the other's token.
    const std::vector<std::string> environment{
        "HOME=" + home_.path().string(),
        "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string(),
        "CALDRIX_TOKEN_FILE=" + token_file.string()};
    // BackgroundRun uses fixed file names for its output, so two runs at once need separate
    // folders. They still share the home and the token file, which is the point of the test.
    test::TempDir first_out, second_out;
    BackgroundRun first(environment, {exe().string(), "--project", project().string(), "--json", "--dry-run"},
                        first_out.path());
    BackgroundRun second(environment,
                         {exe().string(), "--project", project().string(), "--json", "--dry-run"},
                         second_out.path());
    for (auto* run : {&first, &second}) {
        // Allows twice the usual time, since two runs work at once and renew through the same
        // file.
        const auto status = run->wait(2 * test::WAIT_LIMIT);
        ASSERT_TRUE(status.has_value()) << "a run still going after " << 2 * test::WAIT_LIMIT.count() << " s";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run->out();
    }
    // One more run after both have ended shows that the file holds a token that still works,
    // whichever of the two wrote last.
    EXPECT_EQ(run_with(file_env, "--project '" + project().string() + "' --json --dry-run").status, 0)
        << stderr_text();
}

TEST_F(CaldrixBomTest, SignInAtATerminalShowsTheEmailButNeverThePassword) {
    const fs::path token_file = home_ / "terminal-tokens.json";
    // The program gets a terminal here and not a pipe, so it prompts and controls the echo as it
    // would for a person.
    test::TerminalSession terminal({exe().string(), "sign-in", "--token-file", token_file.string()},
                                   {"HOME=" + home_.path().string(),
                                    "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string()});
    ASSERT_TRUE(terminal.wait_for("E-mail: ")) << terminal.screen();
    terminal.type(std::string(test::EDITOR_USER) + "\n");
    ASSERT_TRUE(terminal.wait_for("Password: ")) << terminal.screen();
    // Typed the moment the prompt shows, as a quick typist or a password manager does.
    terminal.type(std::string(test::EDITOR_PASSWORD) + "\n");
    EXPECT_EQ(terminal.finish(), std::optional<int>(0)) << terminal.screen();
    const std::string screen = terminal.screen();
    // A terminal shows a typed line end as carriage return and line feed. Finding the e-mail with
    // that ending means it was echoed as typed, and the password must not be anywhere on the same
    // screen.
    EXPECT_NE(screen.find(std::string(test::EDITOR_USER) + "\r\n"), std::string::npos) << screen;  // echoed
    EXPECT_EQ(screen.find(test::EDITOR_PASSWORD), std::string::npos) << screen;
    EXPECT_TRUE(Json::parse(test::read_file(token_file))["refreshToken"].is_string());
}

// Token files that cannot give or keep a sign-in are named with what is wrong, before a password is
// asked for or a one-use refresh token is spent.
TEST_F(CaldrixBomTest, TokenFilesThatCannotBeReadOrWrittenAreSaidWhatIsWrongBeforeAnythingIsSpent) {
    const fs::path folder = home_ / "token-folder";
    fs::create_directories(folder);
    const fs::path blocked = home_ / "plain-file";  // a file where a folder would have to be
    test::write_file(blocked, "x");
    const fs::path empty = home_ / "empty-tokens.json";
    test::write_file(empty, "");
    const fs::path damaged = home_ / "damaged-tokens.json";
    // Cut off in the middle of a string, as a write that did not finish would leave it. That must
    // be told apart from an empty file and from a missing one.
    test::write_file(damaged, "{\"refreshToken\": \"abc");
    const fs::path missing = home_ / "missing-tokens.json";
    const std::string args = " --project '" + project().string() + "' --json --dry-run";
    struct Case {
        fs::path file;
        std::string error;
    };
    // None of these runs gets a token from the environment, so the file is the only possible
    // source of a sign-in and its problem is what has to be named.
    const Case runs[] = {
        {folder, "The token file " + folder.string() + " is a folder, not a file."},
        {empty, "Not signed in: the token file " + empty.string() + " is empty."},
        {damaged,
         "Not signed in: the token file " + damaged.string() + " is damaged (its content is not JSON)."},
        {missing, "Not signed in: the token file " + missing.string() + " does not exist."},
        {blocked / "tokens.json",
         "The token file " + (blocked / "tokens.json").string() + " cannot be written: "},
    };
    for (const auto& c : runs) {
        const Outcome outcome = run_with("", "--token-file '" + c.file.string() + "'" + args);
        EXPECT_EQ(outcome.status, 1) << c.file;
        // Only the beginning is compared, because the message about a file that cannot be written
        // goes on with the cause after the colon.
        EXPECT_EQ(Json::parse(outcome.out)["error"].get<std::string>().rfind(c.error, 0), 0u) << outcome.out;
    }

    // A one-use token from the environment is not spent on a token file that could not keep its
    // successor: the same token still signs in once the file is a good one.
    const std::string token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    const std::string seeded = "CALDRIX_REFRESH_TOKEN='" + token + "'";
    Outcome refused = run_with(seeded, "--token-file '" + (blocked / "tokens.json").string() + "'" + args);
    EXPECT_EQ(refused.status, 1) << refused.out;
    const fs::path good = home_ / "good-tokens.json";
    // The same token is used a second time, which works only if the refused run before did not
    // renew with it. This file does not exist yet and is created by the run.
    EXPECT_EQ(run_with(seeded, "--token-file '" + good.string() + "'" + args).status, 0) << stderr_text();

    // sign-in refuses before it asks: no "tokens written" for a file that is not there.
    for (const fs::path& file : {folder, blocked / "tokens.json"}) {
        const Outcome outcome =
            run_with("", "sign-in --token-file '" + file.string() + "'", {},
                     std::string(test::EDITOR_USER) + "\n" + test::EDITOR_PASSWORD + "\n");
        EXPECT_EQ(outcome.status, 1) << file;
        EXPECT_NE(stderr_text().find("The token file " + file.string()), std::string::npos) << stderr_text();
        // The prompt goes to standard error, so its absence there shows that the refusal came
        // before any question.
        EXPECT_EQ(stderr_text().find("E-mail"), std::string::npos)
            << "asked although it cannot keep the tokens";
        EXPECT_EQ(stderr_text().find("tokens written"), std::string::npos) << stderr_text();
    }
}

// A token file that is a link (a CI cache, a shared secret mount) stays a link: its target receives
// the renewed tokens, and a target others could read is warned about and made owner-only.
TEST_F(CaldrixBomTest, ATokenFileThatIsALinkIsWrittenThroughToItsTarget) {
    const fs::path target = home_ / "secrets" / "tokens.json";
    fs::create_directories(target.parent_path());
    test::write_file(
        target, Json{{"refreshToken", refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD)}}.dump());
    // Without an option fs::permissions replaces the mode, so the target becomes 0644 whatever it
    // was, and others can read it.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    const fs::path link = home_ / "tokens-link.json";
    fs::create_symlink(target, link);
    // Kept to show that the target's content changed. The run renews because the file holds a
    // refresh token and no access token.
    const std::string before = test::read_file(target);

    const Outcome outcome = run_with(
        "", "--token-file '" + link.string() + "' --project '" + project().string() + "' --json --dry-run");
    EXPECT_EQ(outcome.status, 0) << outcome.out << stderr_text();
    // The warning names the target and not the link, because the target's permissions are the ones
    // that matter.
    EXPECT_NE(stderr_text().find("other users can read the token file " + target.string()), std::string::npos)
        << stderr_text();
    EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a plain file";
    EXPECT_NE(test::read_file(target), before) << "the renewed tokens did not reach the link's target";
    // perms::all masks off the special bits. The mode must have gone from 0644 to 0600, so the run
    // tightens the file besides warning about it.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The renewed token in the target signs the next run in.
    EXPECT_EQ(run_with("", "--token-file '" + link.string() + "' --project '" + project().string() +
                               "' --json --dry-run")
                  .status,
              0)
        << stderr_text();
}

// A run ended at once (a second signal) leaves its folder behind; the next run removes it, but never
// the folder of a run that still works (CI jobs may share one output folder).
TEST_F(CaldrixBomTest, FoldersOfRunsThatEndedAtOnceAreRemovedByTheNextRunButNotThoseInUse) {
    const fs::path output =
        home_ / std::string(constants::USER_FOLDER_NAME) / std::string(constants::OUTPUT_FOLDER_NAME);
    const fs::path left = output / "cli-run-left";
    const fs::path busy = output / "cli-run-busy";
    // Has a subfolder with a file in it, so removing just an empty folder would not be enough. It
    // has no lock, which marks it as nobody's.
    fs::create_directories(left / "thumbnails");
    test::write_file(left / "thumbnails" / "Device_R.png", "png");
    fs::create_directories(busy);
    // This test plays the run that still works by holding the folder's lock. owner must stay in
    // scope until the program has ended; without the lock the folder would look like the one left
    // behind.
    const auto owner = platform::FileLock::acquire(busy / ".owner.lock", std::chrono::milliseconds(0));

    const Outcome outcome =
        run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD), "--json --dry-run");
    EXPECT_EQ(outcome.status, 0) << outcome.out << stderr_text();
    EXPECT_FALSE(fs::exists(left)) << "the folder left behind is still there";
    EXPECT_TRUE(fs::exists(busy)) << "the folder of a run still working was removed";
    // The program made a folder of its own under the same parent, so a list with just the busy one
    // shows that it removed both the old folder and its own.
    std::vector<std::string> remaining;
    for (const auto& entry : fs::directory_iterator(output))
        remaining.push_back(entry.path().filename().string());
    EXPECT_EQ(remaining, std::vector<std::string>{"cli-run-busy"}) << "the run did not remove its own folder";
}

// What to do next is said: a second-factor account is sent to --browser (a wrong password is not),
// and a token file whose refresh token the service no longer takes is to be signed in again.
TEST_F(CaldrixBomTest, ASecondFactorAccountIsToldToUseTheBrowserAndARevokedTokenToSignInAgain) {
    const fs::path token_file = home_ / "hint-tokens.json";
    const std::string sign_in = "sign-in --token-file '" + token_file.string() + "'";
    EXPECT_EQ(run_with("", sign_in, {}, "mfa@acme.example\\nmfa-demo-1\\n").status, 1);
    EXPECT_NE(stderr_text().find("This account signs in with a second factor: run \"caldrix-bom sign-in "
                                 "--token-file " +
                                 token_file.string() + " --browser\""),
              std::string::npos)
        << stderr_text();
    // The same account with a wrong password must get the ordinary refusal and no hint about the
    // browser, so the hint depends on the password having been accepted.
    EXPECT_EQ(run_with("", sign_in, {}, "mfa@acme.example\\nwrong-password\\n").status, 1);
    EXPECT_EQ(stderr_text().find("second factor: run"), std::string::npos) << stderr_text();
    EXPECT_NE(stderr_text().find("Invalid user name or password."), std::string::npos) << stderr_text();

    ASSERT_EQ(
        run_with("", sign_in, {}, std::string(test::EDITOR_USER) + "\\n" + test::EDITOR_PASSWORD + "\\n")
            .status,
        0)
        << stderr_text();
    // The file's access token is fine for a while: only a renewal meets the revoked refresh token.
    Json tokens = Json::parse(test::read_file(token_file));
    // Removing the access token forces the next run to renew at its start, where it meets the
    // refresh token revoked below.
    tokens.erase("accessToken");
    test::write_file(token_file, tokens.dump());
    service_->server().revoke_refresh_tokens(test::EDITOR_USER);
    const Outcome outcome = run_with("", "--token-file '" + token_file.string() + "' --project '" +
                                             project().string() + "' --json --dry-run");
    EXPECT_EQ(outcome.status, 1);
    const std::string error = Json::parse(outcome.out)["error"].get<std::string>();
    // The advice repeats the token file's path, so the command can be copied as it stands and
    // renews the same file.
    EXPECT_NE(error.find("Sign in again: caldrix-bom sign-in --token-file " + token_file.string() + "."),
              std::string::npos)
        << error;
}

// Tokens belong to one environment: a token file signed in for another is said so, and nothing is
// renewed with it; the run for its own environment uses it.
TEST_F(CaldrixBomTest, ATokenFileOfAnotherEnvironmentIsSaidSoBeforeAnythingIsRenewed) {
    const fs::path token_file = home_ / "stage-tokens.json";
    ASSERT_EQ(run_with("", "sign-in --environment Stage --token-file '" + token_file.string() + "'", {},
                       std::string(test::EDITOR_USER) + "\\n" + test::EDITOR_PASSWORD + "\\n")
                  .status,
              0)
        << stderr_text();
    // Names no environment, so the first run uses Production while the file was written for Stage.
    // The second run adds the matching option to the same arguments.
    const std::string args =
        "--token-file '" + token_file.string() + "' --project '" + project().string() + "' --json --dry-run";
    service_->server().clear_journal();
    const Outcome production = run_with("", args);
    EXPECT_EQ(production.status, 1) << production.out << stderr_text();
    EXPECT_EQ(Json::parse(production.out)["error"],
              "The token file " + token_file.string() +
                  " was written for the Stage environment; this run uses Production: sign in again with "
                  "\"caldrix-bom sign-in --token-file " +
                  token_file.string() + " --environment Production\" or pass --environment Stage.");
    // Cleared after the sign-in, the journal must be entirely empty: not even a renewal was tried,
    // since that would have used up the Stage token.
    EXPECT_TRUE(service_->server().journal().empty())
        << "the service was asked with another environment's tokens";

    // Succeeds with the untouched file, which also shows that the refused run did not spend its
    // token.
    const Outcome stage = run_with("", args + " --environment Stage");
    EXPECT_EQ(stage.status, 0) << stage.out << stderr_text();
}

// Ctrl+C at the password prompt ends the sign-in, and the user's shell echoes again.
TEST_F(CaldrixBomTest, InterruptAtThePasswordPromptGivesTheTerminalItsEchoBack) {
    const fs::path token_file = home_ / "interrupted-tokens.json";
    test::TerminalSession terminal({exe().string(), "sign-in", "--token-file", token_file.string()},
                                   {"HOME=" + home_.path().string(),
                                    "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string()});
    ASSERT_TRUE(terminal.wait_for("E-mail: ")) << terminal.screen();
    // Checked before anything is typed, so that the check at the end proves the echo was restored
    // and does not just find a terminal that had no echo from the start.
    ASSERT_TRUE(terminal.echoes()) << "the terminal does not echo to begin with";
    terminal.type(std::string(test::EDITOR_USER) + "\n");
    ASSERT_TRUE(terminal.wait_for("Password: ")) << terminal.screen();
    terminal.type("\x03");  // Ctrl+C: the terminal sends the interrupt
    // 130 is 128 + 2, the status for SIGINT, which the terminal produces from the typed control
    // character. The sign-in ended before it had tokens, so no file may exist.
    EXPECT_EQ(terminal.finish(), std::optional<int>(130)) << terminal.screen();
    EXPECT_TRUE(terminal.echoes()) << "the terminal was left without echo";
    EXPECT_FALSE(fs::exists(token_file));
}

TEST_F(CaldrixBomTest, ARefreshTokenFromTheEnvironmentCreatesTheTokenFileOrWarnsItIsNotKept) {
    const fs::path token_file = home_ / "new-tokens.json";
    const std::string args = "--project '" + project().string() + "' --json --dry-run";
    // With just the variable, the renewed token has nowhere to be kept, so the run succeeds but
    // must warn that the variable will not work a second time.
    Outcome only_variable =
        run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD), "--json --dry-run");
    EXPECT_EQ(only_variable.status, 0) << stderr_text();
    EXPECT_NE(stderr_text().find("CALDRIX_REFRESH_TOKEN works for one run only"), std::string::npos)
        << stderr_text();

    // Now a token file is named as well, though it does not exist yet. The access token given is
    // unreadable, so the run has to renew and then writes the successor into the new file, and the
    // warning is no longer due.
    Outcome creating =
        run_with("CALDRIX_REFRESH_TOKEN='" + refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD) +
                     "' CALDRIX_ACCESS_TOKEN='not-a-token'",
                 args + " --token-file '" + token_file.string() + "'");
    ASSERT_EQ(creating.status, 0) << creating.out << stderr_text();
    EXPECT_EQ(stderr_text().find("works for one run only"), std::string::npos);
    // The variable's token is retired now; the file carries the sign-in on.
    EXPECT_EQ(run_with("", args + " --token-file '" + token_file.string() + "'").status, 0) << stderr_text();
}

TEST_F(CaldrixBomTest, AnAccessTokenThatCannotBeReadIsRenewedWithTheRefreshToken) {
    // An unreadable access token counts as one that has run out, not as an error: the refresh
    // token beside it is enough to go on.
    Outcome outcome =
        run_with("CALDRIX_REFRESH_TOKEN='" + refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD) +
                     "' CALDRIX_ACCESS_TOKEN='not-a-token'",
                 "--project '" + project().string() + "' --json --dry-run");
    EXPECT_EQ(outcome.status, 0) << outcome.out << stderr_text();
}

TEST_F(CaldrixBomTest, RenewedTokensReachTheDesktopStoreAtOnceAndRotationsOfBothAreKept) {
    // The desktop program's client, keeping its tokens in the same user store.
    const fs::path settings = user_settings();
    fs::create_directories(settings.parent_path());
    auto desktop = std::make_unique<CaldrixAPI>(service_->deployment(),
                                                std::make_shared<ConfigManager>(Json::object(), settings));
    // Must come before the sign-in, so that the tokens obtained next are written to the store that
    // the test and the program read.
    desktop->share_tokens({settings, nullptr});
    desktop->get_access_token(test::EDITOR_USER, test::EDITOR_PASSWORD);
    const Json signed_in_token = Json::parse(test::read_file(settings))["refreshToken"];
    ASSERT_TRUE(signed_in_token.is_string());

    // A run that renews, then is killed while kicad-cli works.
    service_->server().set_token_lifetime(std::chrono::seconds(30));
    struct Restore {
        test::ServiceFixture* service;
        ~Restore() { service->server().set_token_lifetime(std::chrono::seconds(3600)); }
    } restore{service_};
    desktop->_refresh_token();  // a short-lived access token in the store: the run renews first
    // Read after the desktop client's own renewal, so a different token later on can only come
    // from the run.
    const Json before_run = Json::parse(test::read_file(settings))["refreshToken"];
    test::FakeKiCadCli fake;
    fake.set_mode("hang");
    {
        // Gets no token in its environment. It shares the home folder and therefore finds the
        // desktop client's store by itself.
        BackgroundRun killed(
            {"HOME=" + home_.path().string(),
             "CALDRIX_DEPLOYMENT=" + (service_->dir() / "deployment.json").string()},
            {exe().string(), "--project", project().string(), "--kicad-cli", fake.path().string()},
            home_.path());
        // By now the run has renewed and kicad-cli is at work. SIGKILL cannot be caught, so a
        // token that the program meant to save at its end would be lost; it has to be in the store
        // already.
        ASSERT_TRUE(await_file(fake.path().string() + ".child")) << test::read_file(home_ / "bg-stderr.txt");
        ::kill(killed.pid(), SIGKILL);
        EXPECT_TRUE(killed.wait().has_value()) << "caldrix-bom outlived SIGKILL";
        ::kill(fake.child_pid(), SIGKILL);
    }
    EXPECT_NE(Json::parse(test::read_file(settings))["refreshToken"], before_run);

    // The desktop program renews next: it must take the run's token, not send its retired one.
    EXPECT_NO_THROW(desktop->_refresh_token());
    // And the next run takes the desktop program's.
    Outcome next = run_with("", "--project '" + project().string() + "' --json --dry-run");
    EXPECT_EQ(next.status, 0) << next.out << stderr_text();
    // Renews once more after the other run, so the hand-over is checked in both directions: each
    // side must read the store before it uses the token it remembers.
    EXPECT_NO_THROW(desktop->_refresh_token());
}

TEST_F(CaldrixBomTest, ATeamCheckThatCannotBeMadeFailsTheRunInsteadOfDroppingEnforcedSettings) {
    // Signed in before the rule is added, so the refused team request is met by the run and not by
    // the test's own sign-in.
    const auto token = refresh_token_of(test::ENFORCED_ADMIN_USER, test::ENFORCED_ADMIN_PASSWORD);
    substitute::FaultRule fault;
    fault.method = "GET";
    fault.path = "/v1/api/identity/team/*";
    fault.status = 500;
    fault.body = R"({"message": "Team store is down"})";
    service_->server().add_fault(fault);
    service_->server().clear_journal();
    Outcome outcome =
        run(token, "--json --thumbnails no", projects_->path() / "fresh" / "fresh-board.kicad_pro");
    service_->server().clear_faults();
    // Going on without the answer would use settings the team may not allow, so the run fails,
    // quotes the service and sends no import.
    EXPECT_EQ(outcome.status, 1) << outcome.out << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "failed");
    EXPECT_NE(report.value("error", "").find("team's settings could not be checked"), std::string::npos)
        << outcome.out;
    EXPECT_NE(report.value("error", "").find("Team store is down"), std::string::npos) << outcome.out;
    for (const auto& e : service_->server().journal())
        EXPECT_FALSE(e.path.rfind("/v1/api/import", 0) == 0) << "sent " << e.path;
}

// The catalogs the dry run's documents would send parts to: the catalog merged into (null: a new one) and
// the name of each.
Json target_catalogs(const Json& report) {
    // Looks only at documents that carry catalogs; where inventorydocument is null there is
    // nothing to collect. A catalog without mergeDocumentId gives a null id, which stands for a
    // new catalog.
    Json targets = Json::array();
    for (const auto& document : report["documents"])
        if (document.contains("inventorydocument") && document["inventorydocument"].is_array())
            for (const auto& catalog : document["inventorydocument"])
                targets.push_back(Json{{"id", catalog.value("mergeDocumentId", Json())},
                                       {"name", catalog.value("name", Json())}});
    return targets;
}

TEST_F(CaldrixBomTest, TheSavedCatalogIsResolvedAndAnUnknownCatalogIsAUsageError) {
    // A "KiCad Items" catalog exists (an earlier run may have made one; the first one counts).
    std::string kicad_items_id;
    for (const auto& catalog :
         service_->signed_in(test::EDITOR_USER, test::EDITOR_PASSWORD)->get_catalog_list())
        if (catalog.value("name", "") == "KiCad Items" && kicad_items_id.empty())
            kicad_items_id = catalog["id"];
    if (kicad_items_id.empty()) {
        kicad_items_id = "5f1e000000000000000009f1";
        // Adds the catalog to the shared service only if none of that name was found, so the test
        // works both alone and after others that made one.
        service_->server().merge_state(Json::parse(R"({"catalogs": [{"id": ")" + kicad_items_id +
                                                   R"(", "name": "KiCad Items", "team": "Acme Electronics",
            "owner": "alice@acme.example", "sourceId": "", "defaultPermission": "w", "permissions": {},
            "items": []}]})"));
    }
    const Json kicad_items{{"id", kicad_items_id}, {"name", "KiCad Items"}};
    // target is empty for the case in which the run is refused, since no documents are built then.
    // text is searched in error and warnings alike, because a replaced catalog is a warning and an
    // unknown one an error.
    struct Case {
        const char* title;
        Json saved;  // the desktop program's saved default catalog
        std::string args;
        int status;
        std::optional<Json> target;
        std::string text;  // in the error or the warnings
    };
    const std::vector<Case> cases = {
        {"saved by name only: the existing catalog", Json{{"id", nullptr}, {"name", "KiCad Items"}}, "", 0,
         kicad_items, ""},
        {"saved catalog deleted since: the default one",
         Json{{"id", "5f1e0000000000000000dead"}, {"name", "Old"}}, "", 0, kicad_items,
         "The saved default catalog \"Old\" is no longer available to you"},
        {"unknown --catalog", nullptr, "--catalog 'No Such Catalog'", 64, std::nullopt,
         "No catalog named \"No Such Catalog\" is available to you; choose one of \"Passives\", "
         "\"Connectors\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Written anew for each case, so a catalog saved for one case does not reach the next;
        // without a saved catalog the settings are an empty object.
        write_user_settings(c.saved.is_null() ? Json::object() : Json{{"defaultCatalog", c.saved}});
        Outcome outcome = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                              "--json --dry-run --part-number Value " + c.args);
        EXPECT_EQ(outcome.status, c.status) << outcome.out << stderr_text();
        const Json report = Json::parse(outcome.out);
        if (c.target) {
            const Json targets = target_catalogs(report);
            // The loop below says nothing about an empty list, so the list must have entries
            // first. Then every catalog document has to aim at the expected one.
            ASSERT_FALSE(targets.empty()) << outcome.out.substr(0, 2000);
            for (const auto& target : targets) EXPECT_EQ(target, *c.target);
        }
        std::string messages = report.value("error", "");
        for (const auto& warning : report["warnings"]) messages += "\n" + warning.get<std::string>();
        EXPECT_NE(messages.find(c.text), std::string::npos) << messages;
    }
}

}  // namespace
}  // namespace caldrix
