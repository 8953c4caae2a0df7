// caldrix-substitute: runs the local Caldrix service, web front end and identity provider for the demo
// and for tests that drive the real application.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "substitute/substitute_server.h"

namespace fs = std::filesystem;
using caldrix::substitute::ServerOptions;
using caldrix::substitute::SubstituteServer;

namespace {

// Tries XDG_DATA_HOME, then HOME, then the system's temporary folder. A variable that is set but
// empty counts as unset, since it would otherwise give a path relative to the working directory.
// With only HOME=/home/u the result is /home/u/.local/share/caldrix-substitute.
fs::path default_output_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg != '\0')
        return fs::path(xdg) / "caldrix-substitute";
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return fs::path(home) / ".local" / "share" / "caldrix-substitute";
    return fs::temp_directory_path() / "caldrix-substitute";
}

// The fixture path and default output folder are worked out at run time, so the text shows what
// applies in the caller's environment.
void print_help() {
    std::cout
        << "Usage: caldrix-substitute [options]\n"
           "\n"
           "Runs a local stand-in for the Caldrix service, its web front end and its identity provider\n"
           "over HTTPS on 127.0.0.1, answering for app.localhost, api.localhost, login.localhost and the\n"
           "Stage (*.stage.localhost) and Development (*.dev.localhost) variants. It runs until Ctrl+C\n"
           "(SIGINT) or SIGTERM.\n"
           "\n"
           "Demo: start it without options. It loads the demo fixture ("
        << caldrix::substitute::demo_fixture_path().string()
        << "),\n"
           "makes a new CA and server certificate and writes into the output folder\n"
           "(default "
        << default_output_dir().string()
        << "):\n"
           "  ca.pem           the CA certificate the application must trust\n"
           "  deployment.json  the deployment file pointing the application at this server\n"
           "  state.json       the data, kept between runs (owner-only; passwords only as hashes)\n"
           "  admin-key        the key for the /__admin/ test endpoints (header X-Substitute-Key)\n"
           "  server-spki.txt  the server key's SPKI hash, for Chromium's "
           "--ignore-certificate-errors-spki-list\n"
           "Then start the application with the printed deployment file:\n"
           "  CALDRIX_DEPLOYMENT=<output>/deployment.json kicad_caldrix\n"
           "Demo accounts (see the fixture): alice@acme.example / alice-demo-1 (team administrator),\n"
           "bob@acme.example / bob-demo-1, mfa@acme.example / mfa-demo-1 (second factor code 246810).\n"
           "\n"
           "Options:\n"
           "  --fixture FILE         start from this fixture instead of the demo one (when no state exists)\n"
           "  --port N               port for every host (default 8443; 0 picks a free one)\n"
           "  --output-dir DIR       where the files above go\n"
           "  --state FILE           keep the data in FILE (default <output>/state.json)\n"
           "  --no-persist           keep the data in memory only\n"
           "  --reset                forget the saved data and start from the fixture again\n"
           "  --token-lifetime SEC   access-token lifetime in seconds (default 3600)\n"
           "  --quiet                do not print one line per request\n"
           "  --stop-after-silence SEC  stop when no admin call has come for SEC seconds (for test\n"
           "                         programs that cannot stop it themselves, Windows ones under Wine)\n"
           "  --help                 this text\n";
}

}  // namespace

// Runs in a fixed order: read the options, settle the paths, block the signals, start the server,
// wait, stop. The exit code is 0 after --help or a normal stop, 1 when starting or writing the
// deployment file throws, and 2 for a bad command line.
int main(int argc, char** argv) {
    ServerOptions options;
    options.port = 8443;
    fs::path output = default_output_dir();
    fs::path state;
    bool persist = true;
    bool reset = false;
    bool quiet = false;
    int silence_limit = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the word after the current option and moves i onto it, so the loop does not read
        // it as an option. For "--port 9000" at i = 1 it returns argv[2] and leaves i at 2; the
        // loop goes on at 3. A missing value ends the process at once with code 2.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "caldrix-substitute: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // std::stoi throws for text that does not start with a number and for one that does not
        // fit an int; both end up in the handler below, which names the option.
        try {
            if (arg == "--help" || arg == "-h") {
                print_help();
                return 0;
            } else if (arg == "--fixture") {
                options.fixture_path = value();
            } else if (arg == "--port") {
                options.port = std::stoi(value());
            } else if (arg == "--output-dir") {
                output = value();
            } else if (arg == "--state") {
                state = value();
            } else if (arg == "--no-persist") {
                persist = false;
            } else if (arg == "--reset") {
                reset = true;
            } else if (arg == "--token-lifetime") {
                options.token_lifetime_seconds = std::stoi(value());
            } else if (arg == "--stop-after-silence") {
                silence_limit = std::stoi(value());
            } else if (arg == "--quiet") {
                quiet = true;
            } else {
                std::cerr << "caldrix-substitute: unknown option " << arg << " (see --help)\n";
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << "caldrix-substitute: " << arg << " needs a number\n";
            return 2;
        }
    }
    options.output_dir = output;
    // Settled after the loop, so the order of the options does not matter: the default follows the
    // final --output-dir. With --no-persist the path stays empty even if --state was given.
    if (persist) options.state_file = state.empty() ? output / "state.json" : state;
    if (reset && !options.state_file.empty()) {
        // The error_code form keeps a state file that does not exist from being an error on a
        // first run with --reset.
        std::error_code ec;
        fs::remove(options.state_file, ec);
    }
    // std::endl flushes each line, so a request shows up at once even when the output goes to a
    // pipe or file.
    if (!quiet) options.log = [](const std::string& line) { std::cout << line << std::endl; };

    // Block the stop signals before any thread starts, then wait for them on this thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit this mask. A thread that left the signals unblocked could receive one
    // and end the process by the default action, without server.stop().
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // POST /__admin/stop ends the wait below as a signal would.
    options.on_stop_request = [] { ::kill(::getpid(), SIGTERM); };

    SubstituteServer server(options);
    try {
        server.start();
        // Written only after start() has returned, because remote_server.cpp takes the appearance
        // of this file as the sign that the service is ready.
        server.write_deployment(fs::absolute(output) / "deployment.json");
    } catch (const std::exception& e) {
        std::cerr << "caldrix-substitute: " << e.what() << "\n";
        return 1;
    }
    const fs::path deployment = fs::absolute(output) / "deployment.json";
    // The port is read back from the server, not from the options, so --port 0 prints the one
    // really in use.
    std::cout << "Caldrix substitute listening on 127.0.0.1:" << server.port() << "\n"
              << "  web    " << server.web_url() << "\n"
              << "  CA     " << server.ca_file().string() << "\n"
              << "Deployment file: " << deployment.string() << "\n"
              << "Start the application with: CALDRIX_DEPLOYMENT=" << deployment.string()
              << " kicad_caldrix\n"
              << std::flush;

    int signal_number = 0;
    if (silence_limit <= 0) {
        sigwait(&stop_signals, &signal_number);
    } else {
        const timespec second{1, 0};
        // A timeout gives -1, so the silence is checked about once a second until a signal
        // arrives. With a limit of 30 the loop ends at the first check that finds the last admin
        // call at least 30 seconds old.
        while ((signal_number = sigtimedwait(&stop_signals, nullptr, &second)) < 0) {
            if (std::chrono::steady_clock::now() - server.last_admin_call() >=
                std::chrono::seconds(silence_limit)) {
                std::cout << "Stopping: no admin call for " << silence_limit << " seconds" << std::endl;
                break;
            }
        }
    }
    // After a stop through silence the number is still -1, so only one of the two stop messages is
    // printed.
    if (signal_number > 0) std::cout << "Stopping (signal " << signal_number << ")" << std::endl;
    server.stop();
    return 0;
}
