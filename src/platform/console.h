#pragma once
// Console programs: the user's interrupt (Ctrl+C) and termination requests, answers read from a
// terminal without echo, and ending the process at once.
#include <chrono>
#include <memory>
#include <optional>

namespace caldrix::platform {

// The request numbers handlers receive; a program ended by one exits with 128 plus the number.
inline constexpr int INTERRUPT_REQUEST = 2;   // POSIX SIGINT; Windows Ctrl+C
inline constexpr int TERMINATE_REQUEST = 15;  // POSIX SIGTERM; Windows Ctrl+Break, console closed, log-off

// Calls handler for each interrupt or termination request from now on. On POSIX it runs as a signal
// handler: it may only use async-signal-safe calls (WakeEvent::notify, exit_now,
// kill_running_children). On Windows it runs on a thread of the system's.
using RequestHandler = void (*)(int request);
void on_termination_requests(RequestHandler handler);

// Ends the process with status at once: no destructors, no buffered output flushed. A live EchoOff's
// terminal settings are put back first.
[[noreturn]] void exit_now(int status) noexcept;

// Puts back the terminal settings a live EchoOff changed (async-signal-safe); nothing when none lives.
void restore_echo_now() noexcept;

// A wake-up one thread waits for and another (or a request handler) gives. Each notify wakes one
// wait; notifies given while nobody waits are kept until the next wait.
class WakeEvent {
  public:
    WakeEvent();  // throws std::system_error
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;
    void notify() noexcept;
    // True when woken, false when the timeout passed first; no limit when absent.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when standard input is a terminal (a console on Windows).
bool input_is_terminal();

// While it lives, what is typed at the terminal on standard input is not shown (passwords). Does
// nothing when standard input is not a terminal. Input typed before it was made and not yet read is
// discarded, like a terminal does when echo is switched.
class EchoOff {
  public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool active() const { return saved_ != nullptr; }

  private:
    struct Saved;  // the terminal's settings before
    std::unique_ptr<Saved> saved_;
};

}  // namespace caldrix::platform
