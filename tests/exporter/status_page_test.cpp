/*
 * Checks two renderings of the exporter's own monitoring state without running a server. A
 * selfmon::Registry is filled by hand under a fake clock, and the page that StatusHtml makes of
 * its Status() is searched for fragments. Separately, a selfmon::Exposition is turned into points
 * by SelfmonPoints and compared field by field.
 */
#include "exporter/status_page.h"

#include <gtest/gtest.h>

#include "exporter/selfmon_push.h"
#include "support/fake_clock.h"

namespace obv::exporter {
namespace {

TEST(StatusPage, ShowsEveryCollectorMetricAndKindWithTextsEscaped) {
  testing::FakeClock clock;
  selfmon::Registry registry("0.9.0", "abc123", clock);
  const int64_t now = std::chrono::system_clock::to_time_t(clock.Now());
  auto& c = registry.AddCollector("1000000001", "AKID1");
  // Times are set back from now so that the page has ages to show: now - 75 must appear as
  // "1m15s".
  c.Metric("nbx_vm", "cpu_total", 60).BatchDelivered(4, 0, 0, now - 75, now - 5);
  c.Metric("nbx_vm", "<script>alert(1)</script>", 300)
      .PassFailed("Cursor: bad <answer> & more", now - 20);
  c.Refresh(selfmon::MetaKind::kHosts).CallEnded(selfmon::CallOutcome::kOk, "", now);
  c.Refresh(selfmon::MetaKind::kHosts).RoundEnded(1.25, 3, now);
  c.MetadataRoundEnded();
  // Waiting takes milliseconds, while the collector calls above take seconds, hence the factor.
  registry.receiver().Waiting((now - 120) * 1000);

  const std::string html = StatusHtml(registry.Status());
  for (const char* part :
       {"Collector 1000000001", "access key AKID1", "cpu_total", "1m15s",
        "&lt;script&gt;alert(1)&lt;/script&gt;", "Cursor: bad &lt;answer&gt; &amp; more",
        "retrying since", "1 batches waiting", "<td>hosts</td>", "1.250s", "href=\"/metrics\"",
        "href=\"/debug/pprof/\"", "not ready"}) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\n" << html;
  }
  // Finding the escaped form does not rule out a second, raw copy elsewhere on the page.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_EQ(html.find("Shard"), std::string::npos);  // not sharded: nothing to say

  selfmon::Registry idle("0.9.0", "abc123", clock);
  // A shard with no credential still counts as ready, unlike the first registry, which shows "not
  // ready".
  idle.SetShard(2, 3, /*idle=*/true);
  const std::string idle_html = StatusHtml(idle.Status());
  EXPECT_NE(idle_html.find("Shard index 2 of 3 shards: no credential of the configuration falls "
                           "to it"),
            std::string::npos)
      << idle_html;
  EXPECT_NE(idle_html.find("Readiness: <span class=\"ok\">ready"), std::string::npos);
}

TEST(SelfmonPush, PointsCarryTheSampleLabelsThenTheExtraOnes) {
  selfmon::Exposition e;
  // The sample and the extra labels both have job. The extra value wins, so "inner" becomes "obv"
  // and three labels remain.
  e.Add("obv_x_total", selfmon::Type::kCounter, "x", {{"collector", "1"}, {"job", "inner"}}, 5);
  metrics_writer::SeriesStorage storage;
  const auto points = SelfmonPoints(e, {{"job", "obv"}, {"env", "prod"}}, 1700000000, storage);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0].Metric, "obv_x_total");
  EXPECT_EQ(points[0].Time, 1700000000);
  EXPECT_EQ(points[0].Value, 5);
  EXPECT_EQ(points[0].Labels().ToMap(), (std::map<std::string, std::string>{
                                            {"collector", "1"}, {"job", "obv"}, {"env", "prod"}}));
}

}  // namespace
}  // namespace obv::exporter
