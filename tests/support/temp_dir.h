#pragma once
#include <filesystem>
#include <string>

namespace caldrix::test {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "caldrix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes ("" when missing); writes one.
std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);
// Folder of the source checkout and of the build tree (set by CTest).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();
// Folder of the shared benchmark projects (bench_1k, bench_5k, bench_20k).
std::filesystem::path bench_projects_dir();

}  // namespace caldrix::test
