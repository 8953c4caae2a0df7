// The substitute service for test programs built for Windows and run under Wine. The service itself
// is the Linux caldrix-substitute executable (it needs OpenSSL and POSIX sockets): start() runs it
// through Wine, which starts Linux programs as well as Windows ones, and every call here goes to its
// admin endpoints over HTTPS with the CA it made. The class keeps the in-process server's interface,
// so a test reads the same on both systems.
//
// The executable is told to end after 30 seconds without an admin call; a live object calls every
// second, so a test program that crashes leaves no service behind for long.
#include <curl/curl.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "substitute/base64.h"
#include "substitute/substitute_server.h"

#ifndef CALDRIX_LINUX_SUBSTITUTE
#error "CALDRIX_LINUX_SUBSTITUTE names the Linux caldrix-substitute executable"
#endif

namespace fs = std::filesystem;

namespace caldrix::substitute {

namespace {

// Passed to the executable as --stop-after-silence. The beat thread pings after each second of
// waiting, so a few slow or failed pings do not end the service.
constexpr int kSilenceLimitSeconds = 30;
// Limits two waits: for deployment.json to appear in launch() and for the port to close in end().
constexpr auto kStartLimit = std::chrono::seconds(60);

// A file that cannot be opened gives an empty string, not an exception. Binary mode keeps Windows
// from changing line ends.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Cuts only the end of the text, which removes the line break after a key or hash read from a
// file.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Wine's own calls between Windows and Unix file names (kernel32 exports them under Wine only).
std::string unix_name(const fs::path& path) {
    using Call = char*(CDECL*)(LPCWSTR);
    // Looked up on the first call and kept. On real Windows the export does not exist, so the
    // pointer is null and the next line throws.
    static const auto call =
        reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (call == nullptr) throw std::runtime_error("The substitute service runs only under Wine on Windows");
    char* name = call(fs::absolute(path).c_str());
    if (name == nullptr) throw std::runtime_error("No Unix name for " + platform::path_to_utf8(path));
    // Copied first, because the name lies in memory that Wine took from the process heap and that
    // the next line gives back.
    std::string out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// The way back from unix_name(), with the same lookup and the same duty to free the result. It
// turns /bin/sh into a name that CreateProcessW can open.
std::wstring dos_name(const std::string& unix_path) {
    using Call = WCHAR*(CDECL*)(const char*);
    static const auto call =
        reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
    if (call == nullptr) throw std::runtime_error("The substitute service runs only under Wine on Windows");
    WCHAR* name = call(unix_path.c_str());
    if (name == nullptr) throw std::runtime_error("No Windows name for " + unix_path);
    std::wstring out(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

// A word for sh -c, in single quotes.
std::string shell_word(const std::string& word) {
    // A single quote would end the word itself, and a double quote would end the sh -c argument
    // that launch() wraps around the whole command. Both are refused rather than escaped.
    if (word.find_first_of("'\"") != std::string::npos)
        throw std::invalid_argument("A path for the substitute service holds a quote: " + word);
    return "'" + word + "'";
}

// libcurl may call this several times for one answer, with data that has no terminating zero, so
// each piece is appended by length. Returning any other count would make libcurl abort the
// transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

}  // namespace

// Holds the connection to one running executable. launch() fills deployment, key and port before
// it starts the beat thread; end() joins that thread before it asks the service to stop. The
// test's thread and the beat thread both go through call(), where call_mutex lets one request run
// at a time.
struct SubstituteServer::Impl {
    explicit Impl(ServerOptions o) : options(std::move(o)) {}

    ServerOptions options;
    fs::path out_dir;
    // True only when start() made a temporary folder itself; the destructor deletes the folder
    // only then, never one the caller named.
    bool own_out_dir = false;
    bool running = false;
    // 0 until the first launch, then the port read from the deployment file, which may differ from
    // options.port when that is 0.
    int port = 0;
    std::string key;
    Json deployment;  // as the executable wrote it

    std::mutex call_mutex;  // guards curl
    CURL* curl = nullptr;

    std::mutex beat_mutex;
    std::condition_variable beat_changed;
    bool beat_stop = false;  // guarded by beat_mutex
    std::thread beat;

    // Sends one admin request and returns the parsed answer. A null body means no payload, and an
    // empty answer becomes {}. A failed transfer or a status other than 200 throws
    // std::runtime_error, so callers need not check a result.
    Json call(const std::string& method, const std::string& path, const Json& body = Json()) {
        std::lock_guard lock(call_mutex);
        if (curl == nullptr) curl = curl_easy_init();
        if (curl == nullptr) throw std::runtime_error("libcurl could not start");
        // Clears what the previous call set, including pointers to its local answer and error
        // buffers, which are gone by now. Open connections survive a reset, so the next request
        // can use them again.
        curl_easy_reset(curl);
        const std::string url = "https://localhost:" + std::to_string(port) + path;
        const std::string ca = platform::path_to_utf8(out_dir / "ca.pem");
        const std::string payload = body.is_null() ? std::string() : to_json_text(body);
        std::string answer;
        char error[CURL_ERROR_SIZE] = {0};
        curl_slist* headers = curl_slist_append(nullptr, ("X-Substitute-Key: " + key).c_str());
        headers = curl_slist_append(headers, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
        // Keeps libcurl from using signals for its timeouts, which matters because requests run on
        // more than one thread.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
        // POST and PUT set a body even when it is empty, so that a length of 0 is sent; a GET or
        // DELETE without payload gets none. POSTFIELDS alone would mean POST, but the
        // CUSTOMREQUEST above keeps the wanted method. libcurl does not copy the payload, so it
        // must live until the transfer ends.
        if (!payload.empty() || method == "POST" || method == "PUT") {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        }
        const CURLcode code = curl_easy_perform(curl);
        // The list must outlive the transfer, and it is freed before the checks below because
        // those may throw.
        curl_slist_free_all(headers);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // Checked before the status, which stays 0 when no response came. The error buffer can be
        // empty, and then libcurl's general text for the code is used.
        if (code != CURLE_OK)
            throw std::runtime_error("The substitute service did not answer " + method + " " + path + ": " +
                                     (error[0] != '\0' ? std::string(error) : curl_easy_strerror(code)));
        if (status != 200)
            throw std::runtime_error("The substitute service answered " + method + " " + path + " with " +
                                     std::to_string(status) + ": " + answer);
        return answer.empty() ? Json::object() : parse_json_text(answer);
    }

    // Needs out_dir to exist. It clears old files, builds the shell command, starts it through
    // Wine and waits for the deployment file. running becomes true only near the end, so after a
    // failure before that end() has nothing to do.
    void launch() {
        std::error_code ec;
        // A deployment.json left by an earlier run would end the wait below at once, with the old
        // port and key. Files that do not exist are no error here.
        for (const char* stale : {"deployment.json", "admin-key", "ca.pem"}) fs::remove(out_dir / stale, ec);
        const std::string dir = unix_name(out_dir);
        // exec lets the service take the place of the shell, so no sh process stays behind. Paths
        // are given in their Unix form because a Linux program reads them.
        std::string command = "exec " + shell_word(CALDRIX_LINUX_SUBSTITUTE) + " --quiet --port " +
                              std::to_string(options.port) + " --output-dir " + shell_word(dir) +
                              " --stop-after-silence " + std::to_string(kSilenceLimitSeconds) +
                              " --token-lifetime " + std::to_string(options.token_lifetime_seconds);
        // Fixture text given directly wins over a fixture path. The stream is a temporary that
        // closes at the end of its statement, so the file is complete before the service starts.
        // It is written under its Windows name and passed under its Unix name.
        if (!options.fixture_json.empty()) {
            std::ofstream(out_dir / "fixture.json", std::ios::binary | std::ios::trunc)
                << options.fixture_json;
            command += " --fixture " + shell_word(dir + "/fixture.json");
        } else if (!options.fixture_path.empty()) {
            command += " --fixture " + shell_word(unix_name(options.fixture_path));
        }
        if (options.state_file.empty())
            command += " --no-persist";
        else
            command += " --state " + shell_word(unix_name(options.state_file));
        // Its own output to a file: inherited, the test program's output would stay open while it runs.
        command += " </dev/null >" + shell_word(dir + "/substitute.log") + " 2>&1";

        const std::wstring shell = dos_name("/bin/sh");
        // The double quotes make the whole command one argument of sh -c. The line is a local,
        // writable string because CreateProcessW may change the buffer it is given.
        std::wstring line = L"sh -c \"" + platform::path_from_utf8(command).native() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // Wine starts a Unix program without a process handle to give back.
        if (!CreateProcessW(shell.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &process))
            throw std::runtime_error("The Linux substitute service could not be started (error " +
                                     std::to_string(GetLastError()) + ")");
        // With no handle to wait on, the start is recognised by deployment.json and the end by the
        // port no longer accepting connections.
        if (process.hProcess != nullptr) CloseHandle(process.hProcess);
        if (process.hThread != nullptr) CloseHandle(process.hThread);

        // deployment.json is written once the service listens (renamed into place whole).
        const auto end = std::chrono::steady_clock::now() + kStartLimit;
        for (;;) {
            // A file that cannot be read or parsed yet counts as not ready; the loop tries again
            // after 20 ms until the limit is reached.
            try {
                const fs::path file = out_dir / "deployment.json";
                if (fs::exists(file)) {
                    deployment = parse_json_text(read_text(file));
                    break;
                }
            } catch (const std::exception&) {
            }
            if (std::chrono::steady_clock::now() >= end)
                throw std::runtime_error("The Linux substitute service (" +
                                         std::string(CALDRIX_LINUX_SUBSTITUTE) +
                                         ") did not start within 60 seconds; its output: " +
                                         read_text(out_dir / "substitute.log"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Read only after deployment.json was found, which relies on the service having written
        // its key before that file.
        key = trimmed(read_text(out_dir / "admin-key"));
        const std::string web =
            deployment.at("environments").at("Production").at("webUrl").get<std::string>();
        port = std::stoi(web.substr(web.rfind(':') + 1));
        running = true;
        // end() leaves this true, so a second start would otherwise get a beat thread that stops
        // at once. No lock is needed, as the thread does not exist yet.
        beat_stop = false;
        beat = std::thread([this] {
            std::unique_lock lock(beat_mutex);
            // wait_for returns the predicate's value: false after a second without a stop, which
            // leads to a ping, and true once beat_stop is set, which ends the thread. A stop set
            // before the wait begins is noticed as well.
            while (!beat_changed.wait_for(lock, std::chrono::seconds(1), [&] { return beat_stop; })) {
                // Released during the ping so that end() can set beat_stop without waiting for a
                // slow request.
                lock.unlock();
                // A failed ping is dropped and the next one tries again. An exception leaving the
                // thread's function would end the whole test program.
                try {
                    call("GET", "/__admin/ping");
                } catch (const std::exception&) {
                }
                lock.lock();
            }
        });
    }

    // Whether anything accepts connections on the port.
    bool listening() {
        // Uses a handle of its own, so it neither takes call_mutex nor disturbs the settings of
        // call().
        CURL* probe = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
        curl_easy_setopt(probe, CURLOPT_URL, url.c_str());
        // Stops after the TCP connection is made: no request is sent, and with the http address no
        // TLS handshake takes place.
        curl_easy_setopt(probe, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(probe, CURLOPT_CONNECTTIMEOUT, 5L);
        const CURLcode code = curl_easy_perform(probe);
        curl_easy_cleanup(probe);
        return code == CURLE_OK;
    }

    // Does nothing unless launch() succeeded, so stop() may be called twice or before start(), and
    // the destructor can call it without a check.
    void end() {
        if (!running) return;
        {
            std::lock_guard lock(beat_mutex);
            beat_stop = true;
        }
        // Wakes the beat thread from its one-second wait. The join may still last as long as a
        // ping that is under way.
        beat_changed.notify_all();
        if (beat.joinable()) beat.join();
        // An error is ignored because the service may be gone already; if it missed the request,
        // the silence limit ends it now that the pings have stopped.
        try {
            call("POST", "/__admin/stop");
        } catch (const std::exception&) {
        }
        running = false;
        const auto end = std::chrono::steady_clock::now() + kStartLimit;
        // Waits for the port to close so that a new start on the same fixed port does not meet the
        // old service. After the limit it returns even if the port is still open.
        while (listening() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Fetches the whole state and returns a copy of the first element that keep accepts, or a null
    // Json when there is none. The callers turn that null into std::nullopt.
    Json document(const char* member, const std::function<bool(const Json&)>& keep) {
        const Json state = call("GET", "/__admin/state");
        for (const auto& d : state.at(member))
            if (keep(d)) return d;
        return Json();
    }
    std::vector<Json> documents(const char* member) {
        const Json state = call("GET", "/__admin/state");
        return {state.at(member).begin(), state.at(member).end()};
    }
};

// The fixture folder is a Linux path fixed at build time, so it is translated for the Windows
// program; outside Wine this throws.
std::filesystem::path demo_fixture_path() {
    return fs::path(dos_name(CALDRIX_SUBSTITUTE_FIXTURES "/demo.json"));
}

SubstituteServer::SubstituteServer(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
    // The callback cannot be called from another process, and launch() always passes --quiet, so a
    // log is refused here instead of staying silent.
    if (impl_->options.log)
        throw std::invalid_argument("A request log is not available from the Linux service");
}

// The order matters: stop() joins the beat thread, which uses the curl handle, before the handle
// is freed. The folder goes last, since the service works in it until it ends.
SubstituteServer::~SubstituteServer() {
    stop();
    if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
    if (impl_->own_out_dir) {
        std::error_code ec;
        fs::remove_all(impl_->out_dir, ec);
    }
}

void SubstituteServer::start() {
    Impl& d = *impl_;
    if (d.running) throw std::runtime_error("The substitute service is running already");
    // The folder is chosen on the first start only. A start after a stop uses it again, so files
    // such as a saved state inside it are still there.
    if (d.out_dir.empty()) {
        if (d.options.output_dir.empty()) {
            d.out_dir = platform::make_unique_folder(fs::temp_directory_path(), "caldrix-substitute-");
            d.own_out_dir = true;
        } else {
            d.out_dir = fs::absolute(d.options.output_dir);
            fs::create_directories(d.out_dir);
        }
    }
    d.launch();
}

void SubstituteServer::stop() {
    impl_->end();
}

bool SubstituteServer::running() const {
    return impl_->running;
}
int SubstituteServer::port() const {
    return impl_->port;
}
std::filesystem::path SubstituteServer::output_dir() const {
    return impl_->out_dir;
}
std::string SubstituteServer::admin_key() const {
    return impl_->key;
}
// Reads the file on each call; if it is missing, the result is an empty string.
std::string SubstituteServer::server_spki_sha256() const {
    return trimmed(read_text(impl_->out_dir / "server-spki.txt"));
}

// The name is a key of the deployment file, such as "Production". An unknown name throws, and so
// does a call before the first start, when deployment is still null.
std::string SubstituteServer::client_id(const std::string& environment) const {
    return impl_->deployment.at("environments").at(environment).at("clientId").get<std::string>();
}
std::string SubstituteServer::auth_server_id(const std::string& environment) const {
    return impl_->deployment.at("environments").at(environment).at("authServerId").get<std::string>();
}

// Works on a copy and replaces caBundle with the Windows form of the CA's path, so that a Windows
// program can open it.
Json SubstituteServer::deployment_json() const {
    Json out = impl_->deployment;
    out["caBundle"] = platform::path_to_utf8(fs::absolute(ca_file()));
    return out;
}

void SubstituteServer::write_deployment(const std::filesystem::path& file) const {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << deployment_json().dump(4) << "\n";
}

std::vector<JournalEntry> SubstituteServer::journal() const {
    std::vector<JournalEntry> out;
    for (const auto& entry : impl_->call("GET", "/__admin/journal"))
        out.push_back(JournalEntry::from_json(entry));
    return out;
}

void SubstituteServer::clear_journal() {
    impl_->call("DELETE", "/__admin/journal");
}

// Counts exact matches, so "get" does not count a "GET". Each call fetches the whole journal
// again.
std::size_t SubstituteServer::count_requests(const std::string& method, const std::string& path) const {
    const auto entries = journal();
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const JournalEntry& e) {
        return e.method == method && e.path == path;
    }));
}

// Looks at the whole journal, so a request made before this call also satisfies the predicate;
// call clear_journal() first to wait for a new one. The journal is read before the time is
// checked, so even a timeout of 0 gets one look.
bool SubstituteServer::wait_for_request(const std::function<bool(const JournalEntry&)>& predicate,
                                        std::chrono::milliseconds timeout) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto entries = journal();
        if (std::any_of(entries.begin(), entries.end(), predicate)) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// fault_to_json() throws for a rule with a hold before anything is sent.
void SubstituteServer::add_fault(FaultRule rule) {
    impl_->call("POST", "/__admin/faults", fault_to_json(rule));
}

void SubstituteServer::clear_faults() {
    impl_->call("DELETE", "/__admin/faults");
}

// The returned id is what held_requests() and release_requests() put into their paths.
std::uint64_t SubstituteServer::hold_requests(const std::string& method, const std::string& path) {
    return impl_->call("POST", "/__admin/holds", {{"method", method}, {"path", path}})
        .at("id")
        .get<std::uint64_t>();
}

int SubstituteServer::held_requests(std::uint64_t hold) const {
    return impl_->call("GET", "/__admin/holds/" + std::to_string(hold)).at("arrived").get<int>();
}

void SubstituteServer::release_requests(std::uint64_t hold) {
    // Without a running service there is nothing to release, so cleanup code may call this after
    // stop() without an exception.
    if (impl_->running) impl_->call("DELETE", "/__admin/holds/" + std::to_string(hold));
}

std::chrono::steady_clock::time_point SubstituteServer::last_admin_call() const {
    return std::chrono::steady_clock::now();  // this side calls it all the time
}

void SubstituteServer::set_clock_offset(std::chrono::seconds offset) {
    // Sent as a count of seconds: std::chrono::minutes(5) arrives as 300, and a negative offset
    // keeps its sign.
    impl_->call("POST", "/__admin/clock", {{"offsetSeconds", offset.count()}});
}
void SubstituteServer::set_token_lifetime(std::chrono::seconds lifetime) {
    impl_->call("POST", "/__admin/token-lifetime", {{"seconds", lifetime.count()}});
}

std::string SubstituteServer::issue_access_token(const std::string& username, const std::string& environment,
                                                 std::optional<std::chrono::seconds> lifetime) {
    Json body = {{"username", username}, {"environment", environment}};
    // Without a lifetime the member is left out altogether, which leaves the choice to the
    // service.
    if (lifetime) body["lifetimeSeconds"] = lifetime->count();
    return impl_->call("POST", "/__admin/access-token", body).at("accessToken").get<std::string>();
}

// An empty name sends {} and not a "username" of "", so the request then names no user.
void SubstituteServer::revoke_refresh_tokens(const std::string& username) {
    impl_->call("POST", "/__admin/revoke-refresh-tokens",
                username.empty() ? Json::object() : Json{{"username", username}});
}

Json SubstituteServer::state() const {
    return impl_->call("GET", "/__admin/state");
}

void SubstituteServer::load_state(const Json& fixture) {
    impl_->call("PUT", "/__admin/state", fixture);
}

void SubstituteServer::merge_state(const Json& fixture) {
    impl_->call("POST", "/__admin/state/merge", fixture);
}

std::optional<Json> SubstituteServer::catalog(const std::string& id) const {
    Json found = impl_->document("catalogs", [&](const Json& d) { return d.value("id", "") == id; });
    if (found.is_null()) return std::nullopt;
    return found;
}

std::vector<Json> SubstituteServer::catalogs() const {
    return impl_->documents("catalogs");
}

// Looks up by the list's sourceId, not by its own id as catalog() does.
std::optional<Json> SubstituteServer::part_list_by_source(const std::string& source_id) const {
    Json found =
        impl_->document("partLists", [&](const Json& d) { return d.value("sourceId", "") == source_id; });
    if (found.is_null()) return std::nullopt;
    return found;
}

std::vector<Json> SubstituteServer::part_lists() const {
    return impl_->documents("partLists");
}

// Fetches the whole state and decodes each image before filtering. An empty document_id returns
// the images of all documents.
std::vector<StoredImage> SubstituteServer::images(const std::string& document_id) const {
    std::vector<StoredImage> out;
    const Json all = state();
    for (const auto& i : all.at("images")) {
        StoredImage image{i.at("documentId").get<std::string>(), i.at("name").get<std::string>(),
                          i.at("contentType").get<std::string>(),
                          crypto::base64_decode(i.at("base64").get<std::string>())};
        if (document_id.empty() || image.document_id == document_id) out.push_back(std::move(image));
    }
    return out;
}

}  // namespace caldrix::substitute
