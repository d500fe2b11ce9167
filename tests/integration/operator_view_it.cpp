// The operator's view of a running exporter: against the simulator throttling a tenth of every
// operation, /ready answers 503 until the first metadata refresh and first batches, then 200;
// /metrics passes promtool's check and its counters match what the simulator counted (calls,
// throttled answers) and what the receiver holds (points), and carries every metric the
// dashboard and alert rules of deploy/ query; the same metrics are pushed to
// the receiver; /status renders in a real headless browser (a screenshot is kept in the build
// folder).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/cloudsim.h"
#include "support/deploy_names.h"
#include "support/exposition.h"
#include "support/process.h"
#include "support/prometheus.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

const char* kWorld = R"(
domain: nimbex.example
regions: [rg-central-1]
accounts:
  - user_id: "4000000001"
    keys: [{access_key: ITOPSKEY00000001, access_secret: it-ops-secret-00001}]
    resource_groups: [{id: rg-web, name: web}]
    products:
      nbx_vmk_dashboard:
        instances:
          - {id: i-ops-1, region: rg-central-1, name: web-1, resource_group: rg-web,
             tags: {env: prod}}
          - {id: i-ops-2, region: rg-central-1, name: web-2}
namespaces:
  nbx_vmk_dashboard:
    metrics:
      - {name: cpu_total, periods: [5], statistics: [Average]}
      - {name: memory_usedutilization, periods: [5], statistics: [Average, Maximum]}
)";

// Requests and throttled answers per action, as the simulator counted them.
std::map<std::string, std::pair<int64_t, int64_t>> SimCalls(const nlohmann::json& stats) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (const auto& [op, c] : stats["operations"].items()) {
    const std::string action = op.substr(op.find(':') + 1);
    out[action].first += c.value("requests", int64_t{0});
    out[action].second += c.value("throttled", int64_t{0}) + c.value("rate_limited", int64_t{0});
  }
  return out;
}

std::map<std::string, std::pair<int64_t, int64_t>> ExporterCalls(
    const std::map<std::string, double>& samples, const std::set<std::string>& actions) {
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  for (const auto& a : actions) {
    const std::string label = "action=\"" + a + "\"";
    const auto total = static_cast<int64_t>(Sum(samples, "obv_cloud_requests_total", {label}));
    const auto throttled = static_cast<int64_t>(
        Sum(samples, "obv_cloud_requests_total", {label, "outcome=\"throttled\""}));
    if (total > 0) out[a] = {total, throttled};
  }
  return out;
}

class OperatorView : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("world.yml", kWorld);
    // A slow metric catalogue keeps the first metadata refresh going for a few seconds.
    sim = std::make_unique<CloudSim>(
        dir, dir.File("world.yml"),
        std::vector<std::string>{"--knob", "*.throttle=0.1", "--knob",
                                 "DescribeMetricMetaList.latency_ms=3000"});
    prom = std::make_unique<Prometheus>(dir);
    port = FreePort();
    dir.Write("run/configs/product.yml", fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: logs
  log_dest: 2
remote_prom: {{endpoint: "{}"}}
credential: {{user_id: "4000000001", access_key: ITOPSKEY00000001, access_secret: it-ops-secret-00001}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info:
      - {{metric_list: [cpu_total], statistics: [Average], period: "5"}}
      - {{metric_list: [memory_usedutilization], statistics: [Average, Maximum], period: "5"}}
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
selfmon: {{enabled: true, interval: 2, labels: {{env: it}}}}
)",
                                                     port, prom->WriteUrl(), sim->ConnectTo()));
    exporter = LaunchExporter(dir);
  }
  void TearDown() override {
    exporter->Signal(SIGTERM);
    EXPECT_EQ(exporter->Wait(60s), 0) << ReadWholeFile(dir.File("run/exporter.out"));
  }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::unique_ptr<Prometheus> prom;
  std::unique_ptr<Process> exporter;
  int port = 0;
};

TEST_F(OperatorView, ReadinessMetricsAndStatusPage) {
  // Not ready while the first metadata refresh runs.
  Answer first;
  ASSERT_TRUE(WaitUntil(
      [&] {
        first = Get(port, "/ready");
        return first.status != 0;
      },
      10s));
  EXPECT_EQ(first.status, 503);
  EXPECT_TRUE(first.body.starts_with("not ready: ")) << first.body;
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/ready").status == 200; }, 60s))
      << Get(port, "/ready").body;
  EXPECT_EQ(Get(port, "/ready").body, "ready");

  // Let batches and throttled calls accumulate.
  std::this_thread::sleep_for(20s);

  // promtool finds no problem in the answer.
  const std::string metrics = Get(port, "/metrics").body;
  dir.Write("metrics.txt", metrics);
  auto promtool = Process::Start(
      {.argv = {"/bin/sh", "-c", "promtool check metrics < " + dir.File("metrics.txt")},
       .output_path = dir.File("promtool.out")});
  EXPECT_EQ(promtool->Wait(30s), 0) << ReadWholeFile(dir.File("promtool.out"));
  // Every metric the dashboard and the alert rules query is in the answer.
  const auto names = MetricNamesInDeployFiles(OBV_SOURCE_DIR);
  EXPECT_GT(names.size(), 10u);
  EXPECT_EQ(NamesMissingFrom(names, metrics), std::vector<std::string>{});

  // Calls and throttled answers as the simulator counted them: compared at a moment when
  // neither side moved (the exporter idles between periods).
  bool calls_match = false;
  std::string last;
  for (int i = 0; i < 200 && !calls_match; ++i) {
    const auto before = SimCalls(sim->Stats());
    const auto samples = Samples(Get(port, "/metrics").body);
    const auto after = SimCalls(sim->Stats());
    std::set<std::string> actions;
    for (const auto& [a, c] : after) actions.insert(a);
    const auto ours = ExporterCalls(samples, actions);
    std::map<std::string, std::pair<int64_t, int64_t>> theirs;
    for (const auto& [a, c] : after) {
      if (c.first > 0) theirs[a] = c;
    }
    calls_match = before == after && ours == theirs;
    last = nlohmann::json(ours).dump() + " vs " + nlohmann::json(theirs).dump();
    if (!calls_match) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(calls_match) << last;
  const auto samples = Samples(Get(port, "/metrics").body);
  EXPECT_GT(Sum(samples, "obv_cloud_requests_total", {"outcome=\"throttled\""}), 0);
  EXPECT_GT(Sum(samples, "obv_cloud_requests_total", {"action=\"BatchExport\""}), 0);

  // Points delivered as the receiver holds them.
  bool points_match = false;
  for (int i = 0; i < 200 && !points_match; ++i) {
    const double ours = Sum(Samples(Get(port, "/metrics").body), "obv_export_points_total");
    const auto held = prom->Query(R"(sum(count_over_time({__name__=~"NimbexVmk_.+"}[1h])))");
    const double theirs = held.empty() ? 0 : std::stod(held[0]["value"][1].get<std::string>());
    const double again = Sum(Samples(Get(port, "/metrics").body), "obv_export_points_total");
    points_match = ours > 0 && ours == again && ours == theirs;
    last = fmt::format("{} delivered, {} held", ours, theirs);
    if (!points_match) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(points_match) << last;
  // Lag and metadata figures are there for every metric and kind refreshed.
  EXPECT_LT(
      Sum(samples, "obv_export_lag_seconds", {"metric=\"cpu_total\"", "collector=\"4000000001\""}),
      60);
  EXPECT_GT(Sum(samples, "obv_metadata_last_success_timestamp_seconds", {"kind=\"metric_meta\""}),
            0);
  EXPECT_EQ(Sum(samples, "obv_metadata_items", {"kind=\"metric_meta\""}), 2);
  EXPECT_EQ(Sum(samples, "obv_metadata_items", {"kind=\"tags\""}), 1);
  EXPECT_EQ(Sum(samples, "obv_remote_write_waiting_batches"), 0);
  EXPECT_EQ(Sum(samples, "obv_ready"), 1);

  // The same metrics pushed to the receiver, with the extra labels.
  EXPECT_TRUE(WaitUntil(
      [&] { return !prom->Query(R"(obv_ready{env="it",job="obv-exporter"} == 1)").empty(); }, 20s));

  // The JSON status.
  const auto status = nlohmann::json::parse(Get(port, "/status?format=json").body);
  EXPECT_EQ(status["collectors"][0]["account"], "4000000001");
  EXPECT_EQ(status["collectors"][0]["products"][0]["metrics"].size(), 2u);
  EXPECT_EQ(status["receiver"]["healthy"], true);

  // The page in a real browser: its rendered document, and a screenshot in the build folder.
  const std::string url = fmt::format("http://127.0.0.1:{}/status", port);
  const std::vector<std::string> chromium = {"/usr/bin/chromium",
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--disable-quic",
                                             "--no-first-run",
                                             "--disable-sync",
                                             "--disable-background-networking",
                                             "--disable-component-update",
                                             "--user-data-dir=" + dir.File("chromium")};
  auto dom_argv = chromium;
  dom_argv.insert(dom_argv.end(), {"--dump-dom", url});
  auto dom = Process::Start({.argv = dom_argv, .output_path = dir.File("dom.html")});
  ASSERT_EQ(dom->Wait(60s), 0) << ReadWholeFile(dir.File("dom.html"));
  const std::string rendered = ReadWholeFile(dir.File("dom.html"));
  for (const char* text : {"obv-exporter status", "Collector 4000000001", "cpu_total",
                           "memory_usedutilization", "metric_meta", "healthy", "ready"}) {
    EXPECT_NE(rendered.find(text), std::string::npos) << text << "\n" << rendered;
  }
  const std::string shot = std::string(OBV_BINARY_DIR) + "/status-page.png";
  std::remove(shot.c_str());
  auto shot_argv = chromium;
  shot_argv.insert(shot_argv.end(), {"--screenshot=" + shot, "--window-size=1280,1200", url});
  auto screenshot = Process::Start({.argv = shot_argv, .output_path = dir.File("shot.out")});
  ASSERT_EQ(screenshot->Wait(60s), 0) << ReadWholeFile(dir.File("shot.out"));
  EXPECT_TRUE(ReadWholeFile(shot).starts_with("\x89PNG")) << ReadWholeFile(dir.File("shot.out"));
}

}  // namespace
}  // namespace obv::it
