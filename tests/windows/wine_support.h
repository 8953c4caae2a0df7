#pragma once
// Running the Windows build's programs under Wine from the Linux tests: paths in Wine's form, a run
// with its outputs, the stand-in kicad-cli of either system, and recordings of what the real
// kicad-cli does for a project (tests/windows/standin_kicad_cli.cpp).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "kicad_interface/kicad_test_helpers.h"
#include "support/service_fixture.h"

namespace caldrix::test::wine {

namespace fs = std::filesystem;

inline fs::path windows_build() {
    return CALDRIX_TEST_WINDOWS_BUILD_DIR;
}

// The form Wine gives a Linux path (its Z: drive is the Linux root).
inline std::string wine_path(const fs::path& path) {
    std::string text = "Z:" + fs::absolute(path).string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program with the environment given (NAME=value each), standard error kept apart.
inline Outcome run(const std::vector<std::string>& environment, const std::vector<std::string>& args,
                   const fs::path& err_file) {
    std::string command = "env";
    for (const auto& e : environment) command += " " + quoted(e);
    for (const auto& a : args) command += " " + quoted(a);
    command += " </dev/null 2>" + quoted(err_file.string());
    Outcome outcome;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return outcome;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) outcome.out.append(buf, n);
    const int status = pclose(pipe);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.err = read_file(err_file);
    return outcome;
}

// What a part list says, line by line, in a form both systems' documents and the service's copy
// share: the lines' source ids with their quantities and references.
inline std::set<std::string> lines_of(const Json& part_list) {
    const Json& document = part_list.contains("bomdocument") ? part_list["bomdocument"][0] : part_list;
    std::set<std::string> lines;
    for (const auto& item : document.value("items", Json::array())) {
        std::string references;
        for (const auto& property : item.value("properties", Json::array()))
            if (property.value("name", "") == "Reference Designator")
                references = property.value("value", "");
        const Json& quantity = item["quantity"];
        lines.insert(item.value("sourceId", "") + " x" +
                     (quantity.is_string() ? quantity.get<std::string>() : quantity.dump()) + " " +
                     references);
    }
    return lines;
}

// A run's JSON summary; a failure naming what was printed instead.
inline Json report_of(const Outcome& outcome) {
    try {
        return Json::parse(outcome.out);
    } catch (const Json::exception&) {
        ADD_FAILURE() << "no JSON summary; standard output:\n"
                      << outcome.out << "\nstandard error:\n"
                      << outcome.err;
        return Json::object();
    }
}

// The stand-in kicad-cli of one system (built: its file in a build folder) copied into a folder of
// its own and told what to do (mode "record", "replay" or "hang"; standin_kicad_cli.cpp).
inline fs::path standin(const fs::path& built, const fs::path& folder, const Json& config) {
    fs::create_directories(folder);
    const fs::path copy = folder / built.filename();
    fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
    write_file(folder / "kicad-cli.standin.json", config.dump());
    return copy;
}

// The Windows stand-in, replaying the recordings in the folder, copied into folder.
inline fs::path windows_standin(const fs::path& folder, const fs::path& recordings) {
    return standin(windows_build() / "tests" / "windows" / "standin" / "kicad-cli.exe", folder,
                   {{"mode", "replay"}, {"folder", wine_path(recordings)}});
}

inline std::string editor_refresh_token(ServiceFixture& service) {
    auto api = service.signed_in(EDITOR_USER, EDITOR_PASSWORD);
    return api->config().get("refreshToken").get<std::string>();
}

// What the Linux caldrix-bom did for a project, uploading it with thumbnails to a service of its own
// (a dry run draws no thumbnails) through the stand-in in record mode.
struct Recording {
    Json report;             // its JSON summary
    Json part_list;          // the part list the service stored (null when none)
    std::size_t images = 0;  // thumbnails the service stored
};

inline Recording record_upload(const fs::path& project_file, const fs::path& recordings,
                               const fs::path& work) {
    ServiceFixture recording_service;
    const fs::path cli =
        standin(CALDRIX_TEST_LINUX_STANDIN, work / "linux-standin",
                {{"mode", "record"}, {"folder", recordings.string()}, {"real", real_kicad_cli().string()}});
    const Outcome recorded =
        run({"HOME=" + (work / "linux-home").string(),
             "CALDRIX_DEPLOYMENT=" + (recording_service.dir() / "deployment.json").string(),
             "CALDRIX_REFRESH_TOKEN=" + editor_refresh_token(recording_service)},
            {(binary_dir() / "src" / "cli" / "caldrix-bom").string(), "--project", project_file.string(),
             "--kicad-cli", cli.string(), "--json", "--thumbnails", "yes"},
            work / "record-stderr.txt");
    Recording recording;
    EXPECT_EQ(recorded.status, 0) << recorded.out << recorded.err;
    recording.report = report_of(recorded);
    const auto stored =
        recording_service.server().part_list_by_source(project_file.stem().string() + ".kicad_sch");
    EXPECT_TRUE(stored.has_value()) << "the Linux upload stored no part list";
    if (stored) recording.part_list = *stored;
    recording.images = recording_service.server().images().size();
    // The recording run's own calls are not the Windows program's.
    fs::remove(recordings / "calls.jsonl");
    return recording;
}

}  // namespace caldrix::test::wine
