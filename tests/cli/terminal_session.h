#pragma once
// A program run on a real pseudo-terminal, as a user at a shell runs it: what it prints is read from
// the terminal (with the terminal's own echo of what was typed), and answers are typed into it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/wait.h"

namespace caldrix::test {

class TerminalSession {
  public:
    // argv[0] is a path; environment: NAME=value entries added to (or replacing) this process's.
    TerminalSession(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        std::vector<std::string> all{"/usr/bin/env"};
        all.insert(all.end(), environment.begin(), environment.end());
        all.insert(all.end(), argv.begin(), argv.end());
        std::vector<char*> args;
        for (auto& a : all) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~TerminalSession() {
        if (!status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
    }
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;

    // Reads until the screen shows the text after position from; fails after the limit or the end.
    ::testing::AssertionResult wait_for(const std::string& text, std::size_t from = 0,
                                        std::chrono::seconds limit = WAIT_LIMIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (screen_.find(text, from) == std::string::npos) {
            if (!read_some(end))
                return ::testing::AssertionFailure()
                       << "the terminal never showed \"" << text << "\" (within " << limit.count()
                       << " s, or before the program ended)";
        }
        return ::testing::AssertionSuccess();
    }
    void type(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(master_, text.data() + done, text.size() - done);
            if (n <= 0) throw std::runtime_error("cannot type into the terminal");
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads to the end and returns the exit status (none if it was still running at the limit).
    std::optional<int> finish(std::chrono::seconds limit = WAIT_LIMIT) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (read_some(end)) {
        }
        wait_until(
            "the program on the terminal to end",
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_)
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_.has_value();
            },
            end - std::chrono::steady_clock::now());
        return status_;
    }
    const std::string& screen() const { return screen_; }
    // Whether the terminal shows what is typed (its settings outlive the program that changed them).
    bool echoes() const {
        termios settings{};
        return ::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
    }

  private:
    // False at the end of the output (the program closed the terminal) or the time-out.
    bool read_some(std::chrono::steady_clock::time_point end) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fd{master_, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;  // EIO once the program ended
        screen_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string screen_;
};

}  // namespace caldrix::test
