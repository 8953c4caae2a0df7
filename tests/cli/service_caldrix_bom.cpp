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
    }
    static void TearDownTestSuite() {
        delete projects_;
        delete service_;
    }

    // Runs caldrix-bom as a CI job would: deployment and refresh token from the environment.
    Outcome run(const std::string& refresh_token, const std::string& args,
                const fs::path& project_file = project()) {
        const fs::path exe = test::binary_dir() / "src" / "cli" / "caldrix-bom";
        const std::string cmd = "env HOME='" + home_.path().string() + "' CALDRIX_DEPLOYMENT='" +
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

}  // namespace
}  // namespace caldrix
