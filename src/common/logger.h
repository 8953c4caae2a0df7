#pragma once
// Named loggers with one shared console output (INFO+) and one rotating file output (DEBUG+).
// Every line goes through LogFormatter, which lays it out and masks passwords and tokens.
//
// Log through the CLOG_* macros so the line carries the name of the calling operation:
//     static auto log = caldrix::LoggerFactory::get_logger("configManager");
//     CLOG_INFO(log, "Saved {} keys", n);
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace caldrix {

using Logger = std::shared_ptr<spdlog::logger>;

// Name shown in the {thread} field for lines issued by the calling thread. Threads that never set
// one show "Thread-<id>"; the main thread is named "MainThread" by the entry points.
void set_thread_name(std::string name);
std::string_view thread_name();

// The operation a full function name stands for: "void caldrix::ConfigManager::save(bool)" and
// "caldrix::ConfigManager::save(bool)::<lambda()>" both give "save".
std::string_view operation_name(std::string_view function_name);

// Applies the three masking rules to a finished line.
std::string mask_secrets(std::string line);
// A service answer as it may be logged: when it is JSON, the compact text of the parsed value with the
// text of every member named like a secret (token, password, secret, code verifier, at any depth)
// replaced by "...", whatever the answer's layout; otherwise the text unchanged (the line rules
// still apply when it is logged).
std::string mask_answer_for_log(std::string_view answer);

class LogFormatter final : public spdlog::formatter {
  public:
    LogFormatter() = default;
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;
};

// Size-rotating file output: "caldrix.log" with backups ".1" (newest) to ".N" (oldest). Rotates
// before a line that would make the file reach max_size, so a line is never split. Every line is
// written out at once (other processes and readers of the file see it in order), except DEBUG lines of
// a thread inside a LogBatch, which are written together.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    RotatingFileSink(std::filesystem::path path, std::size_t max_size, std::size_t backup_count);
    ~RotatingFileSink() override;
    // Rotates now; throws std::runtime_error when a rename fails (logging then goes on appending).
    void rotate();
    std::filesystem::path backup_path(std::size_t index) const;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

  private:
    void open_();
    void rotate_();

    std::filesystem::path path_;
    std::size_t max_size_;
    std::size_t backup_count_;
    void write_pending_();

    std::FILE* file_ = nullptr;  // guarded by base_sink::mutex_
    std::size_t size_ = 0;       // guarded by base_sink::mutex_
    std::string pending_;        // held-back DEBUG lines of a LogBatch; guarded by base_sink::mutex_
};

// Within its scope the calling thread's DEBUG lines are held back and written to the log file in one
// go when the outermost batch ends (or once 64 KiB have gathered), instead of one write per line: for
// loops that log per item. A line of INFO or above, from any thread, writes the held lines first, so
// the file keeps its order.
class LogBatch {
  public:
    LogBatch();
    ~LogBatch();
    LogBatch(const LogBatch&) = delete;
    LogBatch& operator=(const LogBatch&) = delete;
};

// The user folder or its logs folder cannot be created (the home folder is a file, or read-only).
// what() says so in words; the programs end with it and exit status 1.
class UserFolderError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LoggerFactory {
  public:
    static constexpr const char* DEFAULT_NAME = "kicad_gui_wrapper";
    // Sets logging up on first use (creates the logs folder and the folders above it owner-only,
    // rotates an existing log file). Throws UserFolderError when the folder cannot be created.
    static Logger get_logger(const std::string& name = DEFAULT_NAME);
    static void initialize();
    // Sets logging up in another folder (tests and tools). Only before the first get_logger.
    static void initialize_in(const std::filesystem::path& log_folder);
    // Console lines go to standard error instead of standard output (command-line tools whose standard
    // output carries results). Only before the first get_logger.
    static void use_stderr_console();
};

}  // namespace caldrix

// The function name is the compiler's full one; lines show only the operation (operation_name), so a
// line logged inside a lambda names the function that wrote the lambda.
#define CLOG_AT(logger, level, ...)                                                                  \
    (logger)->log(spdlog::source_loc{__FILE__, __LINE__, std::source_location::current().function_name()}, \
                  level, __VA_ARGS__)
#define CLOG_DEBUG(logger, ...) CLOG_AT(logger, spdlog::level::debug, __VA_ARGS__)
#define CLOG_INFO(logger, ...) CLOG_AT(logger, spdlog::level::info, __VA_ARGS__)
#define CLOG_WARNING(logger, ...) CLOG_AT(logger, spdlog::level::warn, __VA_ARGS__)
#define CLOG_ERROR(logger, ...) CLOG_AT(logger, spdlog::level::err, __VA_ARGS__)
