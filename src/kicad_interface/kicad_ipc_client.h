#pragma once
// KiCadIpcClient: asks a running KiCad, over its IPC API (NNG request socket, protobuf messages),
// for its version, the path of one of its executables and the project it has open. Every call
// answers within a few hundred milliseconds, whether or not KiCad runs, so the GUI thread may call it.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace caldrix {

// No KiCad answered, or it answered with an error or an unusable value.
class KiCadIpcError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class KiCadIpcClient {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{300};
    static constexpr const char* CLIENT_NAME = "caldrix_kicad";

    // Where KiCad listens: KICAD_API_SOCKET when set (with or without the "ipc://" scheme), else
    // ipc://<temp folder>/kicad/api.sock.
    static std::string default_socket_url();

    explicit KiCadIpcClient(std::string socket_url = default_socket_url(),
                            std::chrono::milliseconds timeout = DEFAULT_TIMEOUT);

    const std::string& socket_url() const { return socket_url_; }

    // KiCad's full version text, for example "9.0.8+1". Throws KiCadIpcError.
    std::string get_version() const;
    // Absolute path of KiCad's executable with this name (e.g. "kicad-cli"); throws KiCadIpcError
    // unless KiCad reports an absolute path that exists.
    std::filesystem::path get_kicad_binary_path(const std::string& binary_name) const;

    // The project file (.kicad_pro) of the board, else the schematic, KiCad has open. Throws
    // KiCadIpcError when no editor names a project whose file exists.
    std::filesystem::path get_open_project() const;

  private:
    // Sends one request (a packed message of the given type) and returns the packed answer of the
    // expected type.
    std::string _call(const std::string& request_type, const std::string& request_bytes,
                      const std::string& response_type) const;

    std::string socket_url_;
    std::chrono::milliseconds timeout_;
};

}  // namespace caldrix
