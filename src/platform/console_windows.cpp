#include <climits>

#include "platform/console.h"
#include "platform/windows_text.h"

namespace caldrix::platform {

namespace {
RequestHandler g_handler = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    RequestHandler handler = g_handler;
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
    impl_->semaphore.reset(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr));
    if (!impl_->semaphore.valid()) throw win::last_error("CreateSemaphoreW");
}

WakeEvent::~WakeEvent() = default;

void WakeEvent::notify() noexcept {
    ::ReleaseSemaphore(impl_->semaphore.get(), 1, nullptr);
}

bool WakeEvent::wait(std::optional<std::chrono::milliseconds> timeout) {
    const DWORD wait_ms = timeout ? static_cast<DWORD>(std::max<long long>(0, timeout->count())) : INFINITE;
    const DWORD result = ::WaitForSingleObject(impl_->semaphore.get(), wait_ms);
    if (result == WAIT_FAILED) throw win::last_error("WaitForSingleObject");
    return result == WAIT_OBJECT_0;
}

bool input_is_terminal() {
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

struct EchoOff::Saved {
    DWORD mode = 0;
};

EchoOff::EchoOff() {
    auto saved = std::make_unique<Saved>();
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    if (!::GetConsoleMode(input, &saved->mode)) return;
    if (::SetConsoleMode(input, saved->mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
    if (saved_) ::SetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), saved_->mode);
}

}  // namespace caldrix::platform
