// The caldrix-substitute executable as a person runs it for the demo.
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/constants.h"
#include "common/serializable.h"
#include "substitute_test_client.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// Starts the service as a separate process and checks it from outside, through its standard
// output, its HTTPS answers and its exit status. spawn connects the child's output to a pipe,
// read_until takes lines such as the deployment file's path from it, and wait_exit collects the
// status. The deployment file then supplies the service's address and the CA the client needs, so
// it has to be read before any request. The text gathered from a child is kept by the test and
// passed back in for later searches.
extern char** environ;

namespace caldrix::test {
namespace {

const std::string kExecutable = (binary_dir() / "tools/substitute/caldrix-substitute").string();

// Has no destructor: whoever calls spawn must close out and reap pid through wait_exit.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string>& args) {
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // These pointers borrow the characters of kExecutable and args, which must stay unchanged
    // until posix_spawn returns. The casts only satisfy its char* signature.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kExecutable.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, kExecutable.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end; otherwise read would never report end of
    // output after the child exits.
    close(pipe_fds[1]);
    child.out = pipe_fds[0];
    return child;
}

// Reads the child's output until a line starts with prefix (or the output ends); the rest of that line.
std::string read_until(int fd, const std::string& prefix, std::string& seen) {
    char buf[4096];
    for (;;) {
        // Only lines already ended by a newline are considered, so a path that arrives in two
        // reads is never returned cut short. The search restarts at the beginning of seen and
        // consumes nothing: with "Deployment file: /x" and a newline in it, the result is "/x",
        // and a repeated call gives the same.
        for (std::size_t start = 0, end; (end = seen.find('\n', start)) != std::string::npos; start = end + 1)
            if (seen.compare(start, prefix.size(), prefix) == 0)
                return seen.substr(start + prefix.size(), end - start - prefix.size());
        pollfd p{fd, POLLIN, 0};
        // The 60 seconds apply to one wait for output, not to the whole call. A timeout, an error
        // and the end of output all give an empty string, while seen keeps what came before.
        if (poll(&p, 1, 60000) <= 0) return "";
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        seen.append(buf, static_cast<std::size_t>(n));
    }
}

// The exit status; -1 for an end by a signal, or when it did not end (it is killed then).
int wait_exit(pid_t pid) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs; it returns the pid once, when it reaps
    // the child and fills status.
    const auto ended =
        wait_until("caldrix-substitute to exit", [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        ADD_FAILURE() << ended.message();
        kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie.
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SubstituteExecutable, HelpExplainsTheDemoTheDeploymentFileAndTheCa) {
    Child child = spawn({"--help"});
    std::string text;
    // No line is expected to start with this prefix, so the call reads to the end of output and
    // leaves the entire help in text.
    read_until(child.out, "\x01never", text);
    close(child.out);
    EXPECT_EQ(wait_exit(child.pid), 0);
    EXPECT_THAT(text, ::testing::HasSubstr("demo fixture"));
    EXPECT_THAT(text, ::testing::HasSubstr("deployment.json"));
    EXPECT_THAT(text, ::testing::HasSubstr("ca.pem"));
    EXPECT_THAT(text, ::testing::HasSubstr("CALDRIX_DEPLOYMENT="));
}

TEST(SubstituteExecutable, PrintsTheDeploymentFileServesUntilSigtermAndKeepsItsData) {
    TempDir dir;
    // Both runs share this output folder, which is how the second can find the first one's data.
    // Port 0 lets the system choose a free port, so the address must come from the deployment
    // file.
    const std::vector<std::string> args = {"--port", "0", "--output-dir", (dir / "out").string()};
    std::string deployment_path;
    {
        Child child = spawn(args);
        std::string seen;
        deployment_path = read_until(child.out, "Deployment file: ", seen);
        ASSERT_FALSE(deployment_path.empty()) << seen;
        const Deployment deployment = Deployment::from_file(deployment_path);
        HttpsClient client(deployment.ca_bundle);
        auto signed_in =
            client.post_form(deployment.api_url("Production") + "/v1/oauth/token",
                             "grant_type=password&username=alice%40acme.example&password=alice-demo-1");
        ASSERT_EQ(signed_in.status, 200) << signed_in.body;
        const std::string token = Json::parse(signed_in.body)["access_token"].get<std::string>();
        auto created = client.send_json(
            "POST", deployment.api_url("Production") + "/v1/api/import/bom?token=" + token,
            R"({"bomdocument": [{"name": "demo", "sourceId": "demo.kicad_sch", "items": [{"name": "Device:R"}]}], "inventorydocument": null})");
        ASSERT_EQ(created.status, 200) << created.body;
        kill(child.pid, SIGTERM);
        EXPECT_EQ(wait_exit(child.pid), 0);
        close(child.out);
    }
    // A second run finds the part list again (through a new CA, so the deployment file is new too).
    Child again = spawn(args);
    std::string seen;
    ASSERT_EQ(read_until(again.out, "Deployment file: ", seen), deployment_path);
    const Deployment deployment = Deployment::from_file(deployment_path);
    HttpsClient client(deployment.ca_bundle);
    auto signed_in =
        client.post_form(deployment.api_url("Production") + "/v1/oauth/token",
                         "grant_type=password&username=alice%40acme.example&password=alice-demo-1");
    const std::string token = Json::parse(signed_in.body)["access_token"].get<std::string>();
    auto documents = client.get(deployment.api_url("Production") +
                                "/v1/api/document/product/KiCad?sourceId=demo.kicad_sch&token=" + token);
    EXPECT_THAT(documents.body, ::testing::HasSubstr("\"name\": \"demo\""));
    // The first run was ended with SIGTERM; SIGINT must lead to the same exit status of 0.
    kill(again.pid, SIGINT);
    EXPECT_EQ(wait_exit(again.pid), 0);
    close(again.out);
}

// For test programs that cannot signal it (Windows ones under Wine): an admin call stops it, and so
// does a silence of admin calls longer than asked for, which a test program that died leaves.
TEST(SubstituteExecutable, EndsOnAStopCallOrAfterASilenceOfAdminCalls) {
    TempDir dir;
    {
        Child child = spawn({"--port", "0", "--no-persist", "--quiet", "--output-dir", (dir / "a").string(),
                             "--stop-after-silence", "600"});
        std::string seen;
        const std::string deployment_path = read_until(child.out, "Deployment file: ", seen);
        ASSERT_FALSE(deployment_path.empty()) << seen;
        const Deployment deployment = Deployment::from_file(deployment_path);
        std::string key = read_file(dir / "a" / "admin-key");
        // Drops trailing newlines, which would otherwise end up inside the request header.
        key.erase(key.find_last_not_of("\n") + 1);
        HttpsClient client(deployment.ca_bundle);
        const std::string admin = deployment.api_url("Production") + "/__admin/";
        // A wrong key must be refused without stopping the service, which the ping after it
        // confirms.
        EXPECT_EQ(client.send_json("POST", admin + "stop", "{}", {"X-Substitute-Key: wrong"}).status, 403);
        EXPECT_EQ(client.get(admin + "ping", {"X-Substitute-Key: " + key}).status, 200);
        // It may end before its answer is out: only the end counts.
        client.send_json("POST", admin + "stop", "{}", {"X-Substitute-Key: " + key});
        EXPECT_EQ(wait_exit(child.pid), 0);
        // What the child wrote stays in the pipe after its exit, so the reason can still be read
        // until out is closed. Signal 15 is SIGTERM, which tells this end apart from one by
        // silence.
        EXPECT_EQ(read_until(child.out, "Stopping", seen), " (signal 15)");
        close(child.out);
    }
    Child child = spawn({"--port", "0", "--no-persist", "--quiet", "--output-dir", (dir / "b").string(),
                         "--stop-after-silence", "1"});
    std::string seen;
    // No request is sent here, so the one-second limit runs out by itself. The colon in the prefix
    // keeps a stop by signal from matching.
    EXPECT_EQ(read_until(child.out, "Stopping: ", seen), "no admin call for 1 seconds") << seen;
    EXPECT_EQ(wait_exit(child.pid), 0);
    close(child.out);
}

}  // namespace
}  // namespace caldrix::test
