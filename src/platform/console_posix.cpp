/*
 * Implements the console calls with POSIX signals, a pipe and termios. on_signal translates a
 * signal number and passes it to the one registered handler, which may wake a waiting thread
 * through WakeEvent's pipe. EchoOff copies the terminal settings to globals, so that
 * restore_echo_now can put them back from a signal handler without reaching the object.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/console.h"

namespace caldrix::platform {

namespace {
RequestHandler g_handler = nullptr;

void on_signal(int signal_number) {
    // The handler's system calls may change errno under the code the signal interrupted, so its
    // value is put back afterwards.
    const int saved = errno;
    if (RequestHandler handler = g_handler)
        handler(signal_number == SIGINT ? INTERRUPT_REQUEST : TERMINATE_REQUEST);
    errno = saved;
}
}  // namespace

void on_termination_requests(RequestHandler handler) {
    // Stored before the signals are hooked, so the first one delivered already finds the handler.
    g_handler = handler;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A pipe: notify writes a byte (async-signal-safe), wait reads one.
struct WakeEvent::Impl {
    int fds[2] = {-1, -1};
};

WakeEvent::WakeEvent() : impl_(std::make_unique<Impl>()) {
    if (::pipe(impl_->fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // Non-blocking, so that wait can try a read on an empty pipe and notify cannot hang in a
    // signal handler; close-on-exec keeps the pipe out of programs started later.
    for (const int fd : impl_->fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
}

WakeEvent::~WakeEvent() {
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
}

void WakeEvent::notify() noexcept {
    const char byte = 1;
    while (::write(impl_->fds[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

bool WakeEvent::wait(std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    for (;;) {
        char byte = 0;
        // Reading comes before the timeout check, so a notify kept from earlier succeeds even with
        // a timeout of zero.
        if (::read(impl_->fds[0], &byte, 1) == 1) return true;
        int wait_ms = -1;
        if (timeout) {
            // Measured from the fixed deadline, so interrupted polls do not lengthen the wait.
            // Rounding up turns 0.4 ms left into a 1 ms poll, not an early false.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            wait_ms = static_cast<int>(left);
        }
        pollfd fd{impl_->fds[0], POLLIN, 0};
        if (::poll(&fd, 1, wait_ms) < 0 && errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "poll");
    }
}

bool input_is_terminal() {
    return ::isatty(STDIN_FILENO) == 1;
}

struct EchoOff::Saved {
    termios settings{};
};

namespace {
// The settings of the live EchoOff, for restore_echo_now in a signal handler (one prompt at a time).
termios g_echo_settings{};
volatile sig_atomic_t g_echo_off = 0;
}  // namespace

EchoOff::EchoOff() {
    auto saved = std::make_unique<Saved>();
    if (!input_is_terminal() || ::tcgetattr(STDIN_FILENO, &saved->settings) != 0) return;
    termios quiet = saved->settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_echo_settings = saved->settings;
    // Raised after the settings are stored and before echo goes off, so a signal in between finds
    // valid settings to restore.
    g_echo_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0)
        saved_ = std::move(saved);
    else
        g_echo_off = 0;
}

EchoOff::~EchoOff() {
    if (!saved_) return;
    g_echo_off = 0;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->settings);
}

void restore_echo_now() noexcept {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_echo_settings);
}

}  // namespace caldrix::platform
