#pragma once
// Child-process runner: starts a program directly (no shell) with standard input from the null
// device, captures standard output and standard error, and enforces a time limit after which the
// child and everything it started are killed.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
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
};

struct ProcessResult {
    // Exit status; a child ended by a signal reports minus the signal number.
    int exit_code = 0;
    // True when the time limit passed and the child (with its process group) was killed.
    bool timed_out = false;
    std::string stdout_text;
    std::string stderr_text;
};

// Runs args[0] (looked up in PATH when it holds no folder separator) with args[1..] and waits for
// it. Throws std::system_error naming the program when it cannot be started (not found, not
// executable, bad working folder), and std::invalid_argument for an empty argument list.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace caldrix::platform
