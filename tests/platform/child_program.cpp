// A small program the process-runner tests start, the same on every system (no shell needed):
//   child_program echo ARG...          prints each argument as [ARG] on standard output, "err" on
//                                       standard error, and exits with 7
//   child_program stdin                 reads standard input to its end and prints how many bytes came
//   child_program cwd                   prints the working folder (UTF-8)
//   child_program sleep MS [MARKER]     creates MARKER (when given), then sleeps MS milliseconds
//   child_program heartbeat FILE        appends a byte to FILE every 20 ms, for ever
//   child_program parent FILE           starts "heartbeat FILE" as its own child, then sleeps for ever
//   child_program describe              prints "job=<0|1> console=<0|1>" (Windows: inside a job object,
//                                       has a console window); "job=- console=-" elsewhere
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"

#ifdef _WIN32
#include "platform/windows_text.h"
#else
#include <unistd.h>
#endif

namespace {

using namespace caldrix;

void sleep_ms(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int run(const std::vector<std::string>& args) {
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "echo") {
        for (std::size_t i = 2; i < args.size(); ++i) std::cout << '[' << args[i] << ']';
        std::cout << std::flush;
        std::cerr << "err" << std::flush;
        return 7;
    }
    if (mode == "stdin") {
        std::size_t count = 0;
        char buffer[4096];
        while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) count += std::cin.gcount();
        std::cout << count;
        return 0;
    }
    if (mode == "cwd") {
        std::cout << platform::path_to_utf8(std::filesystem::current_path());
        return 0;
    }
    if (mode == "sleep" && args.size() > 2) {
        if (args.size() > 3) std::ofstream(platform::path_from_utf8(args[3])) << "started";
        sleep_ms(std::stoll(args[2]));
        return 0;
    }
    if (mode == "heartbeat" && args.size() > 2) {
        for (;;) {
            std::ofstream(platform::path_from_utf8(args[2]), std::ios::app | std::ios::binary) << '.';
            sleep_ms(20);
        }
    }
    if (mode == "parent" && args.size() > 2) {
#ifdef _WIN32
        // Started the way any Windows program starts one (the runner's job takes it in).
        std::thread([&] { platform::run_process({args[0], "heartbeat", args[2]}); }).detach();
#else
        // Started the way any POSIX program starts one: fork and exec, in this process's group (the
        // runner's own children get a group of their own).
        if (::fork() == 0) {
            ::execl(args[0].c_str(), args[0].c_str(), "heartbeat", args[2].c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
#endif
        for (;;) sleep_ms(1000);
    }
    if (mode == "describe") {
#ifdef _WIN32
        BOOL in_job = FALSE;
        ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
        std::cout << "job=" << (in_job ? 1 : 0) << " console=" << (::GetConsoleWindow() != nullptr ? 1 : 0);
#else
        std::cout << "job=- console=-";
#endif
        return 0;
    }
    std::cerr << "unknown mode\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = caldrix::platform::program_arguments(argc, argv);
    args[0] = caldrix::platform::path_to_utf8(caldrix::platform::executable_path());
    return run(args);
}
