/*
 * Feeds events into the self-monitoring tracks and checks what comes back as exposition text, JSON
 * status and the not-ready reason. Most tests get a track from the registry, report calls, batches
 * or rounds to it, then read Expose() or Status(), which see the state and the clock as they are
 * at that moment. The fixture's fake clock drives both the registry and the timestamps passed in,
 * so ages and lags come out as exact numbers. Exposition and the process metrics are also tested
 * without a registry.
 */
#include "utils/selfmon/registry.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "utils/selfmon/process_stats.h"

namespace obv::selfmon {
namespace {

using testing::FakeClock;

// The appended newline pins the end of the line, so an expected value of 1 does not match 15. The
// start is not pinned: the text may also be the tail of a longer line.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(Exposition, GroupsFamiliesEscapesLabelsAndExpandsHistograms) {
  Exposition e;
  e.Add("b_total", Type::kCounter, "B help", {{"x", "1"}}, 1);
  // The C++ literals hold real characters: one backslash and one newline in the help, and a quote,
  // a backslash and a newline in the label value. Each must leave as a two-character escape, since
  // a raw newline would split the line.
  e.Add("a_gauge", Type::kGauge, "A help\\ with\nline", {{"v", "quote\" back\\ nl\n"}}, 2.5);
  // Added after a_gauge on purpose: the two b_total samples are not neighbours in call order, so
  // the text must bring them together.
  e.Add("b_total", Type::kCounter, "B help", {{"x", "2"}}, 3);
  const double bounds[] = {0.1, 1};
  // Buckets are cumulative. 0.05 falls under 0.1, 0.5 under 1, and 7 lies above both bounds, so
  // the buckets read 1, 2 and, for +Inf, 3. The sum is 0.05 + 0.5 + 7 = 7.55.
  Histogram h(bounds);
  h.Observe(0.05);
  h.Observe(0.5);
  h.Observe(7);
  e.AddHistogram("c_seconds", "C", {{"k", "v"}}, h);
  const std::string text = e.Text();
  EXPECT_EQ(text.find("# HELP a_gauge"), 0u) << text;  // sorted by name
  EXPECT_TRUE(Has(text, "# HELP a_gauge A help\\\\ with\\nline")) << text;
  EXPECT_TRUE(Has(text, "a_gauge{v=\"quote\\\" back\\\\ nl\\n\"} 2.5")) << text;
  // Samples of one family stay together under one TYPE line.
  EXPECT_TRUE(text.find("# TYPE b_total counter\nb_total{x=\"1\"} 1\nb_total{x=\"2\"} 3\n") !=
              std::string::npos)
      << text;
  EXPECT_TRUE(Has(text, "c_seconds_bucket{k=\"v\",le=\"0.1\"} 1")) << text;
  EXPECT_TRUE(Has(text, "c_seconds_bucket{k=\"v\",le=\"1\"} 2")) << text;
  EXPECT_TRUE(Has(text, "c_seconds_bucket{k=\"v\",le=\"+Inf\"} 3")) << text;
  EXPECT_TRUE(Has(text, "c_seconds_sum{k=\"v\"} 7.55")) << text;
  EXPECT_TRUE(Has(text, "c_seconds_count{k=\"v\"} 3")) << text;
}

class RegistryTest : public ::testing::Test {
 protected:
  // Whole seconds since the epoch, the unit the tracks take for their timestamps. Waiting and Done
  // of the receiver take milliseconds instead.
  int64_t Now() const { return std::chrono::system_clock::to_time_t(clock_.Now()); }
  // Must stay above registry_: members are built in the order of declaration, and the registry is
  // constructed with this clock.
  FakeClock clock_;
  Registry registry_{"1.2.3", "abc", clock_};
};

// The suffix counts collectors of the same account, not of the registry: 200 comes between and
// gets none, and the third collector of 100 becomes 100-3. Distinct labels keep the series of two
// keys of one account apart.
TEST_F(RegistryTest, CollectorsSharingAnAccountGetSuffixes) {
  EXPECT_EQ(registry_.AddCollector("100", "AK1").label(), "100");
  EXPECT_EQ(registry_.AddCollector("100", "AK2").label(), "100-2");
  EXPECT_EQ(registry_.AddCollector("200", "AK3").label(), "200");
  EXPECT_EQ(registry_.AddCollector("100", "AK4").label(), "100-3");
}

// Walks the readiness stages in order: a collector exists, its metadata round ended, its pull
// tasks started, each metric had a first attempt. The reason names the first stage not yet
// reached, and an empty reason means ready.
TEST_F(RegistryTest, ReadyOnceMetadataRefreshedAndEveryMetricAttempted) {
  EXPECT_EQ(registry_.NotReadyReason(), "no collector started");
  CollectorTrack& c = registry_.AddCollector("100", "AK1");
  EXPECT_EQ(registry_.NotReadyReason(),
            "collector 100 has not finished its first metadata refresh");
  c.MetadataRoundEnded();
  EXPECT_EQ(registry_.NotReadyReason(), "collector 100 is starting its pull tasks");
  MetricTrack& cpu = c.Metric("nbx_vm", "cpu", 60);
  MetricTrack& mem = c.Metric("nbx_vm", "mem", 60);
  // Asking again for the same namespace and metric gives back the same object, so the figures of
  // one metric gather in one place. The reference taken before mem was added is still used below.
  EXPECT_EQ(&c.Metric("nbx_vm", "cpu", 60), &cpu);
  c.PullTasksStarted();
  EXPECT_EQ(registry_.NotReadyReason(),
            "collector 100: 2 of 2 metrics have not had their first batch (nbx_vm:cpu)");
  // Both metrics count as attempted after this pair, one by a delivery and one by a failed pass. A
  // metric that keeps failing therefore does not hold back readiness.
  cpu.BatchDelivered(3, 0, 0, Now() - 90, Now());
  mem.PassFailed("Cursor: throttled", Now());  // attempted, though it failed
  EXPECT_EQ(registry_.NotReadyReason(), "");
  EXPECT_TRUE(Has(registry_.Expose().Text(), "obv_ready 1"));

  // Collector 100 stays ready, yet one ended collector is enough to make the whole registry not
  // ready, with its error as the reason.
  CollectorTrack& broken = registry_.AddCollector("300", "AK3");
  broken.Failed("the credential is incomplete");
  EXPECT_EQ(registry_.NotReadyReason(), "collector 300 ended: the credential is incomplete");
}

// A replica whose share holds no credential runs nothing and is ready; it says which shard it is.
TEST_F(RegistryTest, ShardInfoAndAnIdleShard) {
  EXPECT_TRUE(Has(registry_.Expose().Text(), "obv_shard_info{index=\"0\",count=\"1\"} 1"));
  // Without the idle flag an empty registry is not ready, as the last lines of this test show. The
  // flag tells a replica with nothing to run from one that has not started yet.
  registry_.SetShard(2, 3, /*idle=*/true);
  EXPECT_EQ(registry_.NotReadyReason(), "");
  const std::string text = registry_.Expose().Text();
  EXPECT_TRUE(Has(text, "obv_shard_info{index=\"2\",count=\"3\"} 1")) << text;
  EXPECT_TRUE(Has(text, "obv_ready 1")) << text;
  EXPECT_EQ(registry_.Status()["shard"],
            (nlohmann::json{{"index", 2}, {"count", 3}, {"idle", true}}));
  registry_.SetShard(1, 3, /*idle=*/false);
  EXPECT_EQ(registry_.NotReadyReason(), "no collector started");
}

TEST_F(RegistryTest, ExportFiguresLagAndDrops) {
  CollectorTrack& c = registry_.AddCollector("100", "AK1");
  MetricTrack& m = c.Metric("nbx_vm", "cpu", 60);
  // The search below includes the opening brace, so it looks for a sample and passes over a bare
  // HELP or TYPE line.
  std::string text = registry_.Expose().Text();
  // No lag before the first point: a metric without data does not look late.
  EXPECT_EQ(text.find("obv_export_lag_seconds{"), std::string::npos);
  // The newest point is 120 s old here, and the clock later moves 30 s, which gives the lag of
  // 150. Had the next batch replaced the newest point with its older one, the lag would be 330.
  m.BatchDelivered(10, 2, 1, Now() - 120, Now());
  m.BatchDelivered(5, 0, 0, Now() - 300, Now());  // older points do not lower the newest
  // Refused points go to the dropped counter under "refused" and leave the exported total at 10 +
  // 5 = 15. The other two counts add up across the calls: 2 + 1 + 0 and 1 + 0 + 2, so 3 for each
  // reason.
  m.BatchRefused(4, 1, 0, "server returned HTTP status 400 Bad Request: out of bounds", Now());
  m.BatchRefused(0, 0, 2, "invalid metrics name", Now());  // no series had a valid name
  m.Reopened(Reopen::kEnded);
  clock_.Advance(std::chrono::seconds(30));
  text = registry_.Expose().Text();
  const std::string l = "collector=\"100\",namespace=\"nbx_vm\",metric=\"cpu\"";
  EXPECT_TRUE(Has(text, "obv_export_points_total{" + l + "} 15")) << text;
  EXPECT_TRUE(Has(text, "obv_export_points_dropped_total{" + l + ",reason=\"duplicate\"} 3"));
  EXPECT_TRUE(Has(text, "obv_export_points_dropped_total{" + l + ",reason=\"invalid_name\"} 3"));
  EXPECT_TRUE(Has(text, "obv_export_points_dropped_total{" + l + ",reason=\"refused\"} 4"));
  EXPECT_TRUE(Has(text, "obv_export_lag_seconds{" + l + "} 150")) << text;
  EXPECT_TRUE(Has(text, "obv_export_period_seconds{" + l + "} 60"));
  EXPECT_TRUE(Has(text, "obv_export_cursor_reopened_total{" + l + ",reason=\"ended\"} 1"));
  EXPECT_TRUE(Has(text, "obv_build_info{version=\"1.2.3\",revision=\"abc\"} 1"));
  const auto status = registry_.Status();
  const auto& metric = status["collectors"][0]["products"][0]["metrics"][0];
  EXPECT_EQ(metric["lag_seconds"], 150);
  // The later of the two refusals wins: last_error holds one error, not a list.
  EXPECT_EQ(metric["last_error"]["error"], "invalid metrics name");
}

TEST_F(RegistryTest, CloudCallsByOutcomeWithDurations) {
  CollectorTrack& c = registry_.AddCollector("100", "AK1");
  // Requests are split by collector and outcome, durations only by service and action. The two
  // BatchExport calls thus give one request each under ok and throttled, but a duration count of
  // 2.
  c.CallEnded("metrics", "BatchExport", CallOutcome::kOk, 0.02);
  c.CallEnded("metrics", "BatchExport", CallOutcome::kThrottled, 0.003);
  c.CallEnded("vpc", "DescribeVpcs", CallOutcome::kTransportError, 7);
  const std::string text = registry_.Expose().Text();
  const std::string be = "collector=\"100\",service=\"metrics\",action=\"BatchExport\"";
  EXPECT_TRUE(Has(text, "obv_cloud_requests_total{" + be + ",outcome=\"ok\"} 1")) << text;
  EXPECT_TRUE(Has(text, "obv_cloud_requests_total{" + be + ",outcome=\"throttled\"} 1"));
  // An outcome that has not happened is still exported as 0 once the action has been called.
  EXPECT_TRUE(Has(text, "obv_cloud_requests_total{" + be + ",outcome=\"server_error\"} 0"));
  EXPECT_TRUE(Has(text,
                  "obv_cloud_request_duration_seconds_count{service=\"metrics\","
                  "action=\"BatchExport\"} 2"));
  // The only vpc call took 7 s, so the bucket up to 5 s stays empty.
  EXPECT_TRUE(Has(text,
                  "obv_cloud_request_duration_seconds_bucket{service=\"vpc\","
                  "action=\"DescribeVpcs\",le=\"5\"} 0"));
}

TEST_F(RegistryTest, RefreshCountsRoundsThatCalledTheCloud) {
  RefreshTrack r;
  // A round counts as a refresh only if CallEnded came before it. The calls must therefore be
  // reported first and RoundEnded last.
  r.RoundEnded(0.1, 5, Now());  // not due: no call, nothing counted
  EXPECT_FALSE(r.Refreshed());
  r.CallEnded(CallOutcome::kThrottled, "Throttling.User", Now());  // tried again: not a failure
  r.CallEnded(CallOutcome::kOk, "", Now());
  r.RoundEnded(2.5, 7, Now());
  EXPECT_TRUE(r.Refreshed());
  auto s = r.Status();
  EXPECT_EQ(s["refreshes"]["ok"], 1);
  EXPECT_EQ(s["last_success"], Now());
  EXPECT_EQ(s["items"], 7);
  EXPECT_TRUE(s["last_error"].is_null());

  // Half an hour separates the two rounds, hence the 1800 s between last_refresh and last_success
  // below.
  clock_.Advance(std::chrono::minutes(30));
  r.CallEnded(CallOutcome::kServerError, "InternalError: boom", Now());
  r.RoundEnded(1, 7, Now());
  s = r.Status();
  EXPECT_EQ(s["refreshes"]["error"], 1);
  EXPECT_EQ(s["last_refresh"], Now());
  EXPECT_EQ(s["last_success"], Now() - 1800);  // the failed refresh is not a success
  EXPECT_EQ(s["last_error"]["error"], "InternalError: boom");
}

TEST_F(RegistryTest, ReceiverWaitingBatchesAndOldest) {
  ReceiverTrack& r = registry_.receiver();
  const int64_t now_ms = Now() * 1000;
  // A waiting batch is known by its time in milliseconds. Done gets the same value again further
  // down to take it off the list.
  r.Waiting(now_ms - 90'000);
  r.Waiting(now_ms - 30'000);
  // A retried post turns the receiver unhealthy; the later kOk post turns it healthy again.
  r.Posted(ReceiverTrack::Post::kRetried, 0.2, "connection refused", Now());
  std::string text = registry_.Expose().Text();
  EXPECT_TRUE(Has(text, "obv_remote_write_waiting_batches 2")) << text;
  EXPECT_TRUE(Has(text, "obv_remote_write_oldest_waiting_seconds 90")) << text;
  EXPECT_TRUE(Has(text, "obv_remote_write_requests_total{outcome=\"retried\"} 1"));
  EXPECT_EQ(registry_.Status()["receiver"]["healthy"], false);
  r.Done(now_ms - 90'000);
  r.Done(now_ms - 30'000);
  r.Posted(ReceiverTrack::Post::kOk, 0.01, "", Now());
  r.Delivered(12, 345);
  text = registry_.Expose().Text();
  // With nothing waiting, the oldest age reads 0 rather than the age of the last batch.
  EXPECT_TRUE(Has(text, "obv_remote_write_waiting_batches 0"));
  EXPECT_TRUE(Has(text, "obv_remote_write_oldest_waiting_seconds 0"));
  EXPECT_TRUE(Has(text, "obv_remote_write_samples_total 12"));
  EXPECT_TRUE(Has(text, "obv_remote_write_bytes_total 345"));
  EXPECT_EQ(registry_.Status()["receiver"]["healthy"], true);
}

TEST(ProcessMetrics, ReadFromProc) {
  Exposition e;
  AddProcessMetrics(e);
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_open_fds", "process_start_time_seconds", "process_max_fds"}) {
    EXPECT_TRUE(e.families().contains(name)) << name;
  }
  // These are figures of the running test process, so only rough lower bounds can be checked. The
  // bound on the start time tells epoch seconds from a time counted since boot.
  const double start = e.families().at("process_start_time_seconds").samples[0].value;
  EXPECT_GT(start, 1.6e9);
  EXPECT_GT(e.families().at("process_resident_memory_bytes").samples[0].value, 1e6);
}

}  // namespace
}  // namespace obv::selfmon
