/*
 * Pins how a period and a statistic are chosen for a metric out of the comma-separated lists in
 * its metadata. Both pickers consult a built-in choice first and read the published metadata table
 * only when there is none. The fixture fills that table with one row per list shape, and the case
 * tables then name the expected pick. An empty result means that nothing usable was found; the log
 * lines tell the different reasons apart.
 */
#include "metrics/metrics_helper/pickup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_app.h"

namespace obv::metrics {
namespace {

// Publishes the metadata table before each test. The odd blanks, empty strings and lone commas in
// the rows are deliberate inputs for the edge cases below.
class PickUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<metrics_meta::MetricMetaInfo>();
    const struct {
      const char* ns;
      const char* metric;
      const char* periods;
      const char* stats;
    } rows[] = {
        {"nbx_vmk_dashboard", "vm.CPUUtilization", "15,60", "Maximum,Average"},
        {"nbx_vmk_dashboard", "disk", "15,60,300", ""},
        {"nbx_qdb_dashboard", "a", "15,60,300", "Average"},
        {"nbx_qdb_dashboard", "b", "300,60", "Sum,Maximum"},
        {"nbx_qdb_dashboard", "c", "10,30", " Sum,Average"},
        {"nbx_qdb_dashboard", "d", "60", "Maximum,Average,Minimum"},
        {"nbx_qdb_dashboard", "e", " 60", ""},
        {"nbx_qdb_dashboard", "f", "60,abc", ","},
        {"nbx_qdb_dashboard", "g", "", "Average"},
        {"nbx_networkmonitor", "PingLossRate", "60", "Maximum"},
    };
    // Rows are keyed by namespace and metric together, so the same metric name under another
    // namespace is not found.
    for (const auto& r : rows) {
      table->Put(metrics_meta::MetricMeta{
          .MetricName = r.metric, .Periods = r.periods, .Statistics = r.stats, .Namespace = r.ns});
    }
    meta.Store(table);
  }
  testing::TestApp t;
  metrics_meta::MetricMetaRef meta;
};

// The list "15,60,300" gives 15 for disk but 60 for metric a, as the lower bound of 60 does not
// apply to the compute namespace. The choice is by number, not position: "300,60" gives 60.
// TaskResponseTimeStat has no row at all, so its 15 can only be built in.
TEST_F(PickUpTest, Periods) {
  const struct {
    const char* ns;
    const char* metric;
    const char* period;
  } cases[] = {
      {"nbx_networkmonitor", "TaskResponseTimeStat", "15"},
      {"nbx_vmk_dashboard", "vm.CPUUtilization", "60"},  // built-in set wins over 15,60
      {"nbx_vmk_dashboard", "process.expend", ""},
      {"nbx_vmk_dashboard", "disk", "15"},  // the smallest for compute
      {"nbx_qdb_dashboard", "a", "60"},     // the smallest of at least 60 elsewhere
      {"nbx_qdb_dashboard", "b", "60"},
      {"nbx_qdb_dashboard", "c", ""},  // none of at least 60
      {"nbx_qdb_dashboard", "d", "60"},
      {"nbx_qdb_dashboard", "e", " 60"},  // a single part is returned unchanged
      {"nbx_qdb_dashboard", "f", "60"},   // abc left out
      {"nbx_qdb_dashboard", "g", ""},
      {"nbx_qdb_dashboard", "missing", ""},
      {"nbx_other", "a", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PeriodPickUp(meta, c.ns, c.metric, t.app()), c.period) << c.metric;
  // Metric c has periods, 10 and 30, but none passes the bound; metric g has an empty list. Each
  // case has its own message.
  EXPECT_TRUE(
      t.Logged("ERROR PeriodPickUp find no valid periods namespace:nbx_qdb_dashboard, metric:c"));
  EXPECT_TRUE(t.Logged("ERROR PeriodPickUp invalid namespace:nbx_qdb_dashboard, metric:g"));
  EXPECT_TRUE(t.Logged("ERROR PeriodPickUp parse int fail data:abc, err:"));
  EXPECT_TRUE(
      t.Logged("INFO PeriodPickUp single namespace:nbx_qdb_dashboard, metric:d, period:60"));

  // A reference that never had a table stored must be handled as a miss, not dereferenced.
  metrics_meta::MetricMetaRef empty;  // no metadata yet
  EXPECT_EQ(PeriodPickUp(empty, "nbx_qdb_dashboard", "a", t.app()), "");
}

// Parts must be plain decimal integers within signed 64 bits. The two 19-digit values lie one step
// beyond the largest and the smallest such number, so they fail on range and not on syntax.
TEST_F(PickUpTest, APeriodThatDoesNotParseIsLoggedWithItsReason) {
  const struct {
    const char* part;
    const char* reason;
  } cases[] = {
      {"abc", "invalid syntax"},
      {"1e3", "invalid syntax"},
      {"", "invalid syntax"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"99999999999999999999999", "value out of range"},
  };
  for (const auto& c : cases) {
    testing::TestApp app;
    auto table = std::make_shared<metrics_meta::MetricMetaInfo>();
    // The leading "300," makes the list two parts long. A single part would be returned without
    // parsing and the bad value never reported. It also leaves one good period, which shows that a
    // bad part is skipped without spoiling the rest.
    table->Put(metrics_meta::MetricMeta{.MetricName = "m",
                                        .Periods = std::string("300,") + c.part,
                                        .Namespace = "nbx_qdb_dashboard"});
    metrics_meta::MetricMetaRef ref;
    ref.Store(table);
    EXPECT_EQ(PeriodPickUp(ref, "nbx_qdb_dashboard", "m", app.app()), "300") << c.part;
    // The full text is matched, including the quoted input inside the reason, so changing the
    // wording of the parse error breaks this test.
    EXPECT_TRUE(app.Logged(fmt::format(
        "ERROR PeriodPickUp parse int fail data:{}, err:strconv.ParseInt: parsing \"{}\": {}",
        c.part, c.part, c.reason)))
        << c.part;
  }
}

// The pick is the first name in sorted order, not list order: "Sum,Maximum" gives Maximum. Parts
// are not trimmed, so " Sum" comes ahead of Average and keeps its blank. PingLossRate has only
// Maximum in its row, which proves that the built-in Average wins.
TEST_F(PickUpTest, Statistics) {
  const struct {
    const char* ns;
    const char* metric;
    const char* stat;
  } cases[] = {
      {"nbx_networkmonitor", "PingLossRate", "Average"},  // built in, metadata not read
      {"nbx_vmk_dashboard", "vm.CPUUtilization", "Average"},
      {"nbx_qdb_dashboard", "a", "Average"},
      {"nbx_qdb_dashboard", "b", "Maximum"},
      {"nbx_qdb_dashboard", "c", " Sum"},  // a leading blank sorts first
      {"nbx_qdb_dashboard", "d", "Average"},
      {"nbx_qdb_dashboard", "e", ""},
      {"nbx_qdb_dashboard", "f", ""},  // "," gives only empty parts
      {"nbx_qdb_dashboard", "missing", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StatisticsPickUp(meta, c.ns, c.metric, t.app()), c.stat) << c.metric;
  // An empty list is reported as invalid, while "," counts as a list whose parts are all unusable.
  EXPECT_TRUE(t.Logged("ERROR StatisticsPickUp invalid namespace:nbx_qdb_dashboard, metric:e"));
  EXPECT_TRUE(t.Logged(
      "ERROR StatisticsPickUp find no valid statistics namespace:nbx_qdb_dashboard, metric:f"));
}

}  // namespace
}  // namespace obv::metrics
