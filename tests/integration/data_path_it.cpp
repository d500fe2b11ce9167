// The data path with real processes: the simulator serves an account, the exporter pulls two
// namespaces and writes into a real Prometheus, which must hold every generated point of the
// window with the right name, labels, value and time, once; also across a receiver outage.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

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
  - user_id: "2000000001"
    keys: [{access_key: ITACCESSKEY000001, access_secret: it-secret-000000001}]
    products:
      nbx_vmk_dashboard:
        instances:
          - {id: i-it-1, region: rg-central-1, name: one}
          - {id: i-it-2, region: rg-central-1, name: two}
      nbx_qdb_dashboard:
        instances:
          - {id: q-it-1, region: rg-central-1, name: db}
namespaces:
  nbx_vmk_dashboard:
    metrics:
      - {name: cpu_total, periods: [5], statistics: [Average, Maximum]}
  nbx_qdb_dashboard:
    metrics:
      - {name: MySQL_QPS, periods: [5], statistics: [Average]}
)";

struct Expected {
  std::string name;      // series name
  std::string instance;  // instanceId label and the simulator's series key
  std::string metric;
  std::string stat;
  std::string val_label;  // empty: no val_label
};

const std::vector<Expected> kSeries = {
    {"NimbexVmk_cpu_total", "i-it-1", "cpu_total", "Average", "Average"},
    {"NimbexVmk_cpu_total", "i-it-1", "cpu_total", "Maximum", "Maximum"},
    {"NimbexVmk_cpu_total", "i-it-2", "cpu_total", "Average", "Average"},
    {"NimbexVmk_cpu_total", "i-it-2", "cpu_total", "Maximum", "Maximum"},
    {"NimbexQdb_MySQL_QPS", "q-it-1", "MySQL_QPS", "Average", ""},
};

class DataPath : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("world.yml", kWorld);
    sim = std::make_unique<CloudSim>(dir, dir.File("world.yml"));
    prom = std::make_unique<Prometheus>(dir);
    dir.Write("run/configs/product.yml",
              fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: logs
  log_dest: 2
  no_meta: true
remote_prom: {{endpoint: "{}"}}
credential: {{user_id: "2000000001", access_key: ITACCESSKEY000001, access_secret: it-secret-000000001}}
datatag: [{{key: env, val: it}}]
products:
  - namespace: nbx_vmk_dashboard
    metric_info: [{{metric_list: [cpu_total], statistics: [Average, Maximum], period: "5"}}]
  - namespace: nbx_qdb_dashboard
    metric_info: [{{metric_list: [MySQL_QPS], statistics: [Average], period: "5"}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                          FreePort(), prom->WriteUrl(), sim->ConnectTo()));
  }

  void StartExporter() { exporter = LaunchExporter(dir); }

  // The samples of one series in [from, to] as time -> value.
  std::map<int64_t, double> SamplesOf(const Expected& e, int64_t from, int64_t to) {
    std::string selector =
        fmt::format(R"({}{{instanceId="{}",userId="2000000001",env="it")", e.name, e.instance);
    if (!e.val_label.empty()) selector += fmt::format(R"(,val_label="{}")", e.val_label);
    selector += "}";
    std::map<int64_t, double> out;
    for (const auto& series : prom->Samples(selector, from, to)) {
      for (const auto& v : series["values"]) {
        const auto t = static_cast<int64_t>(v[0].get<double>());
        EXPECT_FALSE(out.contains(t)) << e.name << " " << e.instance << " twice at " << t;
        out[t] = std::stod(v[1].get<std::string>());
      }
    }
    return out;
  }

  // Every slot whose period ended before `until` and began at or after `from` is in the
  // receiver with the simulator's value.
  void ExpectEveryPoint(int64_t from, int64_t until) {
    for (const auto& e : kSeries) {
      const auto got = SamplesOf(e, from - 60, until + 60);
      int64_t expected = 0;
      for (int64_t t = (from + kPeriod - 1) / kPeriod * kPeriod; t + kPeriod <= until;
           t += kPeriod) {
        ++expected;
        auto it = got.find(t);
        ASSERT_NE(it, got.end()) << e.name << " " << e.instance << " " << e.stat
                                 << " missing t=" << t;
        EXPECT_NEAR(it->second, SimValue(e.instance, e.metric, e.stat, t * 1000, kPeriod), 1e-9)
            << e.name << " " << e.instance << " t=" << t;
      }
      EXPECT_GT(expected, 3);
      // Nothing but generated points: every sample has the simulator's value.
      for (const auto& [t, v] : got) {
        EXPECT_EQ(t % kPeriod, 0);
        EXPECT_NEAR(v, SimValue(e.instance, e.metric, e.stat, t * 1000, kPeriod), 1e-9) << t;
      }
    }
  }

  void StopExporter() {
    exporter->Signal(SIGTERM);
    ASSERT_EQ(exporter->Wait(60s), 0) << ReadWholeFile(dir.File("run/exporter.out"));
  }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::unique_ptr<Prometheus> prom;
  std::unique_ptr<Process> exporter;
};

TEST_F(DataPath, EveryPointOnceWithItsLabels) {
  const int64_t start = NowSeconds();
  StartExporter();
  std::this_thread::sleep_for(25s);
  const int64_t until = NowSeconds() - 2 * kPeriod - 6;  // the exporter asks again within 5 to 10 s
  // The first cursor starts five periods before the start.
  ExpectEveryPoint(start - 5 * kPeriod + kPeriod, until);
  StopExporter();
  const auto stats = sim->Stats();
  for (const auto& [op, counters] : stats["operations"].items()) {
    EXPECT_EQ(counters.value("signature_failures", 0), 0) << op;
  }
}

TEST_F(DataPath, ReceiverOutageLosesNothing) {
  const int64_t start = NowSeconds();
  StartExporter();
  std::this_thread::sleep_for(8s);
  prom->Stop();
  std::this_thread::sleep_for(30s);
  prom->Start();
  // The writer retries with a backoff of at most 30 s; then the tasks catch up.
  std::this_thread::sleep_for(45s);
  const int64_t until = NowSeconds() - 2 * kPeriod - 6;
  ExpectEveryPoint(start - 5 * kPeriod + kPeriod, until);
  StopExporter();
}

}  // namespace
}  // namespace obv::it
