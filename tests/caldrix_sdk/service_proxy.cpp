// Company networks: the client reaches the service through a real HTTP proxy (tinyproxy from Debian)
// named by the environment, skips it for hosts in no_proxy, and names the proxy when it is down or
// refuses the tunnel. Verification stays on end to end through the tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "caldrix_sdk/caldrix_exceptions.h"
#include "caldrix_sdk/http_client.h"
#include "service_fixture.h"
#include "support/scoped_environment.h"

namespace caldrix::test {
namespace {

int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// tinyproxy on 127.0.0.1, in a private mount namespace whose /etc/hosts knows the substitute's host
// names (the proxy, not the client, resolves the host of a tunnel). allowed_port: the only port it
// tunnels to (0: any).
class Tinyproxy {
  public:
    Tinyproxy(const std::filesystem::path& dir, int allowed_port) : log_(dir / "tinyproxy.log") {
        port_ = free_port();
        write_file(dir / "hosts", "127.0.0.1 localhost api.localhost login.localhost app.localhost\n");
        std::string conf =
            "Port " + std::to_string(port_) +
            "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n"
            "LogFile \"" +
            log_.string() + "\"\n";
        if (allowed_port != 0) conf += "ConnectPort " + std::to_string(allowed_port) + "\n";
        write_file(dir / "tinyproxy.conf", conf);
        const std::string script =
            "mount --bind \"$0/hosts\" /etc/hosts && exec tinyproxy -d -c \"$0/tinyproxy.conf\"";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            // As root a mount namespace is enough; otherwise a user namespace maps us to root in it.
            if (geteuid() == 0)
                execlp("unshare", "unshare", "--mount", "sh", "-c", script.c_str(), dir.c_str(), nullptr);
            else
                execlp("unshare", "unshare", "--mount", "--map-root-user", "sh", "-c", script.c_str(),
                       dir.c_str(), nullptr);
            _exit(127);
        }
        EXPECT_TRUE(wait_until("tinyproxy to accept connections", [&] { return accepts(port_); }))
            << "is it installed (scripts/setup.sh)?";
    }
    ~Tinyproxy() {
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    // The tunnels it opened so far ("CONNECT host:port").
    std::vector<std::string> tunnels() const {
        std::vector<std::string> out;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("CONNECT ", line.find("Request"));
            if (line.find("Request") != std::string::npos && at != std::string::npos)
                out.push_back(line.substr(at, line.find(' ', at + 8) - at));
        }
        return out;
    }

  private:
    std::filesystem::path log_;
    int port_ = 0;
    pid_t pid_ = -1;
};

int port_of(const std::string& url) {
    return std::stoi(url.substr(url.rfind(':') + 1));
}

struct ProxyTest : ServiceTest {
    ScopedEnvironment environment;
    void SetUp() override {
        ServiceTest::SetUp();
        for (const char* name :
             {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment.set(name, std::nullopt);
    }
};

TEST_F(ProxyTest, SignInAndServiceCallsGoThroughTheProxyExceptForNoProxyHosts) {
    Tinyproxy proxy(dir.path(), 0);
    const std::string service_port = std::to_string(port_of(api->base_url()));
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) {
        SCOPED_TRACE(name);
        ScopedEnvironment scoped(name, proxy.url());
        const std::size_t before = proxy.tunnels().size();
        api->get_access_token(BOB, BOB_PASSWORD);
        ASSERT_TRUE(api->check_user_profile());
        api->get_catalog_list(false);
        const auto tunnels = proxy.tunnels();
        ASSERT_GT(tunnels.size(), before);
        EXPECT_EQ(tunnels.back(), "CONNECT api.localhost:" + service_port);
        api->sign_out();
    }
    // no_proxy names the service's hosts: straight there, the proxy sees nothing.
    ScopedEnvironment scoped("https_proxy", proxy.url());
    for (const char* exempt : {"localhost", ".localhost", "api.localhost,login.localhost", "*"}) {
        SCOPED_TRACE(exempt);
        ScopedEnvironment no_proxy("no_proxy", std::string(exempt));
        const std::size_t before = proxy.tunnels().size();
        api->get_access_token(BOB, BOB_PASSWORD);
        ASSERT_TRUE(api->check_user_profile());
        EXPECT_EQ(proxy.tunnels().size(), before);
        EXPECT_EQ(http::proxy_for(api->base_url()), "");
    }
    EXPECT_EQ(http::proxy_for("https://api.caldrix.example"), proxy.url());
}

TEST_F(ProxyTest, ProxyThatIsDownOrRefusesIsNamedInTheError) {
    Tinyproxy refusing(dir.path(), 443);  // tunnels only to port 443, not to the service
    const int down_port = free_port();
    struct Case {
        const char* name;
        const char* variable;  // the one set: the message names it
        std::string proxy;
        std::string expected;
    };
    const Case cases[] = {
        {"down", "https_proxy", "http://user:secret@127.0.0.1:" + std::to_string(down_port),
         "The proxy http://127.0.0.1:" + std::to_string(down_port) +
             " named by the environment (https_proxy) could not be used to reach api.localhost"},
        {"down, set in capitals", "ALL_PROXY", "http://127.0.0.1:" + std::to_string(down_port),
         "The proxy http://127.0.0.1:" + std::to_string(down_port) +
             " named by the environment (ALL_PROXY) could not be used to reach api.localhost"},
        {"refuses the tunnel", "https_proxy", refusing.url(),
         "The proxy " + refusing.url() + " refused the connection to api.localhost:"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment scoped(c.variable, c.proxy);
        try {
            api->get_access_token(BOB, BOB_PASSWORD);
            ADD_FAILURE() << c.name << ": signed in";
        } catch (const CaldrixTransportError& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << c.name;
        }
    }
}

TEST_F(ProxyTest, ACompanyCaAddedToTheDeploymentBundleIsTrustedAndTheSystemRootsAloneAreNot) {
    // The substitute's CA stands for a company CA: the deployment's bundle is the system roots with it
    // appended, as an IT department ships it. Reached through the proxy, as in the office.
    Tinyproxy proxy(dir.path(), 0);
    ScopedEnvironment scoped("https_proxy", proxy.url());
    const std::filesystem::path company_bundle = dir / "company-bundle.pem";
    write_file(company_bundle,
               read_file("/etc/ssl/certs/ca-certificates.crt") + "\n" + read_file(server->ca_file()));
    struct Case {
        const char* title;
        std::filesystem::path bundle;
        bool trusted;
    };
    const Case cases[] = {{"system roots and the company CA", company_bundle, true},
                          {"system roots alone", "/etc/ssl/certs/ca-certificates.crt", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        Json deployment = server->deployment_json();
        deployment["caBundle"] = c.bundle.string();
        write_file(dir / "deployment.json", to_json_text(deployment));
        CaldrixAPI client(Deployment::from_file(dir / "deployment.json"), config);
        EXPECT_EQ(client.ca_bundle(), c.bundle.string());
        try {
            client.get_access_token(BOB, BOB_PASSWORD);
            EXPECT_TRUE(c.trusted) << "signed in although the bundle does not vouch for the service";
            EXPECT_TRUE(client.check_user_profile());
        } catch (const CaldrixTransportError& e) {
            EXPECT_FALSE(c.trusted) << e.what();
            EXPECT_EQ(e.kind, CaldrixTransportError::Kind::certificate) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.bundle.string()), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace caldrix::test
