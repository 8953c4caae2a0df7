/*
 * Implements the environment calls with the wide Windows API, converting to and from UTF-8 at the
 * edges with widen and narrow. Variables are read through wide_variable and written through the C
 * runtime. find_program combines these with executable_path and split to try folders and
 * extensions in order.
 */
#include <cstdlib>
#include <cwctype>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/windows_text.h"

#include <shellapi.h>

namespace caldrix::platform {

namespace fs = std::filesystem;
using win::narrow;
using win::widen;

namespace {

std::optional<std::wstring> wide_variable(const std::wstring& name) {
    const DWORD size = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0) {
        // Zero also stands for other failures, so only this error code counts as unset; the rest
        // give an empty value.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::wstring();
    }
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name.c_str(), value.data(), size);
    // The first call counts the terminating null and the second does not: for C:\x they return 5
    // and 4, so this drops the extra character.
    value.resize(length);
    return value;
}

std::vector<std::wstring> split(const std::wstring& list, wchar_t separator) {
    std::vector<std::wstring> out;
    std::size_t start = 0;
    // Start may equal the size after a trailing separator; the last piece is then empty and
    // dropped. Both "a;;b" and "a;b;" give a and b.
    while (start <= list.size()) {
        const auto end = list.find(separator, start);
        std::wstring piece = list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!piece.empty()) out.push_back(std::move(piece));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

std::optional<std::string> environment_variable(std::string_view name) {
    const auto value = wide_variable(widen(name));
    if (!value) return std::nullopt;
    return narrow(*value);
}

// _wputenv_s removes a variable when given an empty value, hence the empty string for
// std::nullopt.
void set_environment_variable(std::string_view name, const std::optional<std::string>& value) {
    // Through the C runtime, which updates its own copy (getenv) and the process's.
    ::_wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(widen(text));
}

std::string path_to_utf8(const fs::path& path) {
    return narrow(path.native());
}

fs::path user_home() {
    for (const wchar_t* name : {L"USERPROFILE", L"HOME"})
        if (const auto value = wide_variable(name); value && !value->empty()) return fs::path(*value);
    return fs::current_path();
}

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return {};
        // A truncated path fills the whole buffer, so only a length below its size proves the path
        // complete. Otherwise the buffer doubles, from 260 to 520 characters and so on.
        if (length < buffer.size()) {
            buffer.resize(length);
            return fs::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

fs::path find_program(const std::string& name) {
    if (name.empty()) return {};
    const fs::path given = path_from_utf8(name);
    // The order matters: the first extension that names a program wins, so by default tool.COM is
    // found before tool.EXE.
    std::vector<std::wstring> extensions = split(wide_variable(L"PATHEXT").value_or(L".COM;.EXE;.BAT;.CMD"), L';');
    const auto with_extension = [&](const fs::path& base) -> fs::path {
        // A name like tool.exe is tried as it stands first. One like tool.v2 that names no program
        // goes on to tool.v2.COM, tool.v2.EXE and so on.
        if (given.has_extension() && is_executable_file(base)) return base;
        for (const auto& extension : extensions) {
            // Appended to a copy with +=, because replace_extension would cut tool.v2 down to
            // tool.COM.
            fs::path candidate = base;
            candidate += extension;
            if (is_executable_file(candidate)) return candidate;
        }
        return {};
    };
    // A name with a folder gets the extensions tried but is not looked up elsewhere.
    if (given.has_parent_path()) return with_extension(given);
    // Like CreateProcess: the program's folder, then PATH.
    if (auto found = with_extension(executable_path().parent_path() / given); !found.empty()) return found;
    for (const auto& folder : split(wide_variable(L"PATH").value_or(L""), L';'))
        if (auto found = with_extension(fs::path(folder) / given); !found.empty()) return found;
    return {};
}

std::vector<std::string> file_manager_command(const fs::path& file) {
    // explorer expects backslashes, which make_preferred puts in place of forward slashes.
    return {"explorer", "/select,", path_to_utf8(fs::absolute(file).lexically_normal().make_preferred())};
}

// Each call puts its folder ahead of the current PATH, so the folder of the latest call is
// searched first.
void prefer_libraries_from(const fs::path& folder) {
    ::SetDllDirectoryW(folder.c_str());
    // Libraries that load others by name look in PATH, so the folder goes first there too.
    const std::wstring previous = wide_variable(L"PATH").value_or(L"");
    ::_wputenv_s(L"PATH", (folder.native() + L";" + previous).c_str());
}

std::tm local_time(std::time_t when) {
    std::tm local{};
    ::localtime_s(&local, &when);
    return local;
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If the command line cannot be split, the narrow arguments are returned unconverted.
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    // The strings are copied before LocalFree, which releases the one block that holds the array
    // and its text.
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

}  // namespace caldrix::platform
