/*
 * Runs the outside programs the KiCad tests need and edits schematic files as plain text. The fake
 * command line tool is steered and observed through files beside its copy, each named by the
 * copy's full path plus a suffix. A background process is started in a process group of its own,
 * can hand text back through a pipe, and is ended together with its group by the destructor. The
 * schematic edits share one path: read the whole file, find the part's block with placed_symbol,
 * change the text, write the file back.
 */
#include "kicad_test_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/constants.h"

namespace caldrix::test {

// dir_ is declared before path_ in the class, so the temp folder exists by the time path_ is built
// from it; swapping the two members would break this.
FakeKiCadCli::FakeKiCadCli(const std::string& name) : path_(dir_.path() / name) {
    std::filesystem::copy_file(source_dir() / "tests/kicad_interface/data/fake_kicad_cli.sh", path_);
    // Replaces the copied mode with read, write and execute for the owner, so the copy can be run
    // whatever mode the source file has.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
}

void FakeKiCadCli::set_mode(const std::string& line) const {
    write_file(path_.string() + ".mode", line + "\n");
}

std::vector<std::string> FakeKiCadCli::received_args() const {
    std::string records = read_file(path_.string() + ".args");
    std::vector<std::string> args;
    std::size_t start = 0;
    // A NUL ends each argument rather than separating two, so blanks, newlines and empty arguments
    // survive: a, NUL, NUL, b, NUL gives "a", "" and "b". Text after the last NUL would be
    // dropped.
    for (std::size_t end; (end = records.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(records.substr(start, end - start));
    }
    return args;
}

int FakeKiCadCli::child_pid() const {
    std::string text = read_file(path_.string() + ".child");
    // Empty text stands for no child; std::stoi would throw on it.
    return text.empty() ? 0 : std::stoi(text);
}

std::vector<std::string> log_lines_containing(const std::string& text) {
    std::istringstream log(read_file(constants::LOG_FOLDER() / constants::LOG_FILE_NAME));
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) {
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

namespace {
// Looks in /proc instead of calling waitpid, which works only for the caller's own children. A
// stat file that cannot be read counts as ended.
bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold blanks or a ')', so the last ')'
    // is the anchor and the state letter follows two characters on: in "42 (sh) Z 1" the ')' is at
    // 6 and the Z at 8.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}
}  // namespace

// The process is looked at before the clock, so one that has already ended gives true even with a
// limit of zero.
bool await_process_end(int pid, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!process_ended(pid)) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::filesystem::path real_kicad_cli() {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        auto candidate = std::filesystem::path(folder) / "kicad-cli";
        // An empty PATH entry is passed over, since it would turn the candidate into a bare
        // relative name.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("kicad-cli is not installed (not found in PATH)");
}

std::filesystem::path copy_demo(const std::string& demo, const std::filesystem::path& into) {
    auto source = std::filesystem::path("/usr/share/kicad/demos") / demo;
    auto target = into / demo;
    // The folder into must exist, because only the last folder level is created. Copying the same
    // demo there twice throws, as existing files are not overwritten.
    std::filesystem::copy(source, target, std::filesystem::copy_options::recursive);
    // The installed demos are read-only; kicad-cli writes beside the schematic.
    for (auto& entry : std::filesystem::recursive_directory_iterator(target)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    }
    // The recursive iterator visits what is inside target but not target itself, so the top folder
    // needs its own step before new files can be created in it.
    std::filesystem::permissions(target, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    return target;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment,
                                     const std::filesystem::path& output_file, int extra_fd) {
    int fds[2] = {-1, -1};
    // Close-on-exec keeps both original pipe ends out of the child; the dup2 action below gives it
    // a copy under extra_fd without that flag.
    if (extra_fd >= 0 && ::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Actions run in the order they were added, so this must follow the open of descriptor 1:
    // stderr then shares the log file with stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, fds[1], extra_fd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group whose id is its own pid, which is what
    // lets the destructor signal the whole group through -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> argv, envp;
    // The pointers borrow the callers' strings, which outlive the spawn call; both arrays must end
    // with a null pointer. args needs at least the program name.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent has to give up its write end, or read_line would never see the end of the pipe
    // after the child has closed its own.
    if (extra_fd >= 0) {
        ::close(fds[1]);
        pipe_read_ = fds[0];
    }
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
    }
}

bool BackgroundProcess::running() const {
    if (reaped_) return false;
    int status;
    // This call also reaps the child, so the result is kept in reaped_: a pid that was reaped may
    // be given to another process and must not be waited for again.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

std::string BackgroundProcess::read_line(std::chrono::seconds limit) {
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (pipe_read_ >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{pipe_read_, POLLIN, 0};
        // A timeout or an interrupting signal goes back to the top, where the time left decides
        // whether to go on.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char c;
        // Reading byte by byte leaves whatever follows the newline in the pipe for the next call.
        // A line cut off by the end of the pipe is discarded.
        if (::read(pipe_read_, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

BackgroundProcess::~BackgroundProcess() {
    if (pipe_read_ >= 0) ::close(pipe_read_);
    // Without a real pid the negated value would address the wrong target: 0 means the caller's
    // own group.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever is left of the group, the leader included.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
}

namespace {

// The placed symbol whose reference this is: [begin, end) of its "(symbol ...)" block.
std::pair<std::size_t, std::size_t> placed_symbol(const std::string& text, const std::string& reference) {
    // The closing quote makes the match exact, so R1 does not find R10. From there the search goes
    // back to the nearest "(symbol" indented by a single tab, which is how placed symbols stand in
    // the file.
    const std::size_t property = text.find("(property \"Reference\" \"" + reference + "\"");
    const std::size_t begin = property == std::string::npos ? property : text.rfind("\n\t(symbol", property);
    if (begin == std::string::npos)
        throw std::runtime_error("no placed part " + reference + " in the schematic");
    int depth = 0;
    bool quoted = false;
    // Counts brackets outside quoted strings only, and a backslash skips the character after it.
    // In (a "x)" (b)) the depth goes 1, 2, 1, 0 and the bracket inside the quotes is ignored.
    for (std::size_t i = begin + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            return {begin + 1, i + 1};
        }
    }
    throw std::runtime_error("the block of " + reference + " does not end");
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    // Continues behind the inserted text, so a replacement that contains the searched text is not
    // replaced again without end. from must not be empty.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

}  // namespace

void set_part_value(const std::filesystem::path& schematic, const std::string& reference,
                    const std::string& value) {
    std::string text = read_file(schematic);
    const auto [begin, end] = placed_symbol(text, reference);
    std::string block = text.substr(begin, end - begin);
    const std::size_t at = block.find("(property \"Value\" \"");
    if (at == std::string::npos) throw std::runtime_error(reference + " has no value");
    const std::size_t start = at + std::string("(property \"Value\" \"").size();
    // start is the first character after the opening quote, so for "10k" three characters are
    // exchanged. The new value goes in as given and must already be in the file's escaped form.
    block.replace(start, block.find('"', start) - start, value);
    text.replace(begin, end - begin, block);
    write_file(schematic, text);
}

void delete_part(const std::filesystem::path& schematic, const std::string& reference) {
    std::string text = read_file(schematic);
    const auto [begin, end] = placed_symbol(text, reference);
    text.erase(begin, end - begin);
    write_file(schematic, text);
}

void copy_part(const std::filesystem::path& schematic, const std::string& reference,
               const std::string& new_reference) {
    std::string text = read_file(schematic);
    const auto [begin, end] = placed_symbol(text, reference);
    std::string block = text.substr(begin, end - begin);
    // Searching with the quotes included changes whole strings only, wherever the block repeats
    // the reference. The position is left alone, so the copy lies exactly on the original.
    replace_all(block, "\"" + reference + "\"", "\"" + new_reference + "\"");
    // Fresh identifiers: the symbol's and its pins' (their last digits changed, in the file's form).
    static int fresh = 0;
    // The counter is static, so later copies made by this process go on counting instead of
    // repeating identifiers. The first one ends in c00001, the next in c00002; six digits replace
    // six, which keeps the length.
    for (std::size_t at = 0; (at = block.find("(uuid \"", at)) != std::string::npos; ++at) {
        const std::size_t close = block.find('"', at + 7);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%06x", 0xc00000 + ++fresh);
        block.replace(close - 6, 6, digits);
    }
    text.insert(end, "\n" + block);
    write_file(schematic, text);
}

}  // namespace caldrix::test
