/*
 * Checks that run_concurrently runs a list of named calls in parallel and returns their Json
 * results in a map keyed by name. Parallelism is proved without measuring time: the calls meet in
 * a Rendezvous that lets nobody pass until all have arrived. A call that misses the others throws,
 * its result becomes null, and the comparison with the expected map fails.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "common/run_concurrently.h"

namespace caldrix {
namespace {

// Every call waits until all have started: only a truly parallel run can finish with all values.
class Rendezvous {
  public:
    explicit Rendezvous(int count) : count_(count) {}
    // With a count of 3 the arrivals take it to 2, 1 and 0, and the last one wakes the others; its
    // own wait returns at once because the condition already holds. If calls ran one after
    // another, the first would throw after 60 seconds instead of hanging the test.
    void meet() {
        std::unique_lock guard(m_);
        if (--count_ == 0) cv_.notify_all();
        if (!cv_.wait_for(guard, std::chrono::seconds(60), [&] { return count_ <= 0; })) {
            throw std::runtime_error("calls did not run at the same time");
        }
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_;  // guarded by m_
};

TEST(RunConcurrently, RunsAllCallsAtOnceAndKeysResultsByName) {
    Rendezvous all(3);
    const auto results = run_concurrently({
        {"check_team_settings",
         [&] {
             // The comma operator runs meet() first and then yields the value, so a result exists
             // only if the meeting succeeded.
             return all.meet(), Json{{"enabled", true}};
         }},
        {"get_catalog_list", [&] { return all.meet(), Json::array({"KiCad Items"}); }},
        {"get_template_list", [&] { return all.meet(), Json("t"); }},
    });
    EXPECT_EQ(results, (std::map<std::string, Json>{{"check_team_settings", {{"enabled", true}}},
                                                    {"get_catalog_list", Json::array({"KiCad Items"})},
                                                    {"get_template_list", "t"}}));
}

TEST(RunConcurrently, FailedCallGivesNullAndLaterOfEqualNamesWins) {
    struct Case {
        std::string what;
        std::vector<NamedCall> calls;
        std::map<std::string, Json> expected;
    };
    // The order in the list decides between equal names, even when the later call fails: 1
    // followed by a throw gives null, not 1. The throwing lambdas spell out their return type
    // because it would otherwise be deduced as void.
    const std::vector<Case> cases = {
        {"one fails",
         {{"get_bom_documents", [] { return Json::array({1}); }},
          {"get_catalog_list", []() -> Json { throw std::runtime_error("503"); }}},
         {{"get_bom_documents", Json::array({1})}, {"get_catalog_list", nullptr}}},
        {"non-standard throw",
         {{"get_template_list", []() -> Json { throw 17; }}},
         {{"get_template_list", nullptr}}},
        {"later wins",
         {{"get_catalog_list", [] { return Json(1); }}, {"get_catalog_list", [] { return Json(2); }}},
         {{"get_catalog_list", 2}}},
        {"later failure wins",
         {{"get_catalog_list", [] { return Json(1); }},
          {"get_catalog_list", []() -> Json { throw std::runtime_error("x"); }}},
         {{"get_catalog_list", nullptr}}},
        {"empty list", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_concurrently(c.calls), c.expected) << c.what;
    }
}

// The outer call keeps its thread while it waits for the nested run. If inner calls had to queue
// for threads held by outer ones, inner.meet() would time out and the nested values would be null.
TEST(RunConcurrently, CallMayItselfRunCallsConcurrently) {
    Rendezvous outer(2);
    const auto results = run_concurrently({
        {"check_team_settings",
         [&] {
             outer.meet();
             Rendezvous inner(2);
             auto nested = run_concurrently({
                 {"is_team_settings_enabled", [&] { return inner.meet(), Json(true); }},
                 {"get_team_settings",
                  [&] {
                      return inner.meet(), Json{{"defaultCatalog", nullptr}};
                  }},
             });
             return Json{{"enabled", nested["is_team_settings_enabled"]},
                         {"settings", nested["get_team_settings"]}};
         }},
        {"get_catalog_list", [&] { return outer.meet(), Json::array(); }},
    });
    // The parentheses around the expected value stop the preprocessor from splitting it at the
    // commas inside the braces.
    EXPECT_EQ(results.at("check_team_settings"),
              (Json{{"enabled", true}, {"settings", {{"defaultCatalog", nullptr}}}}));
    EXPECT_EQ(results.at("get_catalog_list"), Json::array());
}

}  // namespace
}  // namespace caldrix
