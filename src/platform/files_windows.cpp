#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cwctype>
#include <random>

#include "platform/files.h"
#include "platform/windows_text.h"

namespace caldrix::platform {

namespace fs = std::filesystem;
using win::Handle;
using win::last_error;

namespace {

// Six random letters and digits, for names that must not exist yet.
std::wstring unique_suffix() {
    // The counter gives two calls in the same clock tick different seeds, and the process id in
    // the upper 32 bits separates processes. Callers must still create the name exclusively, as
    // suffixes can repeat.
    static std::atomic<unsigned> counter{0};
    std::mt19937_64 random(static_cast<std::uint64_t>(::GetTickCount64()) ^
                           (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^ counter.fetch_add(1));
    static constexpr wchar_t letters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring out;
    // The array has 37 elements with its terminating null; % 36 keeps that one out of names.
    for (int i = 0; i < 6; ++i) out += letters[random() % 36];
    return out;
}

}  // namespace

void replace_file_atomically(const fs::path& file, std::string_view text) {
    Handle handle;
    fs::path tmp;
    for (int attempt = 0; !handle.valid(); ++attempt) {
        // The same folder means the same volume, so the final step is a rename and not a copy.
        tmp = file.native() + L".tmp-" + unique_suffix();
        // Not inherited, not shared: nobody reads the file before it is complete.
        handle.reset(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
        // Only a name collision is retried. Attempts count from 0, so the 102nd collision in a row
        // (attempt 101) throws.
        if (!handle.valid() && (::GetLastError() != ERROR_FILE_EXISTS || attempt > 100))
            throw last_error("cannot create a temporary file beside " + file.string());
    }
    // The handle is closed before the deletion because the file was opened without sharing, and
    // DeleteFileW would fail while it is open.
    const auto fail = [&](const std::string& what) {
        const DWORD code = ::GetLastError();
        handle.reset();
        ::DeleteFileW(tmp.c_str());
        return last_error(what, code);
    };
    for (std::size_t done = 0; done < text.size();) {
        // WriteFile takes a 32-bit length, so long text goes in pieces of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5 GiB. Empty text skips the loop and leaves an empty file.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle.get(), text.data() + done, chunk, &written, nullptr))
            throw fail("cannot write " + tmp.string());
        done += written;
    }
    if (!::FlushFileBuffers(handle.get())) throw fail("cannot flush " + tmp.string());
    // Closed first, since neither call below could rename a file still held open without sharing.
    handle.reset();
    // ReplaceFileW keeps the old file's access rules and attributes; a file that is not there yet is
    // moved into place with write-through.
    if (::ReplaceFileW(file.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return;
    if (!::MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        throw last_error("cannot replace " + file.string(), code);
    }
}

void create_private_folders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    // Parents come first: for C:\a\b\c with only C:\a present, b is made and then c. The recursion
    // ends at an existing folder, at a root (its own parent) or at a relative path's first part.
    if (folder.has_parent_path() && folder.parent_path() != folder) create_private_folders(folder.parent_path());
    // New folders take the access rules of the folder they are made in (the user's profile).
    if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        throw last_error(folder.string());
    // ERROR_ALREADY_EXISTS is accepted above because another process may have made the folder
    // meanwhile, but a plain file of that name gives the same code.
    if (!fs::is_directory(folder, ec)) throw last_error(folder.string(), ERROR_DIRECTORY);
}

std::FILE* open_for_reading(const fs::path& file) {
    return ::_wfopen(file.c_str(), L"rbN");  // N: not inherited by the programs this one starts
}

std::FILE* open_private_for_append(const fs::path& file) {
    // Shared for reading, writing and deleting, so another process may read the log and rotation may
    // rename it; not inherited by children.
    HANDLE handle = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw last_error("cannot open " + file.string());
    // From here the descriptor owns the handle, and after _fdopen the stream owns both, so each
    // failure path closes just the outermost owner. The caller ends it with fclose.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        throw last_error("cannot open " + file.string(), ERROR_TOO_MANY_OPEN_FILES);
    }
    std::FILE* stream = ::_fdopen(fd, "ab");
    if (stream == nullptr) {
        ::_close(fd);
        throw last_error("cannot open " + file.string(), ERROR_TOO_MANY_OPEN_FILES);
    }
    return stream;
}

fs::path make_unique_folder(const fs::path& parent, const std::string& prefix) {
    const std::wstring base = (parent / win::widen(prefix)).native();
    for (int attempt = 0;; ++attempt) {
        const fs::path folder = base + unique_suffix();
        // Success means this call made the folder, so the caller never gets one that was already
        // there.
        if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || attempt > 100)
            throw last_error("cannot create a folder in " + parent.string());
    }
}

bool is_executable_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    std::wstring extension = file.extension().native();
    // Lowercased because Windows names ignore case: Tool.EXE counts like tool.exe.
    for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    return extension == L".exe" || extension == L".com" || extension == L".bat" || extension == L".cmd";
}

}  // namespace caldrix::platform
