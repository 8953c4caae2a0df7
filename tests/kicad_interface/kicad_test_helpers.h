#pragma once
// Helpers of the KiCad interface tests: a fake kicad-cli, the real one, copies of demo projects.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace caldrix::test {

// A copy of data/fake_kicad_cli.sh in a temp folder, told what to do through its ".mode" file.
class FakeKiCadCli {
  public:
    // name: file name of the copy (a blank in it shows the quoting of the log line).
    explicit FakeKiCadCli(const std::string& name = "kicad-cli");
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& folder() const { return dir_.path(); }
    // One line: "print TEXT", "fail CODE TEXT" or "hang".
    void set_mode(const std::string& line) const;
    // Arguments of the last run, without the program path.
    std::vector<std::string> received_args() const;
    // Pid of the child the "hang" mode started, 0 when none.
    int child_pid() const;

  private:
    TempDir dir_{"caldrix-fake-cli"};
    std::filesystem::path path_;
};

// Lines of this test process's log file that contain the text.
std::vector<std::string> log_lines_containing(const std::string& text);

// True once the process is gone or only a zombie left for its new parent to reap; waits up to
// the limit for that.
bool await_process_end(int pid, std::chrono::seconds limit = std::chrono::seconds(30));

// The installed kicad-cli, found in PATH.
std::filesystem::path real_kicad_cli();
// Copies KiCad's demo project folder (e.g. "video") into the folder; returns the copy's path.
std::filesystem::path copy_demo(const std::string& demo, const std::filesystem::path& into);
// A program left running in its own process group (a display server, KiCad); the whole group is
// ended on destruction: SIGTERM, then SIGKILL if it lingers.
class BackgroundProcess {
  public:
    // environment: the child's whole environment. extra_fd: when >= 0, the child gets the write end
    // of a pipe as this descriptor, and read_line() reads from it.
    BackgroundProcess(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                      const std::filesystem::path& output_file, int extra_fd = -1);
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int pid() const { return pid_; }
    bool running() const;
    // One line from the extra descriptor; "" when it closed or the limit passed.
    std::string read_line(std::chrono::seconds limit);

  private:
    int pid_ = -1;
    int pipe_read_ = -1;
    mutable bool reaped_ = false;
};

// Edits a user makes in KiCad's schematic editor, made on a KiCad 9 schematic file's text: the value of
// a placed part changed, a placed part deleted, a placed part copied under a new reference (with new
// identifiers, so KiCad takes it for a part of its own). Each throws when the reference is not there.
void set_part_value(const std::filesystem::path& schematic, const std::string& reference,
                    const std::string& value);
void delete_part(const std::filesystem::path& schematic, const std::string& reference);
void copy_part(const std::filesystem::path& schematic, const std::string& reference,
               const std::string& new_reference);

// Generous limit for real kicad-cli runs on a busy machine (the first run also writes its config).
inline constexpr std::chrono::milliseconds REAL_CLI_TIMEOUT{180000};

}  // namespace caldrix::test
