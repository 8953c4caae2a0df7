/*
 * Sends one HTTPS request through libcurl and returns the answer whatever its HTTP status; a
 * transfer that fails is thrown as CaldrixTransportError with a text for the user. perform borrows
 * the calling thread's handle, sets every option anew, collects the body through append_body and
 * leaves all wording of failures to throw_transport_error. The only state kept between requests is
 * that handle and the process-wide libcurl initialisation, so threads share no connection and need
 * no lock here. The proxy functions do not configure the transfer: libcurl reads the same
 * environment variables itself, and these functions repeat its choice so that an error can name
 * the proxy.
 */
#include "caldrix_sdk/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "caldrix_sdk/caldrix_exceptions.h"
#include "platform/thread_exit.h"

namespace caldrix::http {

namespace {

// Must run before the first handle is created. If the initialisation throws, call_once leaves the
// flag unset, so the next request tries again instead of going on with an uninitialised library.
void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("libcurl could not be initialised");
    });
}

// The calling thread's curl handle, created on first use and kept until the thread ends, so its
// connection cache and TLS session cache survive between requests. A plain pointer: its cleanup at
// thread exit goes through the platform layer (a thread_local destructor is unsafe with mingw-w64).
thread_local CURL* t_handle = nullptr;

CURL* thread_handle() {
    if (t_handle == nullptr) {
        global_init_once();
        t_handle = curl_easy_init();
        if (t_handle == nullptr) throw std::runtime_error("libcurl could not create a request handle");
        // The handle is passed as an argument, so the cleanup does not need to read the
        // thread_local variable while the thread is ending.
        platform::on_thread_exit([](void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); },
                                 t_handle);
    } else {
        // Without the reset, a request would inherit its predecessor's options: a GET after a PUT,
        // for instance, would still carry the custom method and the body pointer.
        curl_easy_reset(t_handle);  // options only; connections and caches stay
    }
    return t_handle;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// Where append_body writes and what it reports back. libcurl only says CURLE_WRITE_ERROR when the
// callback stops a transfer; the two flags let throw_transport_error tell the reasons apart.
struct BodySink {
    std::string* body;
    std::size_t limit;
    bool too_large = false;
    bool no_memory = false;
};

// Returning less than given makes libcurl end the transfer; nothing may be thrown through its C code.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the body never grows past the limit; a body of exactly the
    // limit is accepted. With a limit of 10 and 8 bytes held, a piece of 2 fits, while a piece of
    // 3 gives 11 and ends the transfer.
    if (sink->body->size() + n > sink->limit) {
        sink->too_large = true;
        return 0;
    }
    try {
        sink->body->append(data, n);
    } catch (...) {
        sink->no_memory = true;
        return 0;
    }
    return n;
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters: std::tolower is undefined for negative values, which a plain char holding
    // a non-ASCII byte can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An empty variable counts as unset, so callers go on to the next name in their order.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// libcurl's rule: "*" exempts every host; otherwise each comma- or blank-separated name exempts
// itself and its subdomains (a leading dot is ignored).
bool exempt_from_proxy(const std::string& host) {
    // The lower-case name wins; NO_PROXY is read only when no_proxy is unset or empty. The list is
    // lower-cased below and host must already be so, as host_name_of returns it.
    const char* list = env("no_proxy");
    if (list == nullptr) list = env("NO_PROXY");
    if (list == nullptr) return false;
    const std::string text = lower(list);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
        std::string_view entry(text.data() + at, end - at);
        at = end + 1;
        // Separators in a row, as in "a, b", produce empty entries. They have to be skipped here,
        // before front() is called on them.
        if (entry.empty()) continue;
        if (entry == "*") return true;
        if (entry.front() == '.') entry.remove_prefix(1);
        if (host == entry) return true;
        // The character before the suffix must be a dot, so that only true subdomains match. For
        // the entry "example.com", "api.example.com" has a dot at index 3 and is exempt;
        // "notexample.com" ends the same way but has "t" at index 2 and is not.
        if (host.size() > entry.size() &&
            host.compare(host.size() - entry.size(), entry.size(), entry) == 0 &&
            host[host.size() - entry.size() - 1] == '.')
            return true;
    }
    return false;
}

// The bare lower-case host for comparing with no_proxy entries: host_of keeps the port, which is
// cut here. "[::1]:8443" gives "::1"; the bracketed form is handled first because its address
// contains colons itself. Without a port rfind finds nothing and the whole text stays.
std::string host_name_of(std::string_view url) {
    std::string host = lower(host_of(url));
    if (!host.empty() && host.front() == '[') return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.rfind(':'));
}

// Spelled out as ASCII ranges because std::isalnum depends on the locale and could let other bytes
// through unencoded.
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-' || c == '~';
}

// Percent-encoding of everything but the unreserved characters; in form encoding a blank is "+".
std::string encode(std::string_view text, bool blank_as_plus) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Works byte by byte, and unsigned, so that c >> 4 is a valid index for bytes from 0x80 up. A
    // UTF-8 "é" (C3 A9) becomes "%C3%A9"; "a b&" becomes "a%20b%26", or "a+b%26" in form encoding.
    for (unsigned char c : text) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else if (blank_as_plus && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// Turns a libcurl failure into the error the user sees. The order of the checks matters: first the
// stops append_body caused itself, then failures a proxy explains, and only then the general
// meaning of the code. It must run before the handle is used again, since the proxy's answer is
// read from it.
[[noreturn]] void throw_transport_error(CURL* curl, CURLcode code, const char* error_buffer,
                                        const Request& request, const BodySink& sink) {
    using Kind = CaldrixTransportError::Kind;
    const std::string host = host_of(request.url);
    const std::string detail =
        (error_buffer != nullptr && *error_buffer != '\0') ? error_buffer : curl_easy_strerror(code);
    // A limit of whole mebibytes is shown as such: 5242880 gives "5 MiB", 1500000 gives "1500000
    // bytes".
    if (code == CURLE_WRITE_ERROR && sink.too_large)
        throw CaldrixTransportError(Kind::other, host,
                                    "The answer from " + host + " is larger than " +
                                        (request.max_body_bytes % (1u << 20) == 0
                                             ? std::to_string(request.max_body_bytes >> 20) + " MiB"
                                             : std::to_string(request.max_body_bytes) + " bytes") +
                                        ", more than anything this program fetches; it was not read.");
    if (code == CURLE_WRITE_ERROR && sink.no_memory)
        throw CaldrixTransportError(Kind::other, host,
                                    "The answer from " + host + " did not fit into memory; it was not read.");
    if (const std::string proxy = proxy_for(request.url); !proxy.empty()) {
        long connect_code = 0;
        curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connect_code);
        // The status the proxy gave to the CONNECT request, 0 when there was none. A 407, for
        // example, lands here: the proxy was reached but opened no tunnel, so the server itself
        // never saw the request.
        if (connect_code >= 300)
            throw CaldrixTransportError(
                Kind::connection, host,
                "The proxy " + proxy + " refused the connection to " + host + " (it answered " +
                    std::to_string(connect_code) + "). Ask the network administrator to allow " + host +
                    ", or check the proxy settings (" + proxy_variable() + ", no_proxy).");
        switch (code) {
            case CURLE_COULDNT_RESOLVE_PROXY:
            // With a proxy in use libcurl connects to the proxy, not to the server, so a failed
            // connection is the proxy's. Blaming the host would send the user looking in the wrong
            // place.
            case CURLE_COULDNT_CONNECT:
            case CURLE_PROXY:
                throw CaldrixTransportError(
                    code == CURLE_COULDNT_RESOLVE_PROXY ? Kind::name_resolution : Kind::connection, host,
                    "The proxy " + proxy + " named by the environment (" + proxy_variable() +
                        ") could not be used to reach " + host + " (" + detail +
                        "). Check that the proxy runs and the proxy settings (" + proxy_variable() +
                        ", no_proxy) are right.");
            // Other codes, such as a time-out or an untrusted certificate, mean the same with or
            // without a proxy and are worded by the switch below.
            default:
                break;
        }
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            throw CaldrixTransportError(Kind::name_resolution, host,
                                        "The server " + host + " could not be found (" + detail +
                                            "). Check the network connection and the server address.");
        case CURLE_COULDNT_CONNECT:
            throw CaldrixTransportError(
                Kind::connection, host,
                "Could not connect to " + host + " (" + detail +
                    "). Check the network connection, a firewall or proxy, and whether "
                    "the service is reachable.");
        // Reached through both limits set in perform: no connection within connect_seconds, or too
        // little data for read_seconds.
        case CURLE_OPERATION_TIMEDOUT:
            throw CaldrixTransportError(Kind::timeout, host,
                                        "The server " + host + " did not answer in time (" + detail +
                                            "). Try again later or check the network connection.");
        case CURLE_PEER_FAILED_VERIFICATION:
            throw CaldrixTransportError(Kind::certificate, host,
                                        "The identity of the server " + host + " could not be verified (" +
                                            detail + "): its certificate is not trusted by the CA bundle " +
                                            request.ca_bundle + ". The connection was not used.");
        case CURLE_SSL_CACERT_BADFILE:
            throw CaldrixTransportError(Kind::certificate, host,
                                        "The CA bundle " + request.ca_bundle +
                                            " needed to verify the server " + host + " cannot be read (" +
                                            detail + ").");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_USE_SSL_FAILED:
            throw CaldrixTransportError(
                Kind::tls, host, "A secure connection to " + host + " could not be set up (" + detail + ").");
        case CURLE_UNSUPPORTED_PROTOCOL:
            throw CaldrixTransportError(
                Kind::other, host,
                "The server " + host + " was not contacted: only HTTPS addresses are used (" + detail + ").");
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            throw CaldrixTransportError(Kind::connection_lost, host,
                                        "The connection to " + host +
                                            " broke before the whole answer arrived (" + detail +
                                            "). Try again.");
        default:
            throw CaldrixTransportError(Kind::other, host,
                                        "The request to " + host + " failed: " +
                                            std::string(curl_easy_strerror(code)) + " (" + detail + ").");
    }
}

}  // namespace

std::string percent_encode(std::string_view text) {
    return encode(text, false);
}

// The name, not the value, of the variable that supplies the proxy, so that messages can say which
// setting to check. The first one that is set and not empty wins; empty when there is none.
std::string proxy_variable() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (env(name) != nullptr) return name;
    return {};
}

std::string proxy_for(std::string_view url) {
    const std::string variable = proxy_variable();
    const char* proxy = variable.empty() ? nullptr : env(variable.c_str());
    if (proxy == nullptr || exempt_from_proxy(host_name_of(url))) return {};
    std::string text(proxy);
    const std::size_t scheme = text.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = text.find('@', start);
    if (at != std::string::npos && at < text.find('/', start)) text.erase(start, at + 1 - start);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

std::string form_encode(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += encode(name, true);
        out += '=';
        out += encode(value, true);
    }
    return out;
}

std::string append_query(const std::string& url, const Pairs& params) {
    if (params.empty()) return url;
    const std::size_t hash = url.find('#');
    std::string base = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    const std::size_t question = base.find('?');
    if (question == std::string::npos) {
        base += '?';
    } else if (question + 1 != base.size() && base.back() != '&') {
        base += '&';
    }
    return base + form_encode(params) + fragment;
}

std::string host_of(std::string_view url) {
    std::size_t start = url.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::string_view authority =
        url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    return std::string(authority);
}

Response perform(const Request& request) {
    // Refused before anything is sent, so no request can run without a bundle to verify the server
    // against.
    if (request.ca_bundle.empty()) throw std::invalid_argument("A CA bundle is required for every request");
    CURL* curl = thread_handle();
    const std::string url = append_query(request.url, request.params);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    Response response;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for its time-outs, which is not sound in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Plain HTTP would carry tokens unprotected: the service is only reached over HTTPS.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect comes back to the caller as an ordinary answer with its 3xx status; the request's
    // headers are not sent on to another address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Verification is always on, against this bundle alone (no compiled-in CA folder beside it).
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_bundle.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, request.timeout.connect_seconds);
    // Read time-out: give up when less than one byte per second arrives for read_seconds. A total
    // time limit would cut off a slow but progressing upload.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.timeout.read_seconds);
    // The sink writes straight into response.body. When the transfer fails, the partial body goes
    // away with the local response as the exception leaves.
    BodySink sink{&response.body, request.max_body_bytes};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // An id of "." or ".." stays in the path as sent; collapsing it would reach another resource.
    curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    // curl_slist_append returns the head of the list, normally the same pointer as before.
    // Ownership is therefore released before the reset, which would otherwise free the list just
    // extended. On failure it returns null and leaves the old list intact, still owned by headers.
    const auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        headers.release();
        headers.reset(grown);
    };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // Large bodies would otherwise wait for a "100 Continue" first.
    add_header("Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

    // The comparison is case-sensitive, and a method outside these five is sent as GET.
    std::string method = request.method;
    if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")
        method = "GET";

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::string body;
    // Files make the request multipart/form-data: the form's fields become parts ahead of the
    // files, and request.body is not used.
    if (!request.files.empty()) {
        mime.reset(curl_mime_init(curl));
        if (request.form) {
            for (const auto& [name, value] : *request.form) {
                curl_mimepart* part = curl_mime_addpart(mime.get());
                curl_mime_name(part, name.c_str());
                curl_mime_data(part, value.data(), value.size());
            }
        }
        for (const auto& file : request.files) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, file.field_name.c_str());
            curl_mime_filename(part, file.file_name.c_str());
            // The length is passed explicitly, so binary content with zero bytes arrives whole;
            // libcurl copies the data into the part.
            curl_mime_data(part, file.content.data(), file.content.size());
            if (!file.content_type.empty()) curl_mime_type(part, file.content_type.c_str());
        }
        curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime.get());
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.body || request.form || method != "GET") {
        // Methods with a body always send one, if empty, so the length is stated.
        if (request.body) {
            // A raw body takes precedence over a form. libcurl labels either as
            // application/x-www-form-urlencoded unless the request's headers give another
            // Content-Type, so a JSON body needs its own header.
            body = *request.body;
        } else if (request.form) {
            body = form_encode(*request.form);
        }
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // libcurl keeps this pointer without copying, which is why body is declared outside the
        // branch and lives until the transfer is over. CURLOPT_POSTFIELDS also makes the request a
        // POST, so the other methods put their name over it.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(curl);
    // The handle outlives this call: drop pointers into this frame before they dangle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (mime) curl_easy_setopt(curl, CURLOPT_MIMEPOST, nullptr);
    // Only transfer failures throw here. An answer such as 404 or 503 is CURLE_OK to libcurl and
    // is returned with its status for the caller to judge.
    if (code != CURLE_OK) throw_transport_error(curl, code, error_buffer, request, sink);

    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    const char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    // The effective URL belongs to the handle and is valid only until its next use, so it is
    // copied into the response.
    response.url = effective != nullptr ? effective : url;
    return response;
}

}  // namespace caldrix::http
