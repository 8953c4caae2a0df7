// Windows process runner: CreateProcessW without a console window, the child in a job object so a
// time-out ends everything it started, output read by one thread per pipe.

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/process.h"
#include "platform/windows_text.h"

namespace caldrix::platform {
namespace {

using win::Handle;
using win::widen;

// One argument quoted the way the C runtime splits a command line back into argv.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != argument.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == argument.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

// Keeps the last `limit` bytes (up to twice that while reading, so that dropping stays cheap).
void read_all(HANDLE pipe, std::string& out, std::size_t& dropped, std::size_t limit) {
    char buffer[65536];
    DWORD n = 0;
    const auto trim = [&](std::size_t keep) {
        if (out.size() <= keep) return;
        const std::size_t cut = out.size() - limit;
        out.erase(0, cut);
        dropped += cut;
    };
    while (::ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        out.append(buffer, n);
        trim(2 * limit + 1);
    }
    trim(limit);
}

bool is_token_variable(const std::wstring& entry) {
    const std::wstring name = entry.substr(0, entry.find(L'=', 1));
    return std::any_of(TOKEN_VARIABLES.begin(), TOKEN_VARIABLES.end(), [&](std::string_view token) {
        return name.size() == token.size() &&
               std::equal(name.begin(), name.end(), token.begin(),
                          [](wchar_t a, char b) { return ::towupper(a) == static_cast<wchar_t>(b); });
    });
}

// Jobs of the children being waited for, for kill_running_children (called on the console control
// handler's own thread, so a mutex will do).
std::mutex g_jobs_mutex;
std::set<HANDLE> g_jobs;         // guarded by g_jobs_mutex
unsigned g_kill_generation = 0;  // guarded by g_jobs_mutex

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
    if (args.empty()) throw std::invalid_argument("run_process: empty argument list");

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) {
        fail("CreatePipe");
    }
    // Only the child's ends are inherited.
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));

    std::wstring command_line;
    for (const auto& argument : args) {
        if (!command_line.empty()) command_line += L' ';
        append_quoted(command_line, widen(argument));
    }

    // Always an explicit block: the caller's environment without the token variables.
    std::wstring environment_block;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) {
            const std::wstring entry = widen(key + "=" + value);
            if (is_token_variable(entry)) continue;
            environment_block += entry;
            environment_block += L'\0';
        }
    } else if (wchar_t* inherited = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = inherited; *e != L'\0'; e += std::wcslen(e) + 1) {
            const std::wstring entry(e);
            if (is_token_variable(entry)) continue;
            environment_block += entry;
            environment_block += L'\0';
        }
        ::FreeEnvironmentStringsW(inherited);
    }
    if (environment_block.empty()) environment_block += L'\0';
    environment_block += L'\0';
    std::wstring working_dir = options.working_dir ? options.working_dir->wstring() : std::wstring();

    // Only the three standard handles reach the child, not every inheritable handle of this process.
    HANDLE inherited[] = {null_input.get(), out_write.get(), err_write.get()};
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_storage(attribute_size);
    auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) ||
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                     sizeof inherited, nullptr, nullptr)) {
        fail("InitializeProcThreadAttributeList");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attributes;

    Handle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    unsigned generation = 0;
    {
        std::lock_guard lock(g_jobs_mutex);
        generation = g_kill_generation;
    }
    PROCESS_INFORMATION process{};
    DWORD flags =
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    BOOL started = ::CreateProcessW(
        nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, environment_block.data(),
        working_dir.empty() ? nullptr : working_dir.c_str(), &startup.StartupInfo, &process);
    ::DeleteProcThreadAttributeList(attributes);
    if (!started) fail("Cannot start '" + args[0] + "'");
    Handle process_handle(process.hProcess), thread_handle(process.hThread);
    // In the job before it runs, so whatever it starts belongs to the job too.
    ::AssignProcessToJobObject(job.get(), process.hProcess);
    struct Registered {
        HANDLE job;
        ~Registered() {
            std::lock_guard lock(g_jobs_mutex);
            g_jobs.erase(job);
        }
    } registered{job.get()};
    {
        std::lock_guard lock(g_jobs_mutex);
        g_jobs.insert(job.get());
        // A kill_running_children call that came while the child was starting missed it.
        if (g_kill_generation != generation) ::TerminateJobObject(job.get(), 1);
    }
    ::ResumeThread(process.hThread);
    out_write.reset();
    err_write.reset();

    ProcessResult result;
    std::thread out_reader(read_all, out_read.get(), std::ref(result.stdout_text),
                           std::ref(result.stdout_dropped), options.output_limit);
    std::thread err_reader(read_all, err_read.get(), std::ref(result.stderr_text),
                           std::ref(result.stderr_dropped), options.output_limit);

    // Waited for in slices when someone may ask for the end, else in one go.
    const auto deadline =
        options.timeout ? std::optional(std::chrono::steady_clock::now() + *options.timeout) : std::nullopt;
    for (;;) {
        DWORD wait_ms = INFINITE;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  *deadline - std::chrono::steady_clock::now())
                                  .count();
            wait_ms = static_cast<DWORD>(std::max<long long>(0, left));
        }
        if (options.should_stop) wait_ms = std::min<DWORD>(wait_ms, static_cast<DWORD>(STOP_POLL.count()));
        if (::WaitForSingleObject(process.hProcess, wait_ms) != WAIT_TIMEOUT) break;
        if (options.should_stop && options.should_stop()) {
            result.stopped = true;
            break;
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            result.timed_out = true;
            break;
        }
    }
    if (result.timed_out || result.stopped) {
        ::TerminateJobObject(job.get(), 1);
        ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    // Children left in the job would keep the pipes open; the job's end closes them.
    if (!result.timed_out && !result.stopped) ::TerminateJobObject(job.get(), 0);
    out_reader.join();
    err_reader.join();

    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = static_cast<int>(code);
    return result;
}

void kill_running_children() noexcept {
    std::lock_guard lock(g_jobs_mutex);
    ++g_kill_generation;
    for (HANDLE job : g_jobs) ::TerminateJobObject(job, 1);
}

}  // namespace caldrix::platform
