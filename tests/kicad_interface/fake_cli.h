#pragma once
// A copy of data/fake_kicad_cli.sh in a temp folder, told what to do through its ".mode" file.
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace caldrix::test {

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

}  // namespace caldrix::test
