#pragma once
// Child-process runner: starts a program directly (no shell) with standard input from the null
// device, captures standard output and standard error, and enforces a time limit after which the
// child and everything it started are killed.
//
// The child gets the caller's environment (or the one given) without the variables that carry the
// service's tokens (TOKEN_VARIABLES): a program this one starts has no business with them.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace caldrix::platform {

struct ProcessOptions {
    // Working folder of the child; the caller's when absent.
    std::optional<std::filesystem::path> working_dir{};
    // The child's whole environment; the caller's when absent.
    std::optional<std::map<std::string, std::string>> environment{};
    // Time limit for the child to exit and close its output; none when absent.
    std::optional<std::chrono::milliseconds> timeout{};
    // Asked every STOP_POLL while the child runs; once it answers true the child (with everything it
    // started) is killed, as at the time limit. For a user's Cancel during a long export.
    std::function<bool()> should_stop{};
    // Most bytes kept of each stream: a child that prints without end must not grow this process
    // without bound. Beyond it the oldest bytes are dropped; the end of the output, where programs
    // report why they failed, is kept.
    std::size_t output_limit = 512 * 1024;
};

// Environment variables never passed to a child.
inline constexpr std::array<std::string_view, 2> TOKEN_VARIABLES{"CALDRIX_ACCESS_TOKEN",
                                                                 "CALDRIX_REFRESH_TOKEN"};

struct ProcessResult {
    // Exit status; a child ended by a signal reports minus the signal number.
    int exit_code = 0;
    // True when the time limit passed and the child (with its process group) was killed.
    bool timed_out = false;
    // True when should_stop asked for the end and the child (with its process group) was killed.
    bool stopped = false;
    // The last output_limit bytes of each stream; the *_dropped counts say how many came before.
    std::string stdout_text;
    std::string stderr_text;
    std::size_t stdout_dropped = 0;
    std::size_t stderr_dropped = 0;
};

// How often ProcessOptions::should_stop is asked.
inline constexpr std::chrono::milliseconds STOP_POLL{100};

// Runs args[0] (looked up in PATH when it holds no folder separator) with args[1..] and waits for
// it. Throws std::system_error naming the program when it cannot be started (not found, not
// executable, bad working folder), and std::invalid_argument for an empty argument list.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

// Kills every child that run_process calls are waiting for, each with everything it started; those
// calls then return as for a child ended by SIGKILL. Safe to call from a signal handler (Windows: a
// console control handler).
void kill_running_children() noexcept;

}  // namespace caldrix::platform
