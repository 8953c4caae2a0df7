// What KiCad 9 would start for an "exec" plugin action on Windows, for the installer test:
//   windows_shortcut_target <plugin folder> <entrypoint>
// prints the file that would be started (UTF-8) and exits 0, or says on stderr why KiCad would not
// start anything and exits 1. It follows API_PLUGIN_MANAGER::InvokeAction and wxFileName: an absolute
// entrypoint is refused; only the entrypoint's file name is joined to the plugin folder; a .lnk is
// replaced by its target through IShellLink (wxPATH_NORM_SHORTCUT); the result must open for
// GENERIC_EXECUTE (wxIsExecutable). Also used on the Start-menu shortcut, which resolves the same way.
#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include <cstdio>
#include <cwctype>
#include <string>

namespace {

int fail(const std::wstring& message) {
    std::fwprintf(stderr, L"%ls\n", message.c_str());
    return 1;
}

bool ends_with_lnk(const std::wstring& name) {
    if (name.size() < 4) return false;
    std::wstring tail = name.substr(name.size() - 4);
    for (auto& c : tail) c = static_cast<wchar_t>(std::towlower(c));
    return tail == L".lnk";
}

// The shortcut's target as wxFileName::GetShortcutTarget reads it; empty when it is no shortcut.
std::wstring shortcut_target(const std::wstring& path) {
    std::wstring target;
    IShellLinkW* link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link))))
        return target;
    IPersistFile* file = nullptr;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
            wchar_t buffer[2048] = {};
            if (SUCCEEDED(link->GetPath(buffer, 2048, nullptr, SLGP_UNCPRIORITY))) target = buffer;
        }
        file->Release();
    }
    link->Release();
    return target == path ? std::wstring() : target;
}

void print_utf8(const std::wstring& text) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    std::printf("%s\n", out.c_str());
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return fail(L"usage: windows_shortcut_target <plugin folder> <entrypoint>");
    const std::wstring folder = argv[1];
    const std::wstring entrypoint = argv[2];
    // wxFileName::IsRelative is false only with a drive (or a UNC share) and a root.
    const bool absolute = (entrypoint.size() > 2 && entrypoint[1] == L':' &&
                           (entrypoint[2] == L'\\' || entrypoint[2] == L'/')) ||
                          entrypoint.rfind(L"\\\\", 0) == 0;
    if (absolute) return fail(L"KiCad skips an action whose entrypoint is absolute: " + entrypoint);
    const auto slash = entrypoint.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? entrypoint : entrypoint.substr(slash + 1);
    if (name != entrypoint)
        std::fwprintf(stderr, L"note: KiCad 9 uses only the file name of the entrypoint %ls\n", entrypoint.c_str());
    std::wstring path = folder;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += name;

    if (ends_with_lnk(name)) {
        if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail(L"COM did not start");
        const std::wstring target = shortcut_target(path);
        ::CoUninitialize();
        if (target.empty()) return fail(L"the shortcut " + path + L" could not be read or has no target");
        path = target;
    }

    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return fail(L"no such file: " + path);
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(L"a folder, not a program: " + path);
    const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_EXECUTE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(L"not executable (GENERIC_EXECUTE refused): " + path);
    ::CloseHandle(handle);
    print_utf8(path);
    return 0;
}
