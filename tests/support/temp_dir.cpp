#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "platform/files.h"

namespace caldrix::test {

TempDir::TempDir(const std::string& prefix) {
    path_ = platform::make_unique_folder(std::filesystem::temp_directory_path(), prefix + "-");
}

namespace {

// One pass over each folder, children first, every failure ignored. Not std::filesystem::remove_all:
// with mingw-w64 under Wine it lists a folder again and again while a file in it is still open (the
// log file in a test's home), deleted but not yet gone.
void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) {
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::vector<std::filesystem::path> children;
        for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
            children.push_back(it->path());
        for (const auto& child : children) remove_tree(child);
    }
    std::filesystem::remove(path, ec);
}

}  // namespace

TempDir::~TempDir() {
    remove_tree(path_);
}

std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

void write_file(const std::filesystem::path& file, const std::string& content) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
}

std::filesystem::path source_dir() {
    const char* dir = std::getenv("CALDRIX_SOURCE_DIR");
    return dir ? dir : CALDRIX_TEST_SOURCE_DIR;
}

std::filesystem::path binary_dir() {
    const char* dir = std::getenv("CALDRIX_BINARY_DIR");
    return dir ? dir : CALDRIX_TEST_BINARY_DIR;
}

std::filesystem::path bench_projects_dir() {
    const char* dir = std::getenv("CALDRIX_BENCH_PROJECTS");
    // An empty variable counts as unset here, while the two functions above return it as an empty
    // path.
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(CALDRIX_TEST_BENCH_PROJECTS);
}

}  // namespace caldrix::test
