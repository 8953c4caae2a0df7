/*
 * Implements the console calls with control events, a semaphore and console modes. The system runs
 * on_console_event on a thread of its own, so restore_echo_now may run beside the thread that made
 * the EchoOff; the echo state they share is therefore atomic.
 */
#include <atomic>
#include <climits>

#include "platform/console.h"
#include "platform/windows_text.h"

namespace caldrix::platform {

namespace {
RequestHandler g_handler = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    RequestHandler handler = g_handler;
    // FALSE passes the event on to the next handler, by default the one that ends the process;
    // TRUE below marks it as handled.
    if (handler == nullptr) return FALSE;
    handler(event == CTRL_C_EVENT ? INTERRUPT_REQUEST : TERMINATE_REQUEST);
    return TRUE;
}
}  // namespace

void on_termination_requests(RequestHandler handler) {
    g_handler = handler;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

// A semaphore: each notify releases one wait, and notifies nobody waited for are counted.
struct WakeEvent::Impl {
    win::Handle semaphore;
};

WakeEvent::WakeEvent() : impl_(std::make_unique<Impl>()) {
    // The count starts at zero, so a wait blocks until the first notify.
    impl_->semaphore.reset(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
    if (!impl_->semaphore.valid()) throw win::last_error("CreateSemaphoreW");
}

WakeEvent::~WakeEvent() = default;

void WakeEvent::notify() noexcept {
    ::ReleaseSemaphore(impl_->semaphore.get(), 1, nullptr);
}

bool WakeEvent::wait(std::optional<std::chrono::milliseconds> timeout) {
    // A negative timeout becomes 0, a single check. Cast directly, -1 would turn into 0xFFFFFFFF,
    // which is INFINITE.
    const DWORD wait_ms = timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
    const DWORD result = ::WaitForSingleObject(impl_->semaphore.get(), wait_ms);
    if (result == WAIT_FAILED) throw win::last_error("WaitForSingleObject");
    return result == WAIT_OBJECT_0;
}

bool input_is_terminal() {
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, so its success is the test.
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

struct EchoOff::Saved {
    DWORD mode = 0;
};

namespace {
// The mode of the live EchoOff, for restore_echo_now on a console control thread.
std::atomic<DWORD> g_echo_mode{0};
std::atomic<bool> g_echo_off{false};
}  // namespace

EchoOff::EchoOff() {
    auto saved = std::make_unique<Saved>();
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(input, &saved->mode)) return;
    // Stored before the flag, so a thread that sees g_echo_off set also reads the right mode.
    g_echo_mode = saved->mode;
    g_echo_off = true;
    // Clears only the echo bit. On failure saved_ stays empty, so active() is false and the
    // destructor changes nothing.
    if (::SetConsoleMode(input, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)))
        saved_ = std::move(saved);
    else
        g_echo_off = false;
}

EchoOff::~EchoOff() {
    if (!saved_) return;
    g_echo_off = false;
    ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

void restore_echo_now() noexcept {
    if (g_echo_off) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), g_echo_mode.load());
}

}  // namespace caldrix::platform
