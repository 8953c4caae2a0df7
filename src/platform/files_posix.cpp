/*
 * Replaces, opens and creates files and folders through POSIX calls. A replacement sends the text
 * through write_all into a temporary file, then runs fsync, close and rename in that order; a
 * failure on the way removes the temporary file and leaves the old file as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "platform/files.h"

namespace caldrix::platform {

namespace fs = std::filesystem;

namespace {

std::system_error errno_error(const std::string& what, int code = errno) {
    return std::system_error(code, std::generic_category(), what);
}

// write may take only part of the bytes: if it takes 4 of 10, done becomes 4 and the next call
// asks for 6. On false, errno still holds the cause.
bool write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void replace_file_atomically(const fs::path& file, std::string_view text) {
    std::string tmp = file.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(tmp.data());
    if (fd < 0) throw errno_error("cannot create a temporary file beside " + file.string());
    const auto fail = [&](const std::string& what) {
        // Read before close and unlink, which may change errno.
        const int code = errno;
        ::close(fd);
        ::unlink(tmp.c_str());
        return errno_error(what, code);
    };
    if (::fchmod(fd, 0600) != 0) throw fail("cannot restrict " + tmp);
    if (!write_all(fd, text)) throw fail("cannot write " + tmp);
    // Flushed before the rename, so that the file's name does not come to stand for text not yet
    // on disk.
    if (::fsync(fd) != 0) throw fail("cannot flush " + tmp);
    // Does not go through fail, which would close fd a second time.
    if (::close(fd) != 0) {
        const int code = errno;
        ::unlink(tmp.c_str());
        throw errno_error("cannot close " + tmp, code);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int code = errno;
        ::unlink(tmp.c_str());
        throw errno_error("cannot replace " + file.string(), code);
    }
}

void create_private_folders(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) return;
    // Parents come first: for a/b/c with only a present, b is made, then c. A root is its own
    // parent, which ends the recursion.
    if (folder.has_parent_path() && folder.parent_path() != folder) create_private_folders(folder.parent_path());
    // EEXIST is accepted because another process may have made the folder since the first test;
    // the next line rejects anything else of that name.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw errno_error(folder.string());
    if (!fs::is_directory(folder, ec)) throw errno_error(folder.string(), ENOTDIR);
}

std::FILE* open_for_reading(const fs::path& file) {
    return std::fopen(file.c_str(), "rbe");  // not inherited by the programs this one starts
}

std::FILE* open_private_for_append(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw errno_error("cannot open " + file.string());
    // Also for a file an older version created readable by all.
    ::fchmod(fd, 0600);
    std::FILE* stream = ::fdopen(fd, "ab");
    if (stream == nullptr) {
        const int code = errno;
        ::close(fd);
        throw errno_error("cannot open " + file.string(), code);
    }
    return stream;
}

fs::path make_unique_folder(const fs::path& parent, const std::string& prefix) {
    // mkdtemp writes its suffix over the six X's in place, so pattern ends as the new folder's
    // path.
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw errno_error("cannot create a folder in " + parent.string());
    return pattern;
}

bool is_executable_file(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace caldrix::platform
