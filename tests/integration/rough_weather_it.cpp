// Everything at once: a cloud that throttles, fails and cuts answers short, a crash of the
// exporter and a receiver outage. A receiver without an out-of-order window must still end up
// with every generated point once, with its value.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>

#include "support/cloudsim.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "support/world.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPeriod = 5;

const char* kWorld = R"(
domain: nimbex.example
regions: [rg-central-1]
accounts:
  - user_id: "4000000001"
    keys: [{access_key: ITACCESSKEYW00001, access_secret: it-secret-w-000001}]
    products:
      nbx_vmk_dashboard:
        instances: [{id: i-w-1, region: rg-central-1}, {id: i-w-2, region: rg-central-1}]
      nbx_qdb_dashboard:
        instances: [{id: q-w-1, region: rg-central-1}]
namespaces:
  nbx_vmk_dashboard: {metrics: [{name: cpu_total, periods: [5]}]}
  nbx_qdb_dashboard: {metrics: [{name: MySQL_QPS, periods: [5]}]}
)";

struct Series {
  std::string name, instance, metric;
};
const std::vector<Series> kSeries = {
    {"NimbexVmk_cpu_total", "i-w-1", "cpu_total"},
    {"NimbexVmk_cpu_total", "i-w-2", "cpu_total"},
    {"NimbexQdb_MySQL_QPS", "q-w-1", "MySQL_QPS"},
};

// Rates high enough that each kind is met within the run's fifty-odd exports (at 5%, none
// in 7% of runs).
std::vector<std::string> Faults() {
  std::vector<std::string> flags;
  for (const char* op : {"Cursor", "BatchExport"}) {
    for (const char* knob : {"throttle=0.2", "error_5xx=0.1", "malformed=0.1"}) {
      flags.push_back("--knob");
      flags.push_back(fmt::format("{}.{}", op, knob));
    }
  }
  return flags;
}

TEST(RoughWeather, EveryPointOnceThroughFaultsACrashAndAnOutage) {
  ScratchDir dir;
  dir.Write("world.yml", kWorld);
  CloudSim sim(dir, dir.File("world.yml"), Faults());
  Prometheus prom(dir);
  dir.Write("run/configs/product.yml", fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: logs
  log_dest: 2
  no_meta: true
remote_prom: {{endpoint: "{}"}}
credential: {{user_id: "4000000001", access_key: ITACCESSKEYW00001, access_secret: it-secret-w-000001}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info: [{{metric_list: [cpu_total], statistics: [Average], period: "5"}}]
  - namespace: nbx_qdb_dashboard
    metric_info: [{{metric_list: [MySQL_QPS], statistics: [Average], period: "5"}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                                                   FreePort(), prom.WriteUrl(), sim.ConnectTo()));
  const int64_t start = NowSeconds();
  auto exporter = LaunchExporter(dir);
  std::this_thread::sleep_for(20s);
  exporter->Signal(SIGKILL);
  exporter->Wait(10s);
  std::this_thread::sleep_for(5s);
  exporter = LaunchExporter(dir);
  std::this_thread::sleep_for(10s);
  prom.Stop();
  std::this_thread::sleep_for(60s);
  prom.Start();
  // The writer's backoff is at most 30 s; then the tasks catch up through the faults.
  std::this_thread::sleep_for(60s);
  const int64_t until = NowSeconds() - 3 * kPeriod - 6;
  exporter->Signal(SIGTERM);
  EXPECT_EQ(exporter->Wait(60s), 0);

  for (const auto& s : kSeries) {
    std::map<int64_t, double> got;
    for (const auto& series : prom.Samples(
             fmt::format(R"({}{{instanceId="{}",userId="4000000001"}})", s.name, s.instance),
             start - 120, NowSeconds() + 60)) {
      for (const auto& v : series["values"]) {
        const auto t = static_cast<int64_t>(v[0].get<double>());
        EXPECT_FALSE(got.contains(t)) << s.instance << " twice at " << t;
        got[t] = std::stod(v[1].get<std::string>());
      }
    }
    // Every sample is a generated point with its value ...
    for (const auto& [t, v] : got) {
      EXPECT_EQ(t % kPeriod, 0) << s.instance;
      EXPECT_NEAR(v, SimValue(s.instance, s.metric, "Average", t * 1000, kPeriod), 1e-9)
          << s.instance << " t=" << t;
    }
    // ... and no point of the window is missing: the first cursor reaches five periods back.
    int64_t expected = 0;
    for (int64_t t = (start - 4 * kPeriod) / kPeriod * kPeriod; t + kPeriod <= until;
         t += kPeriod, ++expected) {
      EXPECT_TRUE(got.contains(t)) << s.name << " " << s.instance << " missing t=" << t
                                   << " (start " << start << ", until " << until << ")";
    }
    EXPECT_GT(expected, 25) << s.instance;
  }
  // Every kind of fault was met (the cursors, kept across the crash, are opened only a few
  // times).
  const auto exports = sim.Stats()["operations"]["monitor:BatchExport"];
  for (const char* fault : {"throttled", "server_errors", "malformed"})
    EXPECT_GT(exports.value(fault, uint64_t{0}), 0u) << fault << " " << exports.dump();
}

}  // namespace
}  // namespace obv::it
