// What the end of a run tells the user: the findings counted by kind, what a cancelled run had sent,
// and progress counts that never flood the dialog however long the list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extraction/catalog_assignment.h"
#include "extraction/extraction_driver.h"

namespace caldrix {
namespace {

// The text is the same for every finding, so the lines expected below can follow only from kind
// and count.
Finding finding(FindingKind kind, std::size_t count = 1) {
    return {kind, "a line", count};
}

TEST(RunReport, FindingsAreCountedByKindInAFixedOrder) {
    struct Case {
        const char* title;
        std::vector<Finding> findings;
        std::vector<std::string> lines;
    };
    // The second case lists its findings in exactly the reverse of the expected lines, so a
    // summary that kept the order of arrival would fail. In the third, the two merged-footprint
    // findings stand apart and still make one line, 1 + 1 = 2, while a single finding with count
    // 12 gives 12. Kinds with no finding there, such as catalog_not_sent, yield no line at all
    // rather than a zero.
    const std::vector<Case> cases = {
        {"nothing found", {}, {}},
        {"one of each counted kind, in the report's order whatever the order found",
         {finding(FindingKind::root_sheet_not_drawn), finding(FindingKind::no_thumbnail),
          finding(FindingKind::thumbnails_not_sent), finding(FindingKind::catalog_not_sent),
          finding(FindingKind::no_catalog), finding(FindingKind::blank_part_number),
          finding(FindingKind::left_out_dnp), finding(FindingKind::merged_footprints)},
         {"1 part-list line names more than one footprint", "1 do-not-populate part left out",
          "1 skipped because [MPN] was blank!", "1 part sent to no catalog: it is in several catalogs",
          "1 catalog not sent", "Thumbnails of 1 catalog not sent",
          "1 part has no thumbnail: its symbol could not be drawn",
          "The root sheet was not drawn: the root assembly has no thumbnail"}},
        {"lines of a kind add up; a finding standing for several parts counts them all",
         {finding(FindingKind::merged_footprints), finding(FindingKind::left_out_dnp, 12),
          finding(FindingKind::merged_footprints), finding(FindingKind::blank_part_number, 3),
          finding(FindingKind::no_catalog), finding(FindingKind::no_catalog),
          finding(FindingKind::thumbnails_not_sent), finding(FindingKind::thumbnails_not_sent),
          finding(FindingKind::no_thumbnail), finding(FindingKind::no_thumbnail)},
         {"2 part-list lines name more than one footprint", "12 do-not-populate parts left out",
          "3 skipped because [MPN] was blank!", "2 parts sent to no catalog: each is in several catalogs",
          "Thumbnails of 2 catalogs not sent",
          "2 parts have no thumbnail: their symbols could not be drawn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RunSummary summary;
        // The line about blank part numbers quotes this name in brackets, hence [MPN] in the
        // expected text.
        summary.part_number_attribute = "MPN";
        summary.findings = c.findings;
        EXPECT_EQ(finding_summary(summary), c.lines);
    }
}

TEST(RunReport, ACancelledRunSaysWhatItHadAlreadySent) {
    struct Case {
        std::vector<std::string> catalogs;
        // Once a catalog was sent, null makes the report say the part list was not changed, and an
        // object that it was sent.
        Json part_list;
        std::string text;
    };
    // None, one, two and three names exercise the wording: singular, a plain 'and', and a comma
    // before the last pair.
    const std::vector<Case> cases = {
        {{}, nullptr, "Cancelled. Nothing was sent."},
        {{"Passives"},
         nullptr,
         "Cancelled. The catalog 'Passives' was updated; the part list was not changed."},
        {{"Passives", "KiCad Items"},
         nullptr,
         "Cancelled. The catalogs 'Passives' and 'KiCad Items' were updated; the part list was not changed."},
        {{"A", "B", "C"},
         nullptr,
         "Cancelled. The catalogs 'A', 'B' and 'C' were updated; the part list was not changed."},
        {{"Passives"},
         Json{{"id", "p1"}},
         "Cancelled. The catalog 'Passives' was updated; the part list was sent."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RunSummary summary;
        summary.catalog_names_sent = c.catalogs;
        summary.part_list = c.part_list;
        EXPECT_EQ(cancelled_run_report(summary), c.text);
    }
}

TEST(RunReport, CountedProgressIsShownAtMostOncePerPercentAndAlwaysAtTheEnd) {
    struct Case {
        std::size_t total;
        // Upper bound for one whole count: the smaller of total + 1 calls and the 101 whole
        // percents from 0 to 100. A total of 7 makes 8 calls, so each may show; 400 makes 401
        // calls and 20000 makes 20001, both held to 101.
        std::size_t most_messages;
    };
    for (const auto& c : {Case{7, 8}, Case{400, 101}, Case{20000, 101}}) {
        SCOPED_TRACE(c.total);
        RecordingProgress reporter;
        RunProgress progress(reporter);
        for (std::size_t done = 0; done <= c.total; ++done)
            progress.set_count("Drawing symbol thumbnails", done, c.total);
        // Copied before the next step reports, so that only this step's messages are held against
        // the limit.
        const auto messages = reporter.messages();
        EXPECT_LE(messages.size(), c.most_messages);
        // front() and back() are undefined on an empty vector, so the test has to stop here if
        // nothing was shown.
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), "Drawing symbol thumbnails (0 of " + std::to_string(c.total) + ")...");
        EXPECT_EQ(messages.back(), "Drawing symbol thumbnails (" + std::to_string(c.total) + " of " +
                                       std::to_string(c.total) + ")...");
        // Another step's count starts afresh.
        progress.set_count("Sending", 0, c.total);
        EXPECT_EQ(reporter.messages().back(), "Sending (0 of " + std::to_string(c.total) + ")...");
    }
}

}  // namespace
}  // namespace caldrix
