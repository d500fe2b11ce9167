// Pacing of the data export against a real rate limit: the simulator allows an account 10
// requests per second of "Cursor" and of "BatchExport"; 50 metrics of one account, each with
// far more records than a minute can bring (one record per batch), pull into a real
// Prometheus. Once every metric has its cursor, fewer than 5% of the data answers are
// throttled and the batches come at the limit within 20%.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "support/cloudsim.h"
#include "support/process.h"
#include "support/prometheus.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

constexpr int kMetrics = 50;
constexpr double kLimit = 10;  // requests per second per data operation

std::string MetricName(int i) { return fmt::format("m{:02}", i); }

std::string World() {
  std::string metrics;
  for (int i = 1; i <= kMetrics; ++i)
    metrics +=
        fmt::format("      - {{name: {}, periods: [60], statistics: [Average]}}\n", MetricName(i));
  return R"(
domain: nimbex.example
regions: [rg-central-1]
accounts:
  - user_id: "2000000005"
    keys: [{access_key: ITACCESSKEY000005, access_secret: it-secret-000000005}]
    products:
      nbx_vmk_dashboard:
        generate: [{count: 20, id_prefix: i-pace-, regions: [rg-central-1]}]
namespaces:
  nbx_vmk_dashboard:
    metrics:
)" + metrics;
}

// The data operations' counters: answers, and those refused for the rate.
struct DataCounts {
  int64_t answers = 0;
  int64_t throttled = 0;
  int64_t batches = 0;  // BatchExport answers that were not throttled
  int64_t cursors = 0;  // Cursor answers that were not throttled
};

DataCounts Counts(const nlohmann::json& stats) {
  DataCounts c;
  for (const char* op : {"monitor:Cursor", "monitor:BatchExport"}) {
    const auto& o = stats["operations"][op];
    const int64_t requests = o.value("requests", int64_t{0});
    const int64_t refused = o.value("rate_limited", int64_t{0}) + o.value("throttled", int64_t{0});
    c.answers += requests;
    c.throttled += refused;
    (std::string(op) == "monitor:Cursor" ? c.cursors : c.batches) += requests - refused;
  }
  return c;
}

TEST(ApiPacing, FiftyMetricsKeepToTheAccountsRateLimit) {
  ScratchDir dir;
  dir.Write("world.yml", World());
  CloudSim sim(dir, dir.File("world.yml"),
               {"--knob", fmt::format("Cursor.rate_limit={}", kLimit), "--knob",
                fmt::format("BatchExport.rate_limit={}", kLimit)});
  Prometheus prom(dir);
  std::string metric_list;
  for (int i = 1; i <= kMetrics; ++i) metric_list += (i > 1 ? ", " : "") + MetricName(i);
  dir.Write("run/configs/product.yml",
            fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  page_size: 1
  log_dir: logs
  log_dest: 2
  no_meta: true
remote_prom: {{endpoint: "{}"}}
credential: {{user_id: "2000000005", access_key: ITACCESSKEY000005, access_secret: it-secret-000000005}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info: [{{metric_list: [{}], statistics: [Average], period: "60"}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                        FreePort(), prom.WriteUrl(), metric_list, sim.ConnectTo()));
  auto exporter = LaunchExporter(dir);

  // The start: every metric opens its cursor at once, and most of them are refused until the
  // account's rate is known.
  ASSERT_TRUE(WaitUntil([&] { return Counts(sim.Stats()).cursors >= kMetrics; }, 30s))
      << sim.Stats().dump();
  const auto from = Counts(sim.Stats());
  const auto window_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(45s);
  const auto to = Counts(sim.Stats());
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();

  exporter->Signal(SIGTERM);
  ASSERT_EQ(exporter->Wait(60s), 0) << ReadWholeFile(dir.File("run/exporter.out"));

  const double answers = static_cast<double>(to.answers - from.answers);
  const double throttled = static_cast<double>(to.throttled - from.throttled);
  const double batches_per_second = static_cast<double>(to.batches - from.batches) / seconds;
  std::printf("%.0f data answers in %.1f s, %.1f%% throttled, %.2f batches/s\n", answers, seconds,
              100 * throttled / answers, batches_per_second);
  EXPECT_LT(throttled, 0.05 * answers) << throttled << " of " << answers;
  EXPECT_GE(batches_per_second, 0.8 * kLimit);
  EXPECT_LE(batches_per_second, 1.2 * kLimit);
  // Every metric got its batches through.
  std::set<std::string> names;
  for (const auto& series : prom.Series(R"({__name__=~"NimbexVmk_m.."})"))
    names.insert(series.value("__name__", ""));
  EXPECT_EQ(names.size(), static_cast<size_t>(kMetrics));
}

}  // namespace
}  // namespace obv::it
