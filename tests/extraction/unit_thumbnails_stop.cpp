// Cancel during the symbol drawings: the kicad-cli that is drawing (and whatever it started) is
// killed at once, however long its own time limit would still let it run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "extraction/catalog_assignment.h"
#include "extraction/extractor.h"
#include "extraction/thumbnails.h"
#include "support/process_ended.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace caldrix {
namespace {

namespace fs = std::filesystem;

// A kicad-cli whose drawings never end: each run notes its own process id, starts a child that
// sleeps for ten minutes, notes the child's id and waits for it.
constexpr const char* HANGING_CLI = R"SH(#!/bin/sh
here="$(cd "$(dirname "$0")" && pwd)"
echo $$ > "$here/cli.pid"
sleep 600 &
echo $! > "$here/child.pid.tmp" && mv "$here/child.pid.tmp" "$here/child.pid"
wait
)SH";

// Cancelled from the moment the stand-in's child is known.
class CancelOnceDrawing : public ProgressReporter {
  public:
    explicit CancelOnceDrawing(fs::path child_pid) : child_pid_(std::move(child_pid)) {}
    void set_message(const std::string&) override {}
    void set_progress(int) override {}
    bool is_cancelled() const override { return fs::exists(child_pid_); }

  private:
    fs::path child_pid_;
};

std::string first_line(const fs::path& file) {
    std::string line;
    std::ifstream in(file);
    std::getline(in, line);
    return line;
}

TEST(ThumbnailStop, CancelKillsTheRunningDrawingAndItsChildren) {
    struct Case {
        const char* what;
        bool root_sheet;  // the root sheet's drawing, else a symbol library's
    };
    for (const Case& c : {Case{"the root sheet's drawing", true}, Case{"a library's drawing", false}}) {
        SCOPED_TRACE(c.what);
        test::TempDir work{"caldrix-thumbs-stop"};
        const fs::path cli = work / "kicad-cli";
        test::write_file(cli, HANGING_CLI);
        ::chmod(cli.c_str(), 0755);
        std::vector<NetlistComponent> components;
        std::vector<NetlistLibraryPart> library_parts;
        std::vector<NetlistLibrary> libraries;
        Extractor extractor(components, library_parts, libraries, work / "board.kicad_sch",
                            "Symbol Full Name (Default)", false, ExtractorSettings{cli.string(), true});
        test::write_file(work / "board.kicad_sch", "(kicad_sch)");
        test::write_file(work / "lib.kicad_sym", "R\n");
        CatalogImages catalogs;
        if (c.root_sheet) {
            extractor.thumbnails = {{"board", "board"}};
            catalogs = {{"c", {{"board", "root.png"}}}};
        } else {
            extractor.thumbnails = {{"PN-R", "R"}};
            extractor.library_references = {{"PN-R", (work / "lib.kicad_sym").string()}};
            catalogs = {{"c", {{"PN-R", "r.png"}}}};
        }
        // Limits far beyond any wait of this test: only the Cancel can end the drawing in time.
        ThumbnailOptions options;
        options.folder = work / "thumbnails";
        options.drawing_jobs = 1;
        options.drawing_timeout = std::chrono::minutes(30);

        CancelOnceDrawing reporter(work / "child.pid");
        auto drawing = std::async(std::launch::async, [&] {
            RunProgress progress(reporter);
            return prepare_thumbnails(extractor, catalogs, progress, options);
        });
        const bool ended = test::wait_until("the drawings to end after the Cancel", drawing);
        const std::string cli_pid = first_line(work / "cli.pid");
        const std::string child_pid = first_line(work / "child.pid");
        if (!ended) {
            // Free the worker so the test can report instead of hanging for the stand-in's lifetime.
            for (const auto& pid : {cli_pid, child_pid})
                if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
        ASSERT_TRUE(ended);
        EXPECT_TRUE(drawing.get().empty()) << "a cancelled run yields no thumbnails";
        ASSERT_FALSE(cli_pid.empty());
        ASSERT_FALSE(child_pid.empty());
        EXPECT_TRUE(test::process_ended(cli_pid)) << "kicad-cli " << cli_pid << " outlived the Cancel";
        EXPECT_TRUE(test::wait_until("kicad-cli's child " + child_pid + " to end",
                                     [&] { return test::process_ended(child_pid); }));
    }
}

}  // namespace
}  // namespace caldrix
