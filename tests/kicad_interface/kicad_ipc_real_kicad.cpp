// KiCadIpcClient against the real KiCad project manager, started under its own Xvfb with a fresh
// configuration whose API server is switched on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "kicad_interface/kicad_ipc_client.h"
#include "kicad_interface/kicad_wrapper.h"
#include "kicad_test_helpers.h"
#include "support/scoped_environment.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RealKiCadIpc, AsksTheRunningProjectManagerAndFailsOnceItIsGone) {
    test::TempDir root("caldrix-kicad-ipc");
    fs::create_directories(root / "home");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "config/kicad/9.0");
    test::write_file(root / "config/kicad/9.0/kicad_common.json", R"({"api": {"enable_server": true}})");

    std::string display;
    std::optional<test::BackgroundProcess> xvfb;
    // -displayfd: the server picks a free display itself, so parallel tests never collide.
    xvfb.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24",
                                          "-nolisten", "tcp"},
                 std::vector<std::string>{"PATH=/usr/bin:/bin"}, root / "xvfb.log", 3);
    display = xvfb->read_line(120s);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << test::read_file(root / "xvfb.log");

    const fs::path tmp = root / "tmp";
    std::optional<test::BackgroundProcess> kicad;
    kicad.emplace(
        std::vector<std::string>{"kicad"},
        std::vector<std::string>{"DISPLAY=:" + display, "HOME=" + (root / "home").string(),
                                 "XDG_CONFIG_HOME=" + (root / "config").string(), "TMPDIR=" + tmp.string(),
                                 "PATH=" + std::string(std::getenv("PATH")), "LANG=C.UTF-8"},
        root / "kicad.log");

    // The client looks where KiCad puts the socket: under its TMPDIR.
    unsetenv("KICAD_API_SOCKET");
    test::ScopedEnvironment tmpdir("TMPDIR", tmp.string());
    KiCadIpcClient client;
    ASSERT_EQ(client.socket_url(), "ipc://" + (tmp / "kicad/api.sock").string());

    std::string version, last_error;
    auto deadline = std::chrono::steady_clock::now() + 240s;
    while (version.empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(kicad->running()) << "KiCad ended: " << test::read_file(root / "kicad.log");
        try {
            version = client.get_version();
        } catch (const KiCadIpcError& e) {
            last_error = e.what();
            std::this_thread::sleep_for(200ms);
        }
    }
    ASSERT_FALSE(version.empty()) << "KiCad never answered: " << last_error << "\n"
                                  << test::read_file(root / "kicad.log");

    RecordProperty("kicad_version", version);
    // The same release as the installed kicad-cli, e.g. "9.0.8" inside "9.0.8+1".
    std::string cli_version = KiCadWrapper::get_version(test::real_kicad_cli(), test::REAL_CLI_TIMEOUT);
    EXPECT_EQ(version.rfind(cli_version, 0), 0u) << version << " vs " << cli_version;

    // Once KiCad is up, a patient client keeps a loaded test machine from failing the checks below.
    KiCadIpcClient patient(client.socket_url(), 30s);
    fs::path cli = patient.get_kicad_binary_path("kicad-cli");
    EXPECT_TRUE(cli.is_absolute());
    EXPECT_TRUE(fs::equivalent(cli, test::real_kicad_cli())) << cli;
    // KiCad answers an unknown name with the bare name, which is refused.
    EXPECT_THROW(patient.get_kicad_binary_path("caldrix-no-such-tool"), KiCadIpcError);

    kicad.reset();
    xvfb.reset();
    try {
        patient.get_version();  // fails at the dial, not after 30 s
        ADD_FAILURE() << "an answer after KiCad ended";
    } catch (const KiCadIpcError& e) {
        EXPECT_NE(std::string(e.what()).find("No KiCad is listening"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace caldrix
