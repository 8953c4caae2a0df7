/*
 * Each public query packs a protobuf message and hands it to _call, which wraps it in an envelope,
 * exchanges it with KiCad over a new socket and returns the packed answer for the query to parse.
 * The answer must pass the transport, the status and the message type, in that order, before its
 * content is used. Between calls only the address and the time limit are kept, so the queries need
 * no connect step and no order. Failures travel as KiCadIpcError; get_open_project catches them
 * itself so that one editor's failure does not end its search.
 */
#include "kicad_interface/kicad_ipc_client.h"

#include <nng/nng.h>
#include <nng/protocol/reqrep0/req.h>

#include <cstdlib>

#include "kicad_ipc.pb.h"
#include "platform/environment.h"

namespace caldrix {
namespace {

// Put before the full message name to form the type URL of a request. Answers are matched without
// it, by their last name piece.
constexpr const char* TYPE_URL_PREFIX = "type.googleapis.com/";
// KiCad's own names of the commands; KiCad dispatches on them.
constexpr const char* GET_VERSION = "kiapi.common.commands.GetVersion";
constexpr const char* GET_VERSION_RESPONSE = "kiapi.common.commands.GetVersionResponse";
constexpr const char* GET_BINARY_PATH = "kiapi.common.commands.GetKiCadBinaryPath";
// The bare name is enough, because _call compares only what follows the last dot or slash.
constexpr const char* PATH_RESPONSE = "PathResponse";
constexpr const char* GET_OPEN_DOCUMENTS = "kiapi.common.commands.GetOpenDocuments";
constexpr const char* GET_OPEN_DOCUMENTS_RESPONSE = "kiapi.common.commands.GetOpenDocumentsResponse";

// kiapi.common.types.DocumentType values.
constexpr int DOCTYPE_SCHEMATIC = 1;
constexpr int DOCTYPE_PCB = 3;

// Status codes of KiCad's answer envelope.
constexpr int AS_OK = 1;
// This code and the next only change the wording of the error; neither leads to a retry.
constexpr int AS_NOT_READY = 4;
constexpr int AS_UNHANDLED = 5;

// Owns one request socket for the length of a scope, so every throw in _call still closes it.
// Copying is barred because two owners would close the same handle.
class Socket {
  public:
    Socket() {
        if (int rv = nng_req0_open(&socket_); rv != 0) {
            throw KiCadIpcError(std::string("Cannot open an IPC socket: ") + nng_strerror(rv));
        }
        open_ = true;
    }
    ~Socket() {
        if (open_) nng_close(socket_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    nng_socket get() const { return socket_; }

  private:
    nng_socket socket_ = NNG_SOCKET_INITIALIZER;
    bool open_ = false;
};

// The last piece of a type URL or full message name.
std::string simple_name(const std::string& name) {
    // "type.googleapis.com/kiapi.common.commands.GetVersionResponse" gives "GetVersionResponse"; a
    // name with neither separator comes back whole.
    auto dot = name.find_last_of("./");
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

std::string KiCadIpcClient::default_socket_url() {
    if (const auto from_env = platform::environment_variable("KICAD_API_SOCKET"); from_env && !from_env->empty()) {
        const std::string& url = *from_env;
        return url.rfind("ipc://", 0) == 0 ? url : "ipc://" + url;
    }
    // KiCad takes its temp folder from these variables as they stand, without checking the folder.
    std::filesystem::path temp;
    // The first non-empty variable wins: with TMPDIR empty and TMP=/b, the folder is /b.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        if (const auto value = platform::environment_variable(name); value && !value->empty()) {
            temp = platform::path_from_utf8(*value);
            break;
        }
    }
    if (temp.empty()) {
        std::error_code ec;
        temp = std::filesystem::temp_directory_path(ec);
        // The error_code overload reports a missing temp folder here instead of throwing, so an
        // address always results.
        if (ec) temp = "/tmp";
    }
    return "ipc://" + platform::path_to_utf8(temp / "kicad" / "api.sock");
}

KiCadIpcClient::KiCadIpcClient(std::string socket_url, std::chrono::milliseconds timeout)
    : socket_url_(std::move(socket_url)), timeout_(timeout) {}

// The envelope carries the type name beside the packed bytes, since the bytes alone do not tell
// which message they hold. The returned text is again packed bytes, not readable text.
std::string KiCadIpcClient::_call(const std::string& request_type, const std::string& request_bytes,
                                  const std::string& response_type) const {
    kicad_ipc::Request request;
    request.mutable_header()->set_client_name(CLIENT_NAME);
    if (const auto token = platform::environment_variable("KICAD_API_TOKEN"))
        request.mutable_header()->set_kicad_token(*token);
    request.mutable_message()->set_type_url(TYPE_URL_PREFIX + request_type);
    request.mutable_message()->set_value(request_bytes);
    std::string wire = request.SerializeAsString();

    Socket socket;
    const auto ms = static_cast<nng_duration>(timeout_.count());
    // Sending and receiving each get the full limit, so with 300 ms the two together can wait
    // about 600 ms.
    nng_socket_set_ms(socket.get(), NNG_OPT_SENDTIMEO, ms);
    nng_socket_set_ms(socket.get(), NNG_OPT_RECVTIMEO, ms);
    // A synchronous dial fails at once when nobody listens on the socket.
    if (int rv = nng_dial(socket.get(), socket_url_.c_str(), nullptr, 0); rv != 0) {
        throw KiCadIpcError("No KiCad is listening at " + socket_url_ + ": " + nng_strerror(rv));
    }
    // Without NNG_FLAG_ALLOC nng copies the bytes, so wire keeps its own memory.
    if (int rv = nng_send(socket.get(), wire.data(), wire.size(), 0); rv != 0) {
        throw KiCadIpcError("Cannot send to KiCad at " + socket_url_ + ": " + nng_strerror(rv));
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    // With NNG_FLAG_ALLOC nng allocates the buffer, and the caller must release it with nng_free
    // and the same size.
    if (int rv = nng_recv(socket.get(), &buffer, &size, NNG_FLAG_ALLOC); rv != 0) {
        throw KiCadIpcError("No answer from KiCad at " + socket_url_ + ": " + nng_strerror(rv));
    }
    kicad_ipc::Response response;
    bool parsed = response.ParseFromArray(buffer, static_cast<int>(size));
    // Parsing has copied what it needs, so the buffer is freed before the check below can throw.
    nng_free(buffer, size);
    if (!parsed) throw KiCadIpcError("KiCad sent an answer that cannot be read");

    // The status is judged before the type, so a refusal is reported with its reason and not as an
    // unexpected message.
    const int status = response.status().status();
    if (status != AS_OK) {
        std::string reason = response.status().error_message();
        // A reason "loading" becomes "KiCad is busy: loading"; an empty one leaves no dangling
        // colon.
        if (status == AS_NOT_READY) reason = "KiCad is busy" + (reason.empty() ? "" : ": " + reason);
        if (status == AS_UNHANDLED) reason = "this KiCad does not answer " + simple_name(request_type);
        throw KiCadIpcError("KiCad refused the request (status " + std::to_string(status) + "): " + reason);
    }
    if (simple_name(response.message().type_url()) != simple_name(response_type)) {
        throw KiCadIpcError("KiCad answered with an unexpected message " + response.message().type_url());
    }
    return response.message().value();
}

std::string KiCadIpcClient::get_version() const {
    // No field is set: the type name alone tells KiCad what is asked.
    kicad_ipc::GetVersion request;
    kicad_ipc::GetVersionResponse answer;
    if (!answer.ParseFromString(_call(GET_VERSION, request.SerializeAsString(), GET_VERSION_RESPONSE))) {
        throw KiCadIpcError("KiCad sent a version that cannot be read");
    }
    const std::string& full = answer.version().full_version();
    // Protobuf reads an absent text field as empty, so this also catches an answer without a
    // version.
    if (full.empty()) throw KiCadIpcError("KiCad sent an empty version");
    return full;
}

std::filesystem::path KiCadIpcClient::get_kicad_binary_path(const std::string& binary_name) const {
    kicad_ipc::GetKiCadBinaryPath request;
    request.set_binary_name(binary_name);
    kicad_ipc::PathResponse answer;
    if (!answer.ParseFromString(_call(GET_BINARY_PATH, request.SerializeAsString(), PATH_RESPONSE))) {
        throw KiCadIpcError("KiCad sent a path that cannot be read");
    }
    std::filesystem::path path = answer.path();
    // KiCad echoes an unknown name unchanged; only a real file is an answer.
    std::error_code ec;
    // The absolute test comes first: an echoed "kicad-cli" would otherwise be looked up in the
    // working directory, where a file of that name could pass. A lookup error counts as not
    // existing.
    if (!path.is_absolute() || !std::filesystem::exists(path, ec)) {
        throw KiCadIpcError("KiCad reported no usable path for " + binary_name + ": '" + answer.path() + "'");
    }
    return path;
}

std::filesystem::path KiCadIpcClient::get_open_project() const {
    // Each editor answers for its own documents: the board editor first (its toolbar starts this
    // program), then the schematic editor.
    std::string last_error = "KiCad has no board or schematic open";
    // last_error holds the latest failure and is thrown only when both editors yield nothing. If
    // the board request fails and the schematic list is empty, the board's error is the one
    // reported.
    for (const int type : {DOCTYPE_PCB, DOCTYPE_SCHEMATIC}) {
        kicad_ipc::GetOpenDocuments request;
        request.set_type(type);
        kicad_ipc::GetOpenDocumentsResponse answer;
        try {
            if (!answer.ParseFromString(
                    _call(GET_OPEN_DOCUMENTS, request.SerializeAsString(), GET_OPEN_DOCUMENTS_RESPONSE))) {
                throw KiCadIpcError("KiCad sent a document list that cannot be read");
            }
        } catch (const KiCadIpcError& e) {
            last_error = e.what();
            continue;
        }
        for (const auto& document : answer.documents()) {
            const auto& project = document.project();
            // A document without a project name or folder is passed over and leaves last_error as
            // it was.
            if (project.name().empty() || project.path().empty()) continue;
            // Path "/work/amp" and name "amp" give "/work/amp/amp.kicad_pro". The first such file
            // that exists ends the search.
            const auto file = std::filesystem::path(project.path()) / (project.name() + ".kicad_pro");
            std::error_code ec;
            if (file.is_absolute() && std::filesystem::is_regular_file(file, ec)) return file;
            last_error = "KiCad's open project has no project file: '" + file.string() + "'";
        }
    }
    throw KiCadIpcError(last_error);
}

}  // namespace caldrix
