/*
 * Runs a child in its own process group and gathers its output through two pipes. One poll loop
 * watches both pipes and the child's exit, and ends when the streams are closed and the child is
 * reaped, or at the deadline, when the group is killed. The pipe and spawn wrappers release their
 * resources on each way out, exceptions included. The parent must drop its write ends after the
 * spawn, or the pipes would never report end of file.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "platform/process.h"

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace caldrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor, with -1 for none. Copying is barred because the second owner would close a
// number that may by then belong to another file.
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
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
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
    // Exit status 3 gives 3; a child killed by SIGKILL gives -9.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

// Reads what is available; false at end of file.
bool drain(int fd, std::string& out) {
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            out.append(buffer.data(), static_cast<std::size_t>(n));
            // A read shorter than the buffer has emptied the pipe for now, so the next read is
            // left to poll. A full 65536 bytes may have more behind it and loops. The descriptor
            // must be non-blocking, or that extra read could hang.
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

ProcessResult run_process(const std::vector<std::string>& args, const ProcessOptions& options) {
    if (args.empty()) throw std::invalid_argument("run_process: empty argument list");

    Pipe out, err;
    make_pipe(out);
    make_pipe(err);

    SpawnAttributes spawn;
    // Own process group, so a time-out can kill everything the child started.
    posix_spawnattr_setflags(&spawn.attr_,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // 0 makes the child's pid its group id, which is why kill(-pid) reaches the group.
    posix_spawnattr_setpgroup(&spawn.attr_, 0);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the signal mask survive exec, so without these two settings the child
    // would inherit the caller's.
    posix_spawnattr_setsigdefault(&spawn.attr_, &all);
    posix_spawnattr_setsigmask(&spawn.attr_, &none);
    posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the copy without close-on-exec, so the standard streams survive exec while the
    // original pipe ends close.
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
    char** env = environ;
    if (options.environment) {
        for (const auto& [key, value] : *options.environment) env_storage.push_back(key + "=" + value);
        // A second loop, because growing env_storage moves its strings and would leave earlier
        // pointers dangling.
        for (auto& e : env_storage) envp.push_back(e.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    pid_t pid = -1;
    // posix_spawnp searches PATH only for a name without a slash, like execvp.
    int rc = ::posix_spawnp(&pid, argv[0], &spawn.actions_, &spawn.attr_, argv.data(), env);
    // The posix_spawn family returns the error code and does not report it through errno.
    if (rc != 0) {
        std::string what = "Cannot start '" + args[0] + "'";
        if (options.working_dir) what += " in '" + options.working_dir->string() + "'";
        throw std::system_error(rc, std::generic_category(), what);
    }
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);

    // A pidfd lets poll() wake on the child's exit; kernels without it fall back to short polls.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    const auto deadline =
        options.timeout ? std::optional<Clock::time_point>(Clock::now() + *options.timeout) : std::nullopt;
    ProcessResult result;
    bool out_open = true, err_open = true, exited = false;
    int status = 0;

    auto try_reap = [&] {
        // Once reaped, the pid may name another process, so it is not waited for again.
        if (exited) return;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid) exited = true;
    };

    // Exit alone does not end the loop: a grandchild still holding a pipe keeps it going until it
    // closes the pipe or the deadline passes.
    while (out_open || err_open || !exited) {
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                break;
            }
            // The cast above rounds down, so 249.6 ms left becomes 249 and waits 250, waking past
            // the deadline and not just short of it. The cap keeps the value within an int.
            wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
        }
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        // Closed streams leave no gap in fds, so positions shift: with standard output closed,
        // standard error sits at 0 and the pidfd at 1.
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
            ::waitpid(pid, &status, 0);
            throw std::system_error(e, std::generic_category(), "poll");
        }
        // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and drain
        // then finds the end of file.
        if (out_index >= 0 && fds[out_index].revents) out_open = drain(out.read.get(), result.stdout_text);
        if (err_index >= 0 && fds[err_index].revents) err_open = drain(err.read.get(), result.stderr_text);
        if (pid_index >= 0 && fds[pid_index].revents) try_reap();
        if (pidfd.get() < 0) try_reap();
    }

    if (result.timed_out) {
        ::kill(-pid, SIGKILL);  // the whole group: the child and whatever it started
        // This wait may block, as SIGKILL cannot be ignored. A child that had already exited keeps
        // its own exit code beside timed_out.
        if (!exited) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    result.exit_code = decode_status(status);
    return result;
}

}  // namespace caldrix::platform
