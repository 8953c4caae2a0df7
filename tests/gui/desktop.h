#pragma once
// The desktop a GUI test meets, as a user's would be: a window manager on the test's X display
// (openbox: users have one, and it is what moves, frames and sizes top-level windows), and, when a
// test asks for it, an X screen of its own with a given size. Header-only, so that the GUI tests and
// the tests that start the real program share it.
//
//   CALDRIX_TEST_WINDOW_MANAGER  "openbox" (the default) or "none": run without a window manager
//   CALDRIX_TEST_SCREEN          "WIDTHxHEIGHT": this process gets a fresh Xvfb screen of that size
// A Windows test program (run under Wine) finds its desktop made for it: Wine shows its windows on
// the X display the test command gives it, with the window manager that command started there.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix::test {

#ifdef _WIN32

class TestDesktop {
  public:
    TestDesktop() = default;
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    // What the tests run under, for their output: "Wine's desktop on X display :99".
    std::string describe() const {
        const auto display = platform::environment_variable("DISPLAY");
        return "Wine's desktop on X display " + display.value_or("(none)");
    }
};

#else

// A program started in its own process group; the whole group is ended on destruction.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                 const std::filesystem::path& output) {
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const std::string out = output.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        // SIGTERM is handled at once by every program started here; the bound only guards a hang,
        // after which the whole group is killed anyway.
        (void)wait_until(
            "the end of a desktop program", [this] { return !running(); }, std::chrono::seconds(10));
        ::kill(-pid_, SIGKILL);  // anything it left behind
        if (!ended_) ::waitpid(pid_, nullptr, 0);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool running() const {
        if (pid_ > 0 && !ended_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) ended_ = true;
        return pid_ > 0 && !ended_;
    }

  private:
    pid_t pid_ = -1;
    mutable bool ended_ = false;  // reaped: its pid may belong to another process by now
};

inline std::vector<std::string> environment_list() {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) out.emplace_back(*entry);
    return out;
}

// The desktop is set up before any test runs, so a wait that runs out throws, naming what it awaited.
inline void wait_for_desktop(const std::function<bool()>& condition, const std::string& what) {
    if (const auto waited = wait_until(what, condition); !waited) throw std::runtime_error(waited.message());
}

// The name of the window manager running on the display (from its check window), or nothing.
// A property left behind by a window manager that has gone names a window that no longer exists.
inline std::optional<std::string> running_window_manager() {
    const auto root = platform::run_process({"xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"},
                                            {.timeout = std::chrono::seconds(30)});
    const auto hash = root.stdout_text.find("# ");
    if (root.exit_code != 0 || hash == std::string::npos) return std::nullopt;
    std::string id = root.stdout_text.substr(hash + 2);
    id = id.substr(0, id.find_first_of(", \n"));
    const auto check = platform::run_process({"xprop", "-id", id, "-notype", "_NET_WM_NAME"},
                                             {.timeout = std::chrono::seconds(30)});
    const auto quote = check.stdout_text.find('"');
    if (check.exit_code != 0 || quote == std::string::npos) return std::nullopt;
    return check.stdout_text.substr(quote + 1, check.stdout_text.rfind('"') - quote - 1);
}

inline bool window_manager_wanted() {
    const char* wanted = std::getenv("CALDRIX_TEST_WINDOW_MANAGER");
    return wanted == nullptr || std::string(wanted) != "none";
}

// The desktop of one test process: its own screen when CALDRIX_TEST_SCREEN asks for one (DISPLAY is
// set to it), then openbox on DISPLAY unless CALDRIX_TEST_WINDOW_MANAGER is "none" or a window
// manager already runs there (a developer's own desktop is left as it is). Both end with the object.
class TestDesktop {
  public:
    TestDesktop() {
        if (const char* screen = std::getenv("CALDRIX_TEST_SCREEN"); screen != nullptr && *screen != '\0')
            start_screen(screen);
        if (window_manager_wanted() && !running_window_manager()) start_window_manager();
    }
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;
    ~TestDesktop() {
        window_manager_.reset();
        screen_.reset();
    }

    // What the tests run under, for their output: "openbox on :99 (1024x600)".
    std::string describe() const {
        const char* display = std::getenv("DISPLAY");
        std::string text = running_window_manager().value_or("no window manager");
        text += std::string(" on ") + (display ? display : "(no display)");
        if (!screen_size_.empty()) text += " (" + screen_size_ + ")";
        return text;
    }

  private:
    void start_screen(const std::string& size) {
        screen_size_ = size;
        const auto log = dir_ / "xvfb.log";
        const auto number_file = dir_ / "display";
        // -displayfd: Xvfb picks a free display itself and writes its number once it accepts clients.
        // -noreset: otherwise the server resets, refusing connections meanwhile, each time its last
        // client leaves (the check below is one).
        const int fd = ::open(number_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot write " + number_file.string());
        screen_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-screen", "0", size + "x24",
                                     "-nolisten", "tcp", "-noreset"},
            environment_list(), log);
        ::close(fd);
        wait_for_desktop(
            [&] {
                if (!screen_->running())
                    throw std::runtime_error("Xvfb ended at its start:\n" + read_file(log));
                const std::string number = read_file(number_file);
                return !number.empty() && number.back() == '\n';
            },
            "Xvfb to announce its display");
        std::string number = read_file(number_file);
        number.pop_back();
        ::setenv("DISPLAY", (":" + number).c_str(), 1);
        ::unsetenv("XAUTHORITY");
        // The number may be announced a moment before a client can talk to the server.
        wait_for_desktop(
            [&] {
                return platform::run_process({"xdpyinfo"}, {.timeout = std::chrono::seconds(30)}).exit_code ==
                       0;
            },
            "Xvfb on :" + number + " to accept clients");
    }

    void start_window_manager() {
        const auto log = dir_ / "openbox.log";
        const auto start = [&] {
            window_manager_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"openbox", "--sm-disable"}, environment_list(), log);
        };
        start();
        wait_for_desktop(
            [&] {
                if (window_manager_->running()) return running_window_manager().has_value();
                // An X server started without -noreset resets when its last client leaves (the test
                // before this one, on a shared display) and refuses connections meanwhile.
                const std::string said = read_file(log);
                if (said.find("Failed to open the display") == std::string::npos)
                    throw std::runtime_error(
                        "openbox ended at its start (scripts/setup.sh --tests installs it):\n" + said);
                start();
                return false;
            },
            "openbox to manage the display");
    }

    TempDir dir_{"caldrix-desktop"};
    std::string screen_size_;
    std::unique_ptr<ChildProcess> screen_;
    std::unique_ptr<ChildProcess> window_manager_;
};

#endif  // _WIN32

}  // namespace caldrix::test
