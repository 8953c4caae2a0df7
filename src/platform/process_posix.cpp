#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"

#ifdef __linux__
extern "C" {
#include <sys/pidfd.h>
}
#endif

extern char** environ;

namespace caldrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void make_pipe(Pipe& p) {
    int fds[2];
    // Close-on-exec so children started by other threads never inherit our ends.
#ifdef __linux__
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
#else
    // No pipe2 on macOS: the flag follows at once (a child started in between by another thread
    // would get the ends, but only until its own exec; POSIX_SPAWN_CLOEXEC_DEFAULT covers ours).
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
}

class SpawnAttributes {
  public:
    SpawnAttributes() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
    }
    ~SpawnAttributes() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Children being waited for, by pid (= their process group), for kill_running_children. Plain atomics
// in a fixed table, so that a signal handler may read it.
std::array<std::atomic<pid_t>, 64> g_running{};
// Counts kill_running_children calls, so that a child started while one runs is killed too.
std::atomic<unsigned> g_kill_generation{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free);

class RunningChild {
  public:
    explicit RunningChild(pid_t pid) {
        for (auto& slot : g_running) {
            pid_t empty = 0;
            if (slot.compare_exchange_strong(empty, pid)) {
                slot_ = &slot;
                return;
            }
        }
    }
    ~RunningChild() { release(); }
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    // Called before the child is reaped: after that its pid may name another process.
    void release() {
        if (slot_ != nullptr) slot_->store(0);
        slot_ = nullptr;
    }

  private:
    std::atomic<pid_t>* slot_ = nullptr;
};

bool is_token_variable(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::find(TOKEN_VARIABLES.begin(), TOKEN_VARIABLES.end(), name) != TOKEN_VARIABLES.end();
}

// Keeps at most twice the limit while reading, so that dropping old bytes stays cheap; trim() cuts
// to the limit at the end.
struct BoundedText {
    std::string& text;
    std::size_t& dropped;
    std::size_t limit;
    void append(const char* data, std::size_t n) {
        text.append(data, n);
        if (text.size() > 2 * limit + 1) trim();
    }
    void trim() {
        if (text.size() <= limit) return;
        const std::size_t cut = text.size() - limit;
        text.erase(0, cut);
        dropped += cut;
    }
};

// Reads what is available; false at end of file.
bool drain(int fd, BoundedText& out) {
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            out.append(buffer.data(), static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < buffer.size()) return true;
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        return false;  // a broken pipe counts as closed
    }
}

}  // namespace

void kill_running_children() noexcept {
    g_kill_generation.fetch_add(1);
    for (auto& slot : g_running) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(-pid, SIGKILL);
    }
}

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
    if (args.empty()) throw std::invalid_argument("run_process: empty argument list");

    Pipe out, err;
    make_pipe(out);
    make_pipe(err);

    SpawnAttributes spawn;
    // Own process group, so a time-out can kill everything the child started.
    short spawn_flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
    spawn_flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the three standard streams reach the child
#endif
    posix_spawnattr_setflags(&spawn.attr_, spawn_flags);
    posix_spawnattr_setpgroup(&spawn.attr_, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&spawn.attr_, &all);
    posix_spawnattr_setsigmask(&spawn.attr_, &none);
    posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions_, out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&spawn.actions_, err.write.get(), STDERR_FILENO);
    if (options.working_dir) {
        // glibc 2.29+: the change of folder happens in the child, before exec.
        int rc = posix_spawn_file_actions_addchdir_np(&spawn.actions_, options.working_dir->c_str());
        if (rc != 0)
            throw std::system_error(rc, std::generic_category(), "posix_spawn_file_actions_addchdir_np");
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment)
            if (!is_token_variable(key)) env_storage.push_back(key + "=" + value);
        for (auto& e : env_storage) envp.push_back(e.data());
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e)
            if (!is_token_variable(*e)) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    const unsigned generation = g_kill_generation.load();
    pid_t pid = -1;
    // posix_spawnp searches PATH only for a name without a slash, like execvp.
    int rc = ::posix_spawnp(&pid, argv[0], &spawn.actions_, &spawn.attr_, argv.data(), envp.data());
    if (rc != 0) {
        std::string what = "Cannot start '" + args[0] + "'";
        if (options.working_dir) what += " in '" + options.working_dir->string() + "'";
        throw std::system_error(rc, std::generic_category(), what);
    }
    RunningChild running(pid);
    // A kill_running_children call that came while the child was starting may have missed it.
    if (g_kill_generation.load() != generation) ::kill(-pid, SIGKILL);
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    // A pidfd lets poll() wake on the child's exit; kernels (and systems) without it fall back to
    // short polls.
#ifdef __linux__
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    Fd pidfd;
#endif

    const auto deadline =
        options.timeout ? std::optional<Clock::time_point>(Clock::now() + *options.timeout) : std::nullopt;
    ProcessResult result;
    BoundedText out_text{result.stdout_text, result.stdout_dropped, options.output_limit};
    BoundedText err_text{result.stderr_text, result.stderr_dropped, options.output_limit};
    bool out_open = true, err_open = true, exited = false;
    int status = 0;

    auto reap = [&] {
        running.release();
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    };
    auto try_reap = [&] {
        if (exited) return;
        // Looked at without reaping, so that the pid leaves the table before it can be reused.
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r < 0 && errno == EINTR);
        if (r == 0 && info.si_pid == pid) {
            reap();
            exited = true;
        }
    };

    while (out_open || err_open || !exited) {
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        }
        if (options.should_stop) {
            if (options.should_stop()) {
                result.stopped = true;
                break;
            }
            const int poll_ms = static_cast<int>(STOP_POLL.count());
            if (wait_ms < 0 || wait_ms > poll_ms) wait_ms = poll_ms;
        }
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int out_index = -1, err_index = -1, pid_index = -1;
        if (out_open) {
            out_index = static_cast<int>(n);
            fds[n++] = {out.read.get(), POLLIN, 0};
        }
        if (err_open) {
            err_index = static_cast<int>(n);
            fds[n++] = {err.read.get(), POLLIN, 0};
        }
        if (!exited) {
            if (pidfd.get() >= 0) {
                pid_index = static_cast<int>(n);
                fds[n++] = {pidfd.get(), POLLIN, 0};
            } else if (wait_ms < 0 || wait_ms > 20) {
                wait_ms = 20;
            }
        }
        int ready = ::poll(fds.data(), n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::kill(-pid, SIGKILL);
            reap();
            throw std::system_error(e, std::generic_category(), "poll");
        }
        if (out_index >= 0 && fds[out_index].revents) out_open = drain(out.read.get(), out_text);
        if (err_index >= 0 && fds[err_index].revents) err_open = drain(err.read.get(), err_text);
        if (pid_index >= 0 && fds[pid_index].revents) try_reap();
        if (pidfd.get() < 0) try_reap();
    }

    if (result.timed_out || result.stopped) {
        ::kill(-pid, SIGKILL);  // the whole group: the child and whatever it started
        if (!exited) reap();
    }
    out_text.trim();
    err_text.trim();
    result.exit_code = decode_status(status);
    return result;
}

}  // namespace caldrix::platform
