// The real caldrix-bom executable against the substitute service, with the real kicad-cli.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "support/service_fixture.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;  // standard output only
};

class CaldrixBomTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        service_ = new test::ServiceFixture();
        projects_ = new test::TempDir("caldrix-bom-projects");
        fs::copy("/usr/share/kicad/demos/ecc83", projects_->path() / "ecc83", fs::copy_options::recursive);
        // A schematic no part list exists for, whatever the other tests delivered.
        const fs::path fresh = projects_->path() / "fresh";
        fs::copy("/usr/share/kicad/demos/ecc83", fresh, fs::copy_options::recursive);
        fs::rename(fresh / "ecc83-pp.kicad_pro", fresh / "fresh-board.kicad_pro");
        fs::rename(fresh / "ecc83-pp.kicad_sch", fresh / "fresh-board.kicad_sch");
        fs::copy("/usr/share/kicad/demos/tiny_tapeout", projects_->path() / "tiny_tapeout",
                 fs::copy_options::recursive);
        // Two resistors never annotated: kicad-cli writes them as one "R?".
        const fs::path unannotated = projects_->path() / "unannotated";
        fs::copy("/usr/share/kicad/demos/ecc83", unannotated, fs::copy_options::recursive);
        std::string schematic = test::read_file(unannotated / "ecc83-pp.kicad_sch");
        for (const char* from : {"\"R1\"", "\"R2\""})
            for (std::size_t at; (at = schematic.find(from)) != std::string::npos;)
                schematic.replace(at, 4, "\"R?\"");
        fs::permissions(unannotated / "ecc83-pp.kicad_sch", fs::perms::owner_write, fs::perm_options::add);
        test::write_file(unannotated / "ecc83-pp.kicad_sch", schematic);
        // A copy whose sub-sheet file is gone.
        const fs::path pic = projects_->path() / "pic_programmer";
        fs::copy("/usr/share/kicad/demos/pic_programmer", pic, fs::copy_options::recursive);
        fs::permissions(pic, fs::perms::owner_write, fs::perm_options::add);
        fs::remove(pic / "pic_sockets.kicad_sch");
        // A project folder whose relative path starts with a dash.
        fs::copy("/usr/share/kicad/demos/ecc83", projects_->path() / "-rev2", fs::copy_options::recursive);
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
        const fs::path exe = test::binary_dir() / "src" / "cli" / "caldrix-bom";
        const std::string cd = working_folder.empty() ? "" : "cd '" + working_folder.string() + "' && ";
        const std::string cmd = cd + "env HOME='" + home_.path().string() + "' CALDRIX_DEPLOYMENT='" +
                                (service_->dir() / "deployment.json").string() + "' CALDRIX_REFRESH_TOKEN='" +
                                refresh_token + "' '" + exe.string() + "' --project '" +
                                project_file.string() + "' " + args + " 2>" + (home_ / "stderr.txt").string();
        Outcome outcome;
        FILE* pipe = popen(cmd.c_str(), "r");
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) outcome.out.append(buf, n);
        const int status = pclose(pipe);
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return outcome;
    }
    std::string stderr_text() const { return test::read_file(home_ / "stderr.txt"); }

    static fs::path project() { return projects_->path() / "ecc83" / "ecc83-pp.kicad_pro"; }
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
    const auto stored = service_->server().part_list_by_source("ecc83-pp.kicad_sch");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ((*stored)["id"], report["partList"]["id"]);
    EXPECT_NE(report["partListUrl"].get<std::string>().find("/spreadsheet/bom/"), std::string::npos);
    // Nothing of the run is left behind in the user folder.
    EXPECT_TRUE(fs::is_empty(home_ / "caldrix_kicad_integration" / "output"));

    // The refresh token rotated during the first run; sign in again as CI would with a fresh one.
    const std::size_t lists_before = service_->server().part_lists().size();
    Outcome second =
        run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD), "--json --thumbnails no");
    ASSERT_EQ(second.status, 0) << stderr_text();
    EXPECT_EQ(Json::parse(second.out)["partList"]["id"], report["partList"]["id"]);
    EXPECT_EQ(service_->server().part_lists().size(), lists_before);
}

TEST_F(CaldrixBomTest, DryRunBuildsDocumentsAndSendsNothing) {
    const auto token = refresh_token_of(test::ADMIN_USER, test::ADMIN_PASSWORD);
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

TEST_F(CaldrixBomTest, RefusedPermissionStopsWithStatusTwo) {
    const auto token = refresh_token_of(test::VIEWER_USER, test::VIEWER_PASSWORD);
    service_->server().clear_journal();
    Outcome outcome = run(token, "--json --catalog 'Brand New Catalog'",
                          projects_->path() / "fresh" / "fresh-board.kicad_pro");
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
    fault.method = "POST";
    fault.path = "/v1/api/import/bom";
    fault.status = 500;
    fault.body = R"({"message": "Part list store is down"})";
    fault.times = 1;
    service_->server().add_fault(fault);
    Outcome outcome = run(token, "--json --thumbnails no");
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
    int status = std::system((base + " --thumbnails maybe >/dev/null 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 64);
    // No stored tokens and none in the environment: a clear failure, not a prompt.
    Outcome outcome = run("", "--json");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(Json::parse(outcome.out)["error"].get<std::string>().find("Not signed in"), std::string::npos);
}

bool has_line_starting(const Json& lines, const std::string& start) {
    for (const auto& line : lines)
        if (line.is_string() && line.get<std::string>().rfind(start, 0) == 0) return true;
    return false;
}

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

    Outcome kept = run(refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD),
                       "--json --thumbnails no --include-dnp", tiny);
    ASSERT_EQ(kept.status, 0) << kept.out << stderr_text();
    EXPECT_FALSE(has_line_starting(Json::parse(kept.out)["warnings"], "11 do-not-populate"));
    stored = service_->server().part_list_by_source("tinytapeout-demo.kicad_sch");
    ASSERT_TRUE(stored);
    EXPECT_NE((", " + designators_of(*stored)).find(", R16, "), std::string::npos);
}

TEST_F(CaldrixBomTest, ADesignThatWouldLosePartsStopsWithStatusTwoBeforeAnythingIsSent) {
    struct Case {
        const char* title;
        fs::path project;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"unannotated", projects_->path() / "unannotated" / "ecc83-pp.kicad_pro",
         "The schematic is not fully annotated (R?). Annotate it in KiCad and try again."},
        {"sub-sheet file missing", projects_->path() / "pic_programmer" / "pic_programmer.kicad_pro",
         "The schematic refers to sheet files that are missing: pic_sockets.kicad_sch. Their parts would be "
         "left out of the part list; restore the files and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
        service_->server().clear_journal();
        Outcome outcome = run(token, "--json --thumbnails no", c.project);
        EXPECT_EQ(outcome.status, 2) << outcome.out << stderr_text();
        const Json report = Json::parse(outcome.out);
        EXPECT_EQ(report["result"], "stopped");
        EXPECT_EQ(report["warnings"], Json::array({c.warning}));
        for (const auto& e : service_->server().journal())
            EXPECT_FALSE(e.path.rfind("/v1/api/import", 0) == 0) << "sent " << e.path;
    }
}

TEST_F(CaldrixBomTest, EveryCatalogUploadFailingIsAFailureWithTheReason) {
    const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    substitute::FaultRule fault;
    fault.method = "POST";
    fault.path = "/v1/api/import/inventory";
    fault.status = 500;
    fault.body = R"({"message": "Catalog store is down"})";
    service_->server().add_fault(fault);
    Outcome outcome = run(token, "--json --thumbnails no");
    service_->server().clear_faults();
    EXPECT_EQ(outcome.status, 1) << outcome.out << stderr_text();
    const Json report = Json::parse(outcome.out);
    EXPECT_EQ(report["result"], "failed");
    EXPECT_NE(report.value("error", "").find("Catalog store is down"), std::string::npos) << outcome.out;
}

TEST_F(CaldrixBomTest, ARelativeProjectPathStartingWithADashIsAFileNotAnOption) {
    const auto token = refresh_token_of(test::EDITOR_USER, test::EDITOR_PASSWORD);
    Outcome outcome = run(token, "--json --thumbnails no", "-rev2/ecc83-pp.kicad_pro", projects_->path());
    EXPECT_EQ(outcome.status, 0) << outcome.out << stderr_text();
}

}  // namespace
}  // namespace caldrix
