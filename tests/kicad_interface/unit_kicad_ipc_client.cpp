// KiCadIpcClient against a stand-in KiCad (an NNG reply socket in a thread) and without any.
#include <gtest/gtest.h>
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "kicad_interface/kicad_ipc_client.h"
#include "kicad_ipc.pb.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

using namespace std::chrono_literals;
using Reply = std::function<std::optional<kicad_ipc::Response>(const kicad_ipc::Request&)>;

// Answers one request with what the reply function returns (nothing: stays silent).
class StandInKiCad {
  public:
    // The socket is open and listening before the constructor returns, so a client may dial right
    // away without a race against the thread.
    StandInKiCad(const std::filesystem::path& socket_file, Reply reply)
        : url_("ipc://" + socket_file.string()) {
        EXPECT_EQ(nng_rep0_open(&socket_), 0);
        EXPECT_EQ(nng_listen(socket_, url_.c_str(), nullptr, 0), 0);
        // A client that never calls must not hang the test: after 60 s nng_recv fails, the thread
        // returns and the destructor's join can finish.
        nng_socket_set_ms(socket_, NNG_OPT_RECVTIMEO, 60000);
        // reply is copied into the thread, which outlives the constructor's parameter. It serves a
        // single request and ends.
        thread_ = std::thread([this, reply] {
            char* buffer = nullptr;
            std::size_t size = 0;
            // With NNG_FLAG_ALLOC the library allocates the buffer, which then has to go back
            // through nng_free with its size.
            if (nng_recv(socket_, &buffer, &size, NNG_FLAG_ALLOC) != 0) return;
            // Stored before the answer goes out; that order, not a lock, is what lets a test read
            // received() after its client call.
            received_.ParseFromArray(buffer, static_cast<int>(size));
            nng_free(buffer, size);
            // On nothing the thread ends but the socket stays open until the destructor, so the
            // client runs into its own receive limit and not into a closed connection.
            if (auto response = reply(received_)) {
                std::string wire = response->SerializeAsString();
                nng_send(socket_, wire.data(), wire.size(), 0);
            }
        });
    }
    ~StandInKiCad() {
        // Join first: the thread still uses the socket, and destroying a joinable std::thread
        // would terminate the program.
        thread_.join();
        nng_close(socket_);
    }
    const std::string& url() const { return url_; }
    // The request, once the client call has returned.
    const kicad_ipc::Request& received() const { return received_; }

  private:
    std::string url_;
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    std::thread thread_;
    kicad_ipc::Request received_;
};

// Packs message the way protobuf's Any does: a type URL and the serialised bytes. With a null
// message both stay unset, as a refusal carries only its status and error text.
kicad_ipc::Response answer(int status, const std::string& type, const google::protobuf::Message* message,
                           const std::string& error = "") {
    kicad_ipc::Response response;
    response.mutable_status()->set_status(status);
    response.mutable_status()->set_error_message(error);
    if (message) {
        response.mutable_message()->set_type_url("type.googleapis.com/" + type);
        response.mutable_message()->set_value(message->SerializeAsString());
    }
    return response;
}

// Status 1 is the one the client takes as success; 4 and 5 are refused below.
kicad_ipc::Response path_answer(const std::string& path) {
    kicad_ipc::PathResponse message;
    message.set_path(path);
    return answer(1, "kiapi.common.types.PathResponse", &message);
}

TEST(KiCadIpcClient, SocketFoundLikeKiCadPlacesIt) {
    // The machine's own setting has to go first, as it would override the temporary folder.
    unsetenv("KICAD_API_SOCKET");
    setenv("TMPDIR", "/var/tmp/some where", 1);
    EXPECT_EQ(KiCadIpcClient::default_socket_url(), "ipc:///var/tmp/some where/kicad/api.sock");
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) unsetenv(name);
    EXPECT_EQ(KiCadIpcClient::default_socket_url(), "ipc:///tmp/kicad/api.sock");
    setenv("KICAD_API_SOCKET", "ipc:///tmp/kicad/api-4242.sock", 1);
    EXPECT_EQ(KiCadIpcClient::default_socket_url(), "ipc:///tmp/kicad/api-4242.sock");
    setenv("KICAD_API_SOCKET", "/run/user/1000/kicad/api.sock", 1);
    EXPECT_EQ(KiCadIpcClient::default_socket_url(), "ipc:///run/user/1000/kicad/api.sock");
    EXPECT_EQ(KiCadIpcClient().socket_url(), "ipc:///run/user/1000/kicad/api.sock");
}

TEST(KiCadIpcClient, NoKiCadFailsAtTheDialWithoutWaiting) {
    test::TempDir dir;
    // No socket file; a leftover plain file; a socket file nobody listens on (KiCad crashed).
    test::write_file(dir / "plain.sock", "");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string stale = (dir / "stale.sock").string();
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", stale.c_str());
    // bind creates the socket file, and closing the descriptor does not remove it. As listen is
    // never called, a dial to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);

    for (const char* name : {"missing.sock", "plain.sock", "stale.sock"}) {
        // A long receive limit: only a failed dial can end these calls early.
        KiCadIpcClient client("ipc://" + (dir / name).string(), std::chrono::minutes(10));
        try {
            client.get_version();
            ADD_FAILURE() << name;
        } catch (const KiCadIpcError& e) {
            // rfind from position 0 matches only at the start, so 0 means the message begins with
            // this text.
            EXPECT_EQ(
                std::string(e.what()).rfind("No KiCad is listening at ipc://" + (dir / name).string(), 0), 0u)
                << e.what();
        }
    }
}

TEST(KiCadIpcClient, VersionRequestAndAnswer) {
    test::TempDir dir;
    StandInKiCad kicad(dir / "api.sock", [](const kicad_ipc::Request&) {
        kicad_ipc::GetVersionResponse message;
        message.mutable_version()->set_major(9);
        // The client has to return this full text and not build a version from the major number.
        message.mutable_version()->set_full_version("9.0.8-1.fc41");
        return answer(1, "kiapi.common.commands.GetVersionResponse", &message);
    });
    EXPECT_EQ(KiCadIpcClient(kicad.url()).get_version(), "9.0.8-1.fc41");
    EXPECT_EQ(kicad.received().message().type_url(), "type.googleapis.com/kiapi.common.commands.GetVersion");
    EXPECT_EQ(kicad.received().header().client_name(), "caldrix_kicad");
}

TEST(KiCadIpcClient, BinaryPathMustBeAnAbsolutePathThatExists) {
    test::TempDir dir;
    auto tool = dir / "kicad-cli";
    test::write_file(tool, "");
    {
        StandInKiCad kicad(dir / "a.sock",
                           [&](const kicad_ipc::Request&) { return path_answer(tool.string()); });
        EXPECT_EQ(KiCadIpcClient(kicad.url()).get_kicad_binary_path("kicad-cli"), tool);
        kicad_ipc::GetKiCadBinaryPath asked;
        ASSERT_TRUE(asked.ParseFromString(kicad.received().message().value()));
        EXPECT_EQ(asked.binary_name(), "kicad-cli");
        EXPECT_EQ(kicad.received().message().type_url(),
                  "type.googleapis.com/kiapi.common.commands.GetKiCadBinaryPath");
    }
    // KiCad echoes a name it does not know; a path that is gone is no answer either.
    for (const std::string& reported :
         {std::string("kicad-cli"), (dir / "gone" / "kicad-cli").string(), std::string()}) {
        StandInKiCad kicad(dir / "b.sock", [&](const kicad_ipc::Request&) { return path_answer(reported); });
        EXPECT_THROW(KiCadIpcClient(kicad.url()).get_kicad_binary_path("kicad-cli"), KiCadIpcError)
            << reported;
    }
}

TEST(KiCadIpcClient, RefusalsAndSilenceBecomeErrors) {
    test::TempDir dir;
    struct Case {
        std::string what;
        Reply reply;
        std::string message_part;
    };
    std::vector<Case> cases{
        {"unhandled", [](const kicad_ipc::Request&) { return answer(5, "", nullptr, "no handler"); },
         "status 5"},
        {"busy", [](const kicad_ipc::Request&) { return answer(4, "", nullptr, "loading"); },
         "KiCad is busy: loading"},
        {"wrong message",
         [](const kicad_ipc::Request&) {
             // Status 1 with an empty message: the type URL is all that tells it from a proper
             // answer.
             kicad_ipc::PathResponse other;
             return answer(1, "kiapi.common.types.PathResponse", &other);
         },
         "unexpected message"},
        {"silent", [](const kicad_ipc::Request&) { return std::nullopt; }, "No answer from KiCad"},
    };
    for (const auto& c : cases) {
        StandInKiCad kicad(dir / "api.sock", c.reply);
        try {
            // The short limit is for the silent case, which waits it out in full.
            KiCadIpcClient(kicad.url(), 300ms).get_version();
            ADD_FAILURE() << c.what;
        } catch (const KiCadIpcError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

}  // namespace
}  // namespace caldrix
