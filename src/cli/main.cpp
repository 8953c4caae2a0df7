#include <iostream>
#include <string>
#include <vector>

#include "cli/bom_cli.h"
#include "common/constants.h"
#include "common/logger.h"
#include "platform/environment.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args = caldrix::platform::program_arguments(argc, argv);
    // Standard output carries the results (--json): log lines go to standard error.
    caldrix::LoggerFactory::use_stderr_console();
    caldrix::set_thread_name("MainThread");
    // The version alone, before anything else is read: packaging checks and bug reports use it.
    if (args.size() == 2 && args[1] == "--version") {
        std::cout << "caldrix-bom " << caldrix::constants::VERSION() << "\n";
        return 0;
    }
    caldrix::cli::Options options;
    try {
        options = caldrix::cli::parse_arguments(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::invalid_argument& e) {
        caldrix::cli::report_usage_error(args, e.what(), std::cout, std::cerr);
        return caldrix::cli::EXIT_USAGE;
    }
    if (options.help) {
        std::cout << caldrix::cli::usage();
        return 0;
    }
    try {
        if (options.sign_in) return caldrix::cli::sign_in(options, std::cin, std::cerr);
        return caldrix::cli::run(options, std::cout, std::cerr);
    } catch (const std::exception& e) {
        // What the run could not handle itself, typically a user folder that cannot be created.
        std::cerr << "caldrix-bom: " << e.what() << "\n";
        return caldrix::cli::EXIT_FAILED;
    }
}
