// The child-process runner against real programs (/bin/sh and coreutils).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix::platform {
namespace {

using namespace std::chrono_literals;

// Runs real child processes through run_process and checks what comes back in ProcessResult: the
// captured text, the exit status, the counts of dropped bytes and the time-out flag. sh wraps a
// script as /bin/sh -c for tests that need redirections, pipes or background jobs; tests about
// exact arguments call run_process directly. The two tests that kill a process group have the
// script write its background job's pid to a file, then poll process_ended until that process is
// gone. The token test changes this process's own environment, so it unsets its variables at the
// end.
ProcessResult sh(const std::string& script, ProcessOptions options = {}) {
    return run_process({"/bin/sh", "-c", script}, options);
}

// True once the process is gone or only a zombie waiting for its new parent to reap it.
bool process_ended(pid_t pid) {
    // The grandchild is not a child of this process, so waitpid cannot be used on it and /proc is
    // read instead. A file that cannot be opened counts as an ended process.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold spaces or ')', so the search runs
    // from the right. In "123 (a) b) Z 1" it finds the second ')', and the state letter is two
    // characters further on. An empty line gives false, which makes a polling caller try again.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ProcessRunner, CapturesBothStreamsAndTheExitStatus) {
    auto result = sh("printf 'out\\n'; printf 'err' >&2; exit 7");
    // One text ends with a newline and the other does not, so a runner that trimmed or completed
    // lines would fail here.
    EXPECT_EQ(result.stdout_text, "out\n");
    EXPECT_EQ(result.stderr_text, "err");
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_FALSE(result.timed_out);
}

TEST(ProcessRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    auto result = run_process({"printf", "[%s]", "a b", "it's", "$HOME", "", "*"});
    EXPECT_EQ(result.exit_code, 0);
    // printf repeats its format for each argument left over, so the brackets show where arguments
    // begin and end: five arguments give five pairs. The empty pair shows that "" was not lost,
    // and the literal $HOME and * show that nothing expanded them.
    EXPECT_EQ(result.stdout_text, "[a b][it's][$HOME][][*]");
}

TEST(ProcessRunner, StandardInputIsEmpty) {
    // cat would wait for ever on an inherited terminal or pipe.
    auto result = run_process({"cat"}, {.timeout = 60s});
    // cat ends with status 0 once it reads end of file. The limit turns a wait for input into a
    // failed check instead of a test run that hangs.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "");
}

TEST(ProcessRunner, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, written interleaved.
    auto result =
        sh("i=0; while [ $i -lt 40 ]; do head -c 50000 /dev/zero | tr '\\0' o; "
           "head -c 50000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done",
           {.timeout = 120s, .output_limit = 2000000});
    EXPECT_FALSE(result.timed_out);
    // 40 rounds of 50000 bytes make 2000000 per stream, exactly the output limit, so nothing may
    // be dropped. A runner that read one stream to its end before the other would leave the child
    // blocked on the full second pipe.
    EXPECT_EQ(result.stdout_text, std::string(2000000, 'o'));
    EXPECT_EQ(result.stderr_text, std::string(2000000, 'e'));
}

TEST(ProcessRunner, OutputBeyondTheLimitKeepsItsLastBytes) {
    struct Case {
        const char* title;
        std::string script;
        std::size_t limit;
        std::size_t total;       // bytes printed on each stream
        std::string out_ending;  // what the kept text ends with
        std::string err_ending;
    };
    const std::vector<Case> cases = {
        {"small limit", "printf 0123456789abcdef; printf 0123456789abcdef >&2", 10, 16, "6789abcdef",
         "6789abcdef"},
        {"under the limit", "printf 'all of it'; printf 'all of it' >&2", 10, 9, "all of it", "all of it"},
        // A child that floods its output: the default limit keeps memory bounded.
        {"64 MiB with the default limit",
         "head -c 67108864 /dev/zero | tr '\\0' x; printf END; head -c 67108864 /dev/zero | tr '\\0' y >&2; "
         "printf END >&2",
         ProcessOptions{}.output_limit, 67108864 + 3, "xxxEND", "yyyEND"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto result = sh(c.script, {.timeout = 120s, .output_limit = c.limit});
        ASSERT_EQ(result.exit_code, 0) << result.stderr_text.substr(0, 200);
        // Kept and dropped bytes must add up to what was printed. With limit 10, 16 printed bytes
        // keep 10 and drop 6, while 9 printed bytes keep 9 and drop 0.
        const std::size_t kept = std::min(c.limit, c.total);
        EXPECT_EQ(result.stdout_text.size(), kept);
        EXPECT_EQ(result.stderr_text.size(), kept);
        EXPECT_TRUE(result.stdout_text.ends_with(c.out_ending)) << result.stdout_text.substr(0, 20);
        EXPECT_TRUE(result.stderr_text.ends_with(c.err_ending)) << result.stderr_text.substr(0, 20);
        EXPECT_EQ(result.stdout_dropped, c.total - kept);
        EXPECT_EQ(result.stderr_dropped, c.total - kept);
    }
    // The flood case takes its limit from the default itself, so it would still pass if the
    // default shrank to a few bytes. This sets the floor.
    EXPECT_GE(ProcessOptions{}.output_limit, 256u * 1024u);
}

TEST(ProcessRunner, TokenVariablesNeverReachTheChild) {
    ::setenv("CALDRIX_REFRESH_TOKEN", "refresh-secret", 1);
    ::setenv("CALDRIX_ACCESS_TOKEN", "access-secret", 1);
    ::setenv("CALDRIX_DEPLOYMENT", "/kept/deployment.json", 1);
    // A token variable is put into the explicit map on purpose: the filter must cover an
    // environment the caller passes, not just the inherited one.
    const std::map<std::string, std::string> given{
        {"PATH", "/usr/bin:/bin"}, {"CALDRIX_REFRESH_TOKEN", "given-secret"}, {"KEPT", "yes"}};
    struct Case {
        const char* title;
        ProcessOptions options;
        std::string kept;
    };
    // Each row names a variable that must get through, because a child with an empty environment
    // would pass the absence checks below. CALDRIX_DEPLOYMENT shares its prefix with the tokens,
    // so filtering on the prefix would fail too.
    const std::vector<Case> cases = {
        {"inherited environment", {}, "CALDRIX_DEPLOYMENT=/kept/deployment.json\n"},
        {"given environment", {.environment = given}, "KEPT=yes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto result = run_process({"env"}, c.options);
        ASSERT_EQ(result.exit_code, 0);
        EXPECT_NE(result.stdout_text.find(c.kept), std::string::npos) << result.stdout_text;
        // The token values set above all contain "secret", so this finds a value even under
        // another name. The two name searches after it also catch a variable that arrives with its
        // value blanked.
        EXPECT_EQ(result.stdout_text.find("secret"), std::string::npos) << result.stdout_text;
        EXPECT_EQ(result.stdout_text.find("CALDRIX_REFRESH_TOKEN"), std::string::npos);
        EXPECT_EQ(result.stdout_text.find("CALDRIX_ACCESS_TOKEN"), std::string::npos);
    }
    ::unsetenv("CALDRIX_REFRESH_TOKEN");
    ::unsetenv("CALDRIX_ACCESS_TOKEN");
    ::unsetenv("CALDRIX_DEPLOYMENT");
}

TEST(ProcessRunner, KillingRunningChildrenEndsTheWaitAndTheWholeGroup) {
    test::TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    ProcessResult result;
    // Atomic because the runner thread sets it while this thread polls it. result is a plain
    // object and may be read only after join.
    std::atomic<bool> returned{false};
    std::thread runner([&] {
        // No time limit: only the kill can end this (well before the grandchild's own end).
        result = sh("sleep 120 & echo $! > '" + pid_file.string() + "'; printf started; wait");
        returned = true;
    });
    // This has to come before the kill, which could otherwise find no child to end. It is an
    // EXPECT because returning early would destroy a thread that is still joinable, and that
    // terminates the whole test program.
    EXPECT_TRUE(test::wait_until("the script to start its grandchild",
                                 [&] { return !test::read_file(pid_file).empty(); }));
    kill_running_children();
    EXPECT_TRUE(test::wait_until("the runner to return after the kill", [&] { return returned.load(); }));
    runner.join();
    // A time-out also ends in -SIGKILL, so timed_out is what tells the two endings apart.
    EXPECT_EQ(result.exit_code, -SIGKILL);
    EXPECT_FALSE(result.timed_out);
    // stoi stops at the newline echo wrote. The runner's return shows that the shell ended, not
    // that its background job did, hence the separate wait.
    const pid_t grandchild = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::wait_until("the grandchild " + std::to_string(grandchild) + " to end",
                                 [&] { return process_ended(grandchild); }));
    // Later children are not affected.
    EXPECT_EQ(sh("exit 3").exit_code, 3);
}

TEST(ProcessRunner, WorkingFolderAndEnvironment) {
    test::TempDir dir;
    auto result = run_process(
        {"/bin/sh", "-c", "pwd; env"},
        {.working_dir = dir.path(),
         .environment = std::map<std::string, std::string>{{"ONLY", "this one"}, {"PATH", "/usr/bin:/bin"}}});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    // The child gets no PWD variable, so pwd reports the resolved folder. canonical resolves
    // symbolic links in the temporary path to match.
    std::string expected_dir = std::filesystem::canonical(dir.path()).string() + "\n";
    EXPECT_EQ(result.stdout_text.substr(0, expected_dir.size()), expected_dir);
    EXPECT_NE(result.stdout_text.find("ONLY=this one\n"), std::string::npos);
    // The given map replaces the caller's environment instead of adding to it. The shell may set
    // variables of its own, so one absent name is checked rather than the exact list.
    EXPECT_EQ(result.stdout_text.find("HOME="), std::string::npos) << "the caller's environment leaked";
}

TEST(ProcessRunner, ChildKilledBySignalReportsMinusTheSignal) {
    // $$ is the shell's own pid, so the direct child dies by the signal. The negative sign keeps
    // that apart from an ordinary exit code such as 7.
    auto result = sh("kill -TERM $$");
    EXPECT_EQ(result.exit_code, -SIGTERM);
}

TEST(ProcessRunner, TimeOutKillsTheWholeProcessGroup) {
    test::TempDir dir;
    auto pid_file = dir / "grandchild.pid";
    // The grandchild keeps the output open; without killing the group the runner would wait for it.
    ProcessResult result;
    // On a slow machine a short limit can strike before the script has started its job. The
    // callback then returns false, as that result proves nothing about the group. "started" is
    // printed after the pid is written, so seeing it means the file is ready.
    ASSERT_TRUE(test::with_growing_limit(
        "the script to start its grandchild within the limit", 500ms, [&](std::chrono::milliseconds limit) {
            result = sh("sleep 120 & echo $! > '" + pid_file.string() + "'; printf started; wait",
                        {.timeout = limit});
            return result.stdout_text == "started";
        }));
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -SIGKILL);
    // The script's > truncates the file on each attempt, so the pid belongs to the last run, the
    // one result describes.
    const pid_t grandchild = std::stoi(test::read_file(pid_file));
    EXPECT_TRUE(test::wait_until("the grandchild " + std::to_string(grandchild) + " to end",
                                 [&] { return process_ended(grandchild); }));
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
    // The third program has a valid #! line but no execute permission, hence EACCES. In the last
    // row the program exists and the folder does not, so the message has to name the folder, not
    // /bin/true.
    std::vector<Case> cases{
        {{(dir / "missing-program").string()}, {}, ENOENT, "missing-program"},
        {{"caldrix-no-such-program-on-path"}, {}, ENOENT, "caldrix-no-such-program-on-path"},
        {{not_executable.string()}, {}, EACCES, "not-executable"},
        {{"/bin/true"}, {.working_dir = dir / "no-such-folder"}, ENOENT, "no-such-folder"},
    };
    for (const auto& c : cases) {
        try {
            run_process(c.args, c.options);
            // ADD_FAILURE records the failure and goes on, so the remaining rows still run.
            ADD_FAILURE() << c.args[0] << " started";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
        }
    }
    // With no arguments there is no program to name and no system error to report, so a different
    // exception type is expected.
    EXPECT_THROW(run_process({}), std::invalid_argument);
}

}  // namespace
}  // namespace caldrix::platform
