#include "gui/log_archive.h"

#include <wx/datetime.h>
#include <wx/log.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "platform/environment.h"

namespace caldrix::gui {

namespace fs = std::filesystem;

std::string log_archive_name(const std::string& username, std::time_t when) {
    const std::tm local = platform::local_time(when);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y.%m.%d_%H.%M.%S", &local);
    return "Caldrix_Logs_" + username + "_" + stamp + ".zip";
}

namespace {

wxString from_utf8(const std::string& text) {
    return wxString::FromUTF8(text);
}

std::string path_text(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Modification time of a file for its zip entry; now when it cannot be read.
wxDateTime modified(const fs::path& file) {
    std::error_code error;
    const auto written = fs::last_write_time(file, error);
    if (error) return wxDateTime::Now();
    const auto system = std::chrono::file_clock::to_sys(written);
    return wxDateTime(static_cast<time_t>(std::chrono::system_clock::to_time_t(system)));
}

}  // namespace

void write_log_archive(const fs::path& folder, const fs::path& archive) {
    // Collected first, sorted, so that the archive never includes itself and its order is stable.
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        // The rotation's lock file is empty and means nothing to whoever reads the logs.
        if (it->is_regular_file() && it->path().extension() != ".lock" &&
            !(fs::exists(archive) && fs::equivalent(it->path(), archive)))
            files.push_back(it->path());
    std::sort(files.begin(), files.end());

    wxLogNull quiet;  // failures are reported by the exceptions below, not by toolkit message boxes
    wxFFileOutputStream file(from_utf8(path_text(archive)), "wb");
    if (!file.IsOk()) throw std::runtime_error("Cannot create " + path_text(archive));
    wxZipOutputStream zip(file, -1, wxConvUTF8);
    for (const fs::path& source : files) {
        wxFFileInputStream input(from_utf8(path_text(source)), "rb");
        if (!input.IsOk()) throw std::runtime_error("Cannot read " + path_text(source));
        auto* entry = new wxZipEntry(from_utf8(path_text(source.lexically_relative(folder).generic_string())),
                                     modified(source));
        entry->SetSystemMadeBy(wxZIP_SYSTEM_UNIX);
        entry->SetMode(0644);
        entry->SetMethod(wxZIP_METHOD_DEFLATE);
        if (!zip.PutNextEntry(entry)) throw std::runtime_error("Cannot add " + path_text(source));
        zip.Write(input);
        if (!zip.IsOk() && zip.GetLastError() != wxSTREAM_EOF)
            throw std::runtime_error("Cannot write " + path_text(source) + " into " + path_text(archive));
    }
    if (!zip.Close() || !file.Close()) throw std::runtime_error("Cannot finish " + path_text(archive));
}

}  // namespace caldrix::gui
