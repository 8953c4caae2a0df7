#pragma once
// A plain libcurl client for the substitute's tests: verifies the server against the generated CA,
// keeps cookies, never follows redirects (tests read Location themselves).
#include <curl/curl.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace caldrix::test {

struct HttpsReply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names, last value
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct FilePart {
    std::string filename;
    std::string content;
};

class HttpsClient {
  public:
    explicit HttpsClient(std::string ca_file) : ca_file_(std::move(ca_file)) {
        static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        (void)initialised;
        curl_ = curl_easy_init();
        curl_easy_setopt(curl_, CURLOPT_COOKIEFILE, "");  // cookie engine on, in memory
    }
    ~HttpsClient() { curl_easy_cleanup(curl_); }
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    HttpsReply get(const std::string& url, std::vector<std::string> headers = {}) {
        return perform("GET", url, nullptr, std::move(headers), nullptr);
    }
    HttpsReply post_form(const std::string& url, const std::string& form) {
        return perform("POST", url, &form, {"Content-Type: application/x-www-form-urlencoded"}, nullptr);
    }
    HttpsReply send_json(const std::string& method, const std::string& url, const std::string& json,
                         std::vector<std::string> headers = {}) {
        headers.push_back("Content-Type: application/json");
        headers.push_back("Accept: application/json");
        return perform(method, url, &json, std::move(headers), nullptr);
    }
    HttpsReply post_json(const std::string& url, const std::string& json) {
        return send_json("POST", url, json);
    }
    HttpsReply put(const std::string& url) {
        const std::string empty;
        return perform("PUT", url, &empty, {}, nullptr);
    }
    HttpsReply post_files(const std::string& url, const std::vector<FilePart>& files) {
        curl_mime* mime = curl_mime_init(curl_);
        for (const auto& f : files) {
            curl_mimepart* part = curl_mime_addpart(mime);
            curl_mime_name(part, "file");
            curl_mime_filename(part, f.filename.c_str());
            curl_mime_type(part, "image/png");
            curl_mime_data(part, f.content.data(), f.content.size());
        }
        HttpsReply reply = perform("POST", url, nullptr, {}, mime);
        curl_mime_free(mime);
        return reply;
    }

    static std::string escape(const std::string& text) {
        char* e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
        std::string out(e);
        curl_free(e);
        return out;
    }

  private:
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        std::string line(data, size * count);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
            (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
        }
        return size * count;
    }

    HttpsReply perform(const std::string& method, const std::string& url, const std::string* body,
                       std::vector<std::string> headers, curl_mime* mime) {
        HttpsReply reply;
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_file_.c_str());
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &reply.headers);
        // Reset what the previous request set; HTTPGET last, as setting MIMEPOST switches to POST.
        curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
        curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
        if (mime != nullptr) {
            curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime);
        } else if (body != nullptr) {
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body->c_str());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        }
        if (method != "GET" && method != "POST")
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_slist* list = nullptr;
        for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
        reply.code = curl_easy_perform(curl_);
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(list);
        return reply;
    }

    std::string ca_file_;
    CURL* curl_ = nullptr;
};

}  // namespace caldrix::test
