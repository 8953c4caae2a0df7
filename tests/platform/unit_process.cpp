// The child-process runner against real programs (/bin/sh and coreutils).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace caldrix::platform {
namespace {

using namespace std::chrono_literals;

ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
    return run_process({"/bin/sh", "-c", script}, options);
}

// True once the process is gone or only a zombie waiting for its new parent to reap it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool await(const std::function<bool()>& condition, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
    auto result = sh("printf 'out\\n'; printf 'err' >&2; exit 7");
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text, "err");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    auto result = run_process({"printf", "[%s]", "a b", "it's", "$HOME", "", "*"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "[a b][it's][$HOME][][*]");
}

TEST(ProcessRunner, StandardInputIsEmpty) {
    // cat would wait for ever on an inherited terminal or pipe.
    auto result = run_process({"cat"}, {.timeout = 60s});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written interleaved.
    auto result =
        sh("i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero | tr '\\0' o; "
           "head -c 50000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done",
           {.timeout = 120s});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.stdout_text, std::string(2000000, 'o'));
    EXPECT_EQ(result.stderr_text, std::string(2000000, 'e'));
}

TEST(ProcessRunner, WorkingFolderAndEnvironment) {
    test::TempDir dir;
    auto result = run_process(
        {"/bin/sh", "-c", "pwd; env"},
        {.working_dir = dir.path(),
         .environment = std::map<std::string, std::string>{{"ONLY", "this one"}, {"PATH", "/usr/bin:/bin"}}});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    std::string expected_dir = std::filesystem::canonical(dir.path()).string() + "\n";
    EXPECT_EQ(result.stdout_text.substr(0, expected_dir.size()), expected_dir);
    EXPECT_NE(result.stdout_text.find("ONLY=this one\n"), std::string::npos);
    EXPECT_EQ(result.stdout_text.find("HOME="), std::string::npos) << "the caller's environment leaked";
}

TEST(ProcessRunner, ChildKilledBySignalReportsMinusTheSignal) {
    auto result = sh("kill -TERM $$");
    EXPECT_EQ(result.exit_code, -SIGTERM);
}

TEST(ProcessRunner, TimeOutKillsTheWholeProcessGroup) {
    test::TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    // The grandchild keeps the output open; without killing the group the runner would wait for it.
    auto result =
        sh("sleep 300 & echo $! > '" + pid_file.string() + "'; printf started; wait", {.timeout = 500ms});
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -SIGKILL);
    EXPECT_EQ(result.stdout_text, "started");
    std::string pid_text = test::read_file(pid_file);
    ASSERT_FALSE(pid_text.empty());
    pid_t grandchild = std::stoi(pid_text);
    EXPECT_TRUE(await([&] { return process_ended(grandchild); }))
        << "grandchild " << grandchild << " survived";
}

TEST(ProcessRunner, ProgramsThatCannotStartThrowNamingTheProgram) {
    test::TempDir dir;
    auto not_executable = dir / "not-executable";
    test::write_file(not_executable, "#!/bin/sh\necho hi\n");
    ::chmod(not_executable.c_str(), 0644);

    struct Case {
        std::vector<std::string> args;
        ProcessOptions options;
        int error;
        std::string named;
    };
    std::vector<Case> cases{
        {{(dir / "missing-program").string()}, {}, ENOENT, "missing-program"},
        {{"caldrix-no-such-program-on-path"}, {}, ENOENT, "caldrix-no-such-program-on-path"},
        {{not_executable.string()}, {}, EACCES, "not-executable"},
        {{"/bin/true"}, {.working_dir = dir / "no-such-folder"}, ENOENT, "no-such-folder"},
    };
    for (const auto& c : cases) {
        try {
            run_process(c.args, c.options);
            ADD_FAILURE() << c.args[0] << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(run_process({}), std::invalid_argument);
}

}  // namespace
}  // namespace caldrix::platform
