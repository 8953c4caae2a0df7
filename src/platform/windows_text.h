/*
 * Converts text between UTF-8 and UTF-16, turns Win32 error codes into exceptions and gives a
 * HANDLE one owner. Both conversions call the API twice, first to measure, then to fill a string
 * of that size.
 */
#pragma once
// UTF-8 <-> UTF-16 for the Windows files of this layer (never the narrow code page).
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <system_error>

namespace caldrix::platform::win {

inline std::wstring widen(std::string_view text) {
    // The API rejects a length of 0, so empty text returns early.
    if (text.empty()) return {};
    // The explicit length means no terminator is counted: the two bytes of "é" give size 1.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr,
                          nullptr);
    return out;
}

// The default code is read at each call, so call this before another API call replaces it.
inline std::system_error last_error(const std::string& what, DWORD code = ::GetLastError()) {
    return std::system_error(static_cast<int>(code), std::system_category(), what);
}

// Closes a HANDLE when it goes.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    // Writing through this pointer skips reset(), so a handle already held would not be closed.
    HANDLE* out() { return &h_; }
    // Win32 functions report failure with either value, so both count as empty.
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        // Cleared so that the destructor leaves the handle to the caller.
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) ::CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace caldrix::platform::win
