/*
 * Checks logging from the finished line down to the files on disk: masking, layout, loggers by
 * name, batches and rotation. Formatter and rotation tests build their own RotatingFileSink in a
 * temporary folder, while tests that use get_logger share the process-wide log file and look for
 * text of their own in it. Logging is set up once per process, so cases that need another set-up
 * run as DISABLED_ tests in a child process, whose exit status and output the parent checks. Files
 * are read right after a log call with no flush, so the sinks must write through.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/logger.h"
#include "support/temp_dir.h"

namespace caldrix {
namespace {

// A form value is masked from the equals sign up to the first character that is not a word
// character, dot or hyphen, so abc.DEF-1_2 goes as a whole and the ampersand ends it. In
// grant_type=refresh_token& the name is followed by no equals sign and stays as it is.
TEST(Masking, RulesApplyToTheFinishedLine) {
    struct Case {
        const char* name;
        std::string line;
        std::string expected;
    };
    // The JSON rule rewrites the separator as well: the blank after the colon of access_token
    // disappears along with the value, while the blank before expires_in stays.
    const Case cases[] = {
        {"query token then user", "GET https://x/cb?token=abc.DEF-1_2&user=bob",
         "GET https://x/cb?token=...&user=bob"},
        {"token ending a longer name", "grant_type=refresh_token&refresh_token=eyJ.a-b_c.d9&x=1",
         "grant_type=refresh_token&refresh_token=...&x=1"},
        {"json member ending in _token", R"({"access_token": "eyJ.x.y", "expires_in": 3600})",
         R"({"access_token":"...", "expires_in": 3600})"},
        {"json member without blank", R"({"id_token":"abc"})", R"({"id_token":"..."})"},
        {"password form field", "username=a@b.c&password=S3cr.et-_x&plugin=KiCad",
         "username=a@b.c&password=...&plugin=KiCad"},
        {"capitalised is not masked", "Password=hunter2", "Password=hunter2"},
        {"cut at a percent sign", "password=abc%21def", "password=...%21def"},
        {"json password member is not covered", R"({"password": "x"})", R"({"password": "x"})"},
        {"non-ascii letters are word characters", "password=p\xC3\xA4ssw\xC3\xB6rt\xCE\xA9&next=1",
         "password=...&next=1"},
        {"non-ascii digits too", "token=\xD9\xA3\xD9\xA4x y", "token=... y"},
        {"broken utf-8 does not stop masking", "token=ab\xC3 password=q", "token=...\xC3 password=..."},
    };
    for (const auto& c : cases) EXPECT_EQ(mask_secrets(c.line), c.expected) << c.name;
}

// The secret is passed as an argument, so neither the format string nor the argument alone holds a
// complete token=secret pair. The expected text therefore requires masking to run after the
// arguments are filled in.
TEST(LogFormatter, LineLayoutNamesLevelThreadLoggerAndFunction) {
    test::TempDir dir;
    auto sink = std::make_shared<RotatingFileSink>(dir / "caldrix.log", constants::LOG_FILE_SIZE, 15);
    sink->set_formatter(std::make_unique<LogFormatter>());
    spdlog::logger logger("configManager", sink);
    logger.set_level(spdlog::level::debug);
    // The name is set on a short-lived thread, so the main thread keeps its own, which another
    // test expects to see as MainThread. The join makes sure the line has been logged before the
    // file is read.
    std::thread([&] {
        set_thread_name("TaskWorker-1");
        CLOG_WARNING(&logger, "token={} kept {}", "secret", 42);
    }).join();
    const std::string text = test::read_file(dir / "caldrix.log");
    // regex_match has to consume the whole text, so a second line or a missing final newline fails
    // as well. Function must read TestBody although the macro runs inside a lambda.
    const std::regex layout(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[WARNING\]:TaskWorker-1 - \[File:configManager\] \[Function:TestBody\]: token=... kept 42\n)");
    EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

// Parentheses alone do not mark the name: start has a pair inside its parameter type, and run is
// followed by two nested lambdas with their own. The name wanted is that of the outermost
// function, without return type, scopes, template arguments or trailing qualifiers.
TEST(LogFormatter, LinesNameTheOperationEvenInsideLambdas) {
    const std::pair<const char*, const char*> cases[] = {
        {"void caldrix::ConfigManager::save(bool)", "save"},
        {"caldrix::ConfigManager::save(bool)::<lambda()>", "save"},
        {"caldrix::{anonymous}::run(int)::<lambda(int)>::<lambda()>", "run"},
        {"void caldrix::Task<T>::start(std::function<void()>) [with T = int]", "start"},
        {"bool caldrix::Item::operator==(const caldrix::Item&) const", "operator=="},
        {"virtual void caldrix::Sink::sink_it_(const spdlog::details::log_msg&)", "sink_it_"},
        {"int main(int, char**)", "main"},
    };
    for (const auto& [full, expected] : cases) EXPECT_EQ(operation_name(full), expected) << full;
}

TEST(LoggerFactory, OneLoggerPerNameWithConsoleForInfoAndFileForDebug) {
    // A name no other test touches: tests may add sinks to the loggers of the classes they test.
    auto first = LoggerFactory::get_logger("oneLoggerPerName");
    // Asking again for the same name must give the same object, otherwise sinks added through one
    // handle would be missing from the other.
    auto second = LoggerFactory::get_logger("oneLoggerPerName");
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->sinks().size(), 2u);

    // Capturing starts after the logger exists and covers just the two log calls, so output of the
    // set-up does not end up in the text checked below.
    testing::internal::CaptureStdout();
    CLOG_DEBUG(first, "debug only in the file 7f3a");
    CLOG_INFO(first, "info in both 7f3a");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = test::read_file(constants::LOG_FOLDER() / "caldrix.log");
    EXPECT_EQ(console.find("debug only"), std::string::npos);
    EXPECT_NE(
        file.find(
            "[DEBUG]:MainThread - [File:oneLoggerPerName] [Function:TestBody]: debug only in the file 7f3a"),
        std::string::npos)
        << file;
    // The first console line, newline included, must occur unchanged in the file, which ties both
    // sinks to the same layout and timestamp. With no newline in the output, npos + 1 wraps to 0,
    // the line becomes empty and the next check fails.
    const auto info_line = console.substr(0, console.find('\n') + 1);
    EXPECT_NE(info_line.find("info in both 7f3a"), std::string::npos);
    EXPECT_NE(file.find(info_line), std::string::npos) << "console and file lines differ";
}

TEST(LoggerFactory, LogFileAndFoldersAreOwnerOnly) {
    // Creates the folders and the log file if no earlier test has, so the test also works when it
    // is run alone.
    LoggerFactory::get_logger("ownerOnly");
    for (const auto& path : {constants::USER_FOLDER(), constants::LOG_FOLDER(),
                             constants::LOG_FOLDER() / std::string(constants::LOG_FILE_NAME)}) {
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask 0077 keeps the permission bits of group and others: 0600 and 0700 give 0, while
        // 0640 gives 040 and fails.
        EXPECT_EQ(st.st_mode & 0077, 0u) << path << " is open to others";
    }
}

// Runs the named LoggerChild.DISABLED_ test of this program in a new process (logging is set up once
// per process), with CALDRIX_CHILD_DIR=dir and its standard output and error captured; returns its
// exit status.
int in_child(const std::string& test_name, const test::TempDir& dir, std::string& out, std::string& err) {
    const auto out_file = dir / "child.out";
    const auto err_file = dir / "child.err";
    // The link names the running executable whatever the working directory or argv[0] is. It
    // exists on Linux only.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=LoggerChild.DISABLED_" + test_name;
    const pid_t pid = fork();
    // The streams are redirected before execl because open descriptors survive it, so the new
    // program writes into the two files from its first output on.
    if (pid == 0) {
        std::freopen(out_file.c_str(), "w", stdout);
        std::freopen(err_file.c_str(), "w", stderr);
        setenv("CALDRIX_CHILD_DIR", dir.path().c_str(), 1);
        execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise run or be written twice.
        _exit(127);
    }
    int status = 0;
    // Waiting comes before reading: only after the child has ended are its output files complete.
    waitpid(pid, &status, 0);
    out = test::read_file(out_file);
    err = test::read_file(err_file);
    // A child killed by a signal still gives a non-zero result, as in a shell: SIGABRT is 6 and
    // yields 134.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives an empty path when the variable is not set, which the child tests use to refuse a run
// started by hand. The null check is needed because a path cannot be built from a null pointer.
std::filesystem::path child_dir() {
    const char* dir = std::getenv("CALDRIX_CHILD_DIR");
    return dir != nullptr ? dir : "";
}

// The parent has put a regular file at home, so no folder can be created below it. Success here
// means that the expected error was thrown; its text goes to standard error, where the parent
// looks for it.
TEST(LoggerChild, DISABLED_LogsFolderUnderAFile) {
    ASSERT_FALSE(child_dir().empty()) << "runs only in the process LoggerFactory tests start";
    try {
        LoggerFactory::initialize_in(child_dir() / "home" / "caldrix_kicad_integration" / "logs");
        ADD_FAILURE() << "no error";
    } catch (const UserFolderError& e) {
        std::fputs(e.what(), stderr);
    }
}

TEST(LoggerChild, DISABLED_RolloverFails) {
    ASSERT_FALSE(child_dir().empty()) << "runs only in the process LoggerFactory tests start";
    // Has to come before initialize_in, which does the rollover and reports its failure; chosen
    // later, the console would come too late for the notice.
    LoggerFactory::use_stderr_console();
    LoggerFactory::initialize_in(child_dir());
}

// The message must name the path and carry the system's own reason, here the text for ENOTDIR,
// because a component of the path is a file.
TEST(LoggerFactory, LogsFolderThatCannotBeCreatedIsAClearError) {
    test::TempDir dir;
    test::write_file(dir / "home", "a file where the home folder should be");
    std::string out, err;
    EXPECT_EQ(in_child("LogsFolderUnderAFile", dir, out, err), 0) << out << err;
    EXPECT_NE(err.find("The logs folder " + (dir / "home").string()), std::string::npos) << err;
    EXPECT_NE(err.find("cannot be created (Not a directory)"), std::string::npos) << err;
}

TEST(LoggerFactory, RolloverNoticeGoesToStandardErrorForCommandLineTools) {
    test::TempDir dir;
    // Leaves a log behind for the child to roll over when it starts.
    test::write_file(dir / "caldrix.log", "an earlier run\n");
    for (int n = 1; n <= 15; ++n)  // every backup's place is taken by a folder that is not empty
        std::filesystem::create_directories(dir / ("caldrix.log." + std::to_string(n)) / "in-the-way");
    std::string out, err;
    // Status 0 shows that a failed rollover is reported without making the set-up throw.
    EXPECT_EQ(in_child("RolloverFails", dir, out, err), 0) << out << err;
    EXPECT_EQ(out.find("Log rollover failed"), std::string::npos) << out;
    EXPECT_NE(err.find("[LoggerFactory] Log rollover failed"), std::string::npos) << err;
}

// Counts the direct entries of the folder, subfolders included, without descending. The empty
// braces become a default directory_iterator, which is the end position.
std::size_t count_files(const std::filesystem::path& dir) {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(RotatingFileSink, LineThatWouldReachTheLimitGoesToTheNewFile) {
    test::TempDir dir;
    const auto path = dir / "caldrix.log";
    auto sink = std::make_shared<RotatingFileSink>(path, constants::LOG_FILE_SIZE, 15);
    sink->set_formatter(std::make_unique<LogFormatter>());
    spdlog::logger logger("caldrixAPI", sink);
    logger.set_level(spdlog::level::debug);
    // A constant payload and a fixed-width timestamp make the lines equally long, so the growth of
    // the file after one call predicts the next.
    const std::string payload(1000, 'x');
    std::size_t written = 0;
    std::size_t line_size = 0;
    // Fill the file to just below the limit with whole lines.
    while (true) {
        CLOG_INFO(&logger, "{}", payload);
        line_size = std::filesystem::file_size(path) - written;
        written += line_size;
        // Stops where exactly one more line fits. With a limit of 10000 and lines of 1100 bytes, 7
        // lines give 7700 + 2200 = 9900 and the loop goes on; 8 give 8800 + 2200 = 11000 and it
        // ends. The ninth line then brings the file to 9900, and a tenth would pass the limit.
        if (written + 2 * line_size >= constants::LOG_FILE_SIZE) break;
    }
    ASSERT_FALSE(std::filesystem::exists(sink->backup_path(1)));
    CLOG_INFO(&logger, "{}", payload);  // still fits
    written += line_size;
    ASSERT_LT(written, constants::LOG_FILE_SIZE);
    ASSERT_FALSE(std::filesystem::exists(sink->backup_path(1)));
    CLOG_INFO(&logger, "{} last", payload);  // would reach the limit: rotate first
    ASSERT_TRUE(std::filesystem::exists(sink->backup_path(1)));
    // The backup holds exactly the bytes written before, so the line that caused the rotation was
    // neither split nor written to both files.
    EXPECT_EQ(std::filesystem::file_size(sink->backup_path(1)), written);
    const std::string fresh = test::read_file(path);
    EXPECT_NE(fresh.find(" last\n"), std::string::npos);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
}

// Inside a batch DEBUG lines reach the file only at its end, but never after a later INFO line.
TEST(LogBatch, DebugLinesWaitForTheEndAndLaterInfoLinesKeepTheOrder) {
    auto log = LoggerFactory::get_logger("batchTest");
    const auto path = constants::LOG_FOLDER() / std::string(constants::LOG_FILE_NAME);
    // Other tests write to the same log, so the current size is kept as an offset and written()
    // returns only what was added since. The logger is fetched first because the file must exist
    // to have a size.
    const auto before = std::filesystem::file_size(path);
    const auto written = [&] { return test::read_file(path).substr(before); };
    {
        LogBatch batch;
        CLOG_DEBUG(log, "held one");
        EXPECT_EQ(written().find("held one"), std::string::npos);
        // An INFO line does not wait, and it pushes out the DEBUG lines held so far ahead of
        // itself, which keeps the file in the order of the calls.
        CLOG_INFO(log, "at once two");
        const std::string text = written();
        EXPECT_LT(text.find("held one"), text.find("at once two")) << text;
        CLOG_DEBUG(log, "held three");
        {
            // Ending a nested batch must leave its lines with the outer one; only the end of the
            // outermost batch writes what is still held.
            LogBatch inner;
            CLOG_DEBUG(log, "held four");
        }
        EXPECT_EQ(written().find("held three"), std::string::npos)
            << "an inner batch wrote the outer one's lines";
    }
    const std::string text = written();
    EXPECT_LT(text.find("at once two"), text.find("held three")) << text;
    EXPECT_LT(text.find("held three"), text.find("held four")) << text;
    CLOG_DEBUG(log, "alone five");
    EXPECT_NE(written().find("alone five"), std::string::npos) << "a line outside a batch waited";
}

// Programs started at the same moment (a second desktop start, parallel caldrix-bom jobs) each rotate
// the shared log at their start; none may drop a file another one is still writing into.
TEST(RotatingFileSink, RotationsAtTheSameMomentLoseNoWriter) {
    constexpr int writers = 4;
    // The race depends on timing, so it is tried repeatedly, with a fresh folder for each round.
    for (int round = 0; round < 25; ++round) {
        test::TempDir dir;
        const auto path = dir / "caldrix.log";
        std::vector<std::shared_ptr<RotatingFileSink>> sinks;
        for (int w = 0; w < writers; ++w) {
            sinks.push_back(std::make_shared<RotatingFileSink>(path, constants::LOG_FILE_SIZE, 15));
            sinks.back()->set_formatter(std::make_unique<LogFormatter>());
        }
        // Serves as a start gate: the threads spin until all four have counted themselves in, so
        // the rotations begin as close together as possible.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([&, w] {
                spdlog::logger logger("writer", sinks[w]);
                ready.fetch_add(1);
                while (ready.load() < writers) std::this_thread::yield();
                try {
                    sinks[w]->rotate();
                } catch (const std::exception&) {
                    // A rollover that fails goes on appending, as the factory does; what counts is the line.
                }
                CLOG_INFO(&logger, "writer {} still writing", w);
            });
        for (auto& thread : threads) thread.join();
        // The loggers ended with their threads, so this drops the last references to the sinks
        // before the folder is read.
        sinks.clear();
        std::string all;
        // Which backup a line lands in depends on the order of the rotations, so the contents of
        // all files are joined and searched together.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            all += test::read_file(entry.path());
        for (int w = 0; w < writers; ++w)
            ASSERT_NE(all.find("writer " + std::to_string(w) + " still writing"), std::string::npos)
                << "round " << round << ": the file of writer " << w << " was dropped by another rotation";
    }
}

TEST(RotatingFileSink, KeepsFifteenBackupsNewestFirst) {
    test::TempDir dir;
    auto sink = std::make_shared<RotatingFileSink>(dir / "caldrix.log", 200, 15);
    sink->set_formatter(std::make_unique<LogFormatter>());
    spdlog::logger logger("x", sink);
    for (int i = 0; i < 20; ++i) CLOG_INFO(&logger, "line {:03d} {}", i, std::string(100, 'y'));
    EXPECT_EQ(count_files(dir.path()), 17u) << "the log, fifteen backups and the rotation's lock file";
    EXPECT_TRUE(std::filesystem::exists(dir / "caldrix.log.lock"));
    EXPECT_NE(test::read_file(dir / "caldrix.log").find("line 019"), std::string::npos);
    EXPECT_NE(test::read_file(sink->backup_path(1)).find("line 018"), std::string::npos);
    EXPECT_NE(test::read_file(sink->backup_path(15)).find("line 004"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(sink->backup_path(16)));
}

}  // namespace
}  // namespace caldrix
