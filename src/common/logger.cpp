#include "common/logger.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/constants.h"
#include "common/serializable.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/files.h"

namespace caldrix {

namespace {

// Plain characters, not a std::string: mingw-w64 runs thread_local destructors after it has freed
// their storage.
thread_local char t_thread_name[48] = "";
// Open LogBatch scopes of this thread.
thread_local int t_log_batch_depth = 0;
// A batch writes its held lines once they reach this size, so a long loop does not gather them all.
constexpr std::size_t MAX_PENDING_LOG_BYTES = 64 * 1024;

// One compiled masking rule. The compiled code is shared by all threads; match data is per call.
struct MaskRule {
    pcre2_code* code = nullptr;
    std::string replacement;

    MaskRule(const char* pattern, const char* repl) : replacement(repl) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // UCP makes \w and \s Unicode-aware, so non-ASCII secrets are masked whole;
        // MATCH_INVALID_UTF keeps a line with broken UTF-8 from failing the match.
        code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
        if (code == nullptr) throw std::logic_error("bad masking pattern");
        pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    }
    MaskRule(const MaskRule&) = delete;
    MaskRule& operator=(const MaskRule&) = delete;
    ~MaskRule() { pcre2_code_free(code); }

    void apply(std::string& text) const {
        if (text.empty()) return;
        std::string out(text.size() + 64, '\0');
        for (int attempt = 0; attempt < 2; ++attempt) {
            PCRE2_SIZE out_len = out.size();
            int rc =
                pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                 PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                 reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                 reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_len);
            if (rc == PCRE2_ERROR_NOMEMORY) {
                out.assign(out_len + 1, '\0');
                continue;
            }
            if (rc > 0) {
                out.resize(out_len);
                text.swap(out);
            }
            return;
        }
    }
};

const std::array<MaskRule, 3>& mask_rules() {
    static const std::array<MaskRule, 3> rules{{
        {R"(password=[\w.-]*)", "password=..."},
        {R"(token=[\w.-]*)", "token=..."},
        {R"(_token":\s?"[^"]*")", R"(_token":"...")"},
    }};
    return rules;
}

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

struct FactoryState {
    std::mutex mutex;  // guards every member below
    bool initialized = false;
    std::atomic<bool> console_to_stderr{false};  // read without the mutex by notices
    std::shared_ptr<spdlog::sinks::sink> console;
    std::shared_ptr<RotatingFileSink> file;
    std::unordered_map<std::string, Logger> loggers;
};

FactoryState& state() {
    static FactoryState* s = new FactoryState();  // never destroyed: loggers are used until exit
    return *s;
}

// The notices of the logging itself go where the console lines go: standard error for command-line
// tools, whose standard output carries results.
std::ostream& notice_stream() {
    return state().console_to_stderr ? std::cerr : std::cout;
}

void initialize_locked(FactoryState& s, const std::filesystem::path& folder) {
    if (s.initialized) return;
    try {
        platform::create_private_folders(folder);
    } catch (const std::system_error& e) {
        throw UserFolderError("The logs folder " + folder.string() + " cannot be created (" +
                              e.code().message() + "). Check that the home folder exists and is writable.");
    }
    const auto path = folder / std::string(constants::LOG_FILE_NAME);
    std::error_code ec;
    const bool existed = std::filesystem::is_regular_file(path, ec);
    std::shared_ptr<spdlog::sinks::sink> console;
    if (s.console_to_stderr)
        console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    else
        console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    console->set_level(spdlog::level::info);
    console->set_formatter(std::make_unique<LogFormatter>());
    auto file =
        std::make_shared<RotatingFileSink>(path, constants::LOG_FILE_SIZE, constants::LOG_BACKUP_COUNT);
    file->set_level(spdlog::level::debug);
    file->set_formatter(std::make_unique<LogFormatter>());
    if (existed) {
        try {
            file->rotate();
        } catch (const std::exception& e) {
            notice_stream() << "[LoggerFactory] Log rollover failed: " << e.what() << std::endl;
        }
    }
    s.console = console;
    s.file = file;
    s.initialized = true;
}

}  // namespace

void set_thread_name(std::string name) {
    const std::size_t length = std::min(name.size(), sizeof t_thread_name - 1);
    name.copy(t_thread_name, length);
    t_thread_name[length] = '\0';
}

std::string_view thread_name() {
    if (t_thread_name[0] == '\0') {
        if (platform::is_main_thread()) {
            set_thread_name("MainThread");
        } else {
            std::ostringstream id;
            id << std::this_thread::get_id();
            set_thread_name("Thread-" + id.str());
        }
    }
    return t_thread_name;
}

namespace {

bool is_secret_name(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"token", "password", "secret", "verifier"})
        if (name.find(word) != std::string::npos) return true;
    return false;
}

// Depth is bounded by parse_json_text.
void mask_members(Json& value) {
    if (value.is_object()) {
        for (auto& [name, member] : value.items()) {
            if (member.is_string() && is_secret_name(name))
                member = "...";
            else
                mask_members(member);
        }
    } else if (value.is_array()) {
        for (auto& element : value) mask_members(element);
    }
}

}  // namespace

std::string_view operation_name(std::string_view name) {
    // A lambda (of any nesting) belongs to the function it is written in.
    for (const std::string_view marker : {"::<lambda", "::(anonymous class)", "::(lambda"})
        if (const auto at = name.find(marker); at != std::string_view::npos) name = name.substr(0, at);
    if (const auto at = name.find(" [with "); at != std::string_view::npos) name = name.substr(0, at);
    // Drop the parameter list (and qualifiers after it): from the last ")" back to its "(".
    if (const auto close = name.rfind(')'); close != std::string_view::npos) {
        int depth = 0;
        for (std::size_t i = close + 1; i-- > 0;) {
            if (name[i] == ')') ++depth;
            if (name[i] == '(' && --depth == 0) {
                name = name.substr(0, i);
                break;
            }
        }
    }
    // The last component outside template arguments.
    int angle = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
        const char c = name[i];
        if (c == '>') ++angle;
        if (c == '<' && angle > 0) --angle;
        if (angle == 0 && (c == ' ' || (c == ':' && i > 0 && name[i - 1] == ':'))) return name.substr(i + 1);
    }
    return name;
}

std::string mask_answer_for_log(std::string_view answer) {
    Json parsed;
    try {
        parsed = parse_json_text(answer);
    } catch (const std::exception&) {
        return std::string(answer);
    }
    if (!parsed.is_object() && !parsed.is_array()) return std::string(answer);
    mask_members(parsed);
    return to_json_text(parsed);
}

std::string mask_secrets(std::string line) {
    // Every rule's match holds "password=" or "token"; most lines hold neither, and a plain substring
    // search is far cheaper than running the three expressions over them.
    const std::string_view text(line);
    if (text.find("token") == std::string_view::npos && text.find("password=") == std::string_view::npos)
        return line;
    for (const auto& rule : mask_rules()) rule.apply(line);
    return line;
}

void LogFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    // Lines come many a second: the stamp and the short name of each function are worked out once.
    thread_local std::time_t stamp_seconds = -1;
    thread_local char stamp[32];
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    if (seconds != stamp_seconds) {
        const std::tm local = platform::local_time(seconds);
        if (std::strftime(stamp, sizeof stamp, constants::LOG_DATE_FORMAT, &local) == 0) stamp[0] = '\0';
        stamp_seconds = seconds;
    }
    // Function names are string literals, so their addresses stand for them. One table for every
    // thread: mingw-w64 runs thread_local destructors after it has freed their storage.
    static std::mutex short_names_mutex;
    static std::unordered_map<const char*, std::string_view> short_names;  // guarded by short_names_mutex

    std::string line;
    line.reserve(96 + msg.payload.size());
    line += stamp;
    line += " [";
    line += level_name(msg.level);
    line += "]:";
    line += thread_name();
    line += " - [File:";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += "] [Function:";
    if (msg.source.funcname != nullptr) {
        std::lock_guard lock(short_names_mutex);
        auto [known, added] = short_names.try_emplace(msg.source.funcname);
        if (added) known->second = operation_name(msg.source.funcname);
        line += known->second;
    }
    line += "]: ";
    line.append(msg.payload.data(), msg.payload.size());
    line = mask_secrets(std::move(line));
    line += '\n';
    dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> LogFormatter::clone() const {
    return std::make_unique<LogFormatter>();
}

RotatingFileSink::RotatingFileSink(std::filesystem::path path, std::size_t max_size, std::size_t backup_count)
    : path_(std::move(path)), max_size_(max_size), backup_count_(backup_count) {
    open_();
}

RotatingFileSink::~RotatingFileSink() {
    write_pending_();
    if (file_ != nullptr) std::fclose(file_);
}

std::filesystem::path RotatingFileSink::backup_path(std::size_t index) const {
    return path_.string() + "." + std::to_string(index);
}

void RotatingFileSink::open_() {
    // Owner-only, also for a file an older version created readable by all.
    try {
        file_ = platform::open_private_for_append(path_);
    } catch (const std::system_error&) {
        throw std::runtime_error("Cannot open log file " + path_.string());
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
}

void RotatingFileSink::rotate() {
    std::lock_guard<std::mutex> lock(mutex_);
    rotate_();
}

void RotatingFileSink::rotate_() {
    write_pending_();  // held lines belong to the file being moved aside
    // Another process of the program (a second start, parallel caldrix-bom runs) may rotate the same
    // files at the same moment: two renames of "caldrix.log" to ".1" would drop a file that a running
    // process still writes into. One rotation at a time, across processes.
    std::unique_ptr<platform::FileLock> rotation;
    try {
        rotation = platform::FileLock::acquire(path_.string() + ".lock", std::chrono::seconds(30));
    } catch (const std::system_error& e) {
        throw std::runtime_error("the log files cannot be locked for the rollover: " + std::string(e.what()));
    }
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::string failure;
    if (backup_count_ > 0) {
        for (std::size_t n = backup_count_ - 1; n >= 1; --n) {
            std::error_code ec;
            if (std::filesystem::exists(backup_path(n), ec)) {
                std::filesystem::rename(backup_path(n), backup_path(n + 1), ec);
                if (ec && failure.empty()) failure = ec.message();
            }
        }
        std::error_code ec;
        std::filesystem::rename(path_, backup_path(1), ec);
        if (ec && failure.empty()) failure = ec.message();
    } else {
        std::filesystem::resize_file(path_, 0);
    }
    open_();
    if (!failure.empty()) throw std::runtime_error(failure);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (size_ + formatted.size() >= max_size_) {
        try {
            rotate_();
        } catch (const std::exception& e) {
            notice_stream() << "[LoggerFactory] Log rollover failed: " << e.what() << std::endl;
        }
    }
    if (file_ == nullptr) return;
    size_ += formatted.size();
    if (t_log_batch_depth > 0 && msg.level < spdlog::level::info) {
        pending_.append(formatted.data(), formatted.size());
        if (pending_.size() >= MAX_PENDING_LOG_BYTES) write_pending_();
        return;
    }
    if (!pending_.empty()) {
        std::fwrite(pending_.data(), 1, pending_.size(), file_);
        pending_.clear();
    }
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
}

void RotatingFileSink::write_pending_() {
    if (file_ == nullptr || pending_.empty()) return;
    std::fwrite(pending_.data(), 1, pending_.size(), file_);
    std::fflush(file_);
    pending_.clear();
}

void RotatingFileSink::flush_() {
    // The logger asks for a flush after every line; a batching thread's DEBUG lines wait for its end.
    if (t_log_batch_depth > 0) return;
    write_pending_();
    if (file_ != nullptr) std::fflush(file_);
}

LogBatch::LogBatch() {
    ++t_log_batch_depth;
}

LogBatch::~LogBatch() {
    if (--t_log_batch_depth > 0) return;
    std::shared_ptr<RotatingFileSink> file;
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        file = s.file;
    }
    if (file) file->flush();
}

void LoggerFactory::initialize() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    initialize_locked(s, constants::LOG_FOLDER());
}

void LoggerFactory::initialize_in(const std::filesystem::path& log_folder) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    initialize_locked(s, log_folder);
}

void LoggerFactory::use_stderr_console() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.console_to_stderr = true;
}

Logger LoggerFactory::get_logger(const std::string& name) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    initialize_locked(s, constants::LOG_FOLDER());
    auto found = s.loggers.find(name);
    if (found != s.loggers.end()) return found->second;
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{s.console, s.file});
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
    s.loggers.emplace(name, logger);
    return logger;
}

}  // namespace caldrix
