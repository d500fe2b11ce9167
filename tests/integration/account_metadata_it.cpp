// Account metadata end to end: the simulator serves monitored hosts (some "host-" ones in
// several monitor groups), tagged resources with system resource-group tags, resource groups,
// site-monitoring and detection tasks, with 10% of its answers throttled; the exporter's series
// in a real Prometheus must carry the labels joined from all of them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>

#include "support/cloudsim.h"
#include "support/process.h"
#include "support/prometheus.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;
using Labels = std::map<std::string, std::string>;

// Must equal the user_id in kWorld: it goes into the exporter's credential and into each series
// query.
constexpr const char* kUser = "3000000001";

// The data is chosen for its edge cases. Addresses come as a list for one host and as a
// comma-separated string for the others. One host is in six groups, listed from the highest id
// down, so the expected order cannot simply be that of the input. The tags "nbx:internal" and
// "kxq.note" must not reach a series. The detection task refers to the instance i-acct-1, so its
// series can take labels from both the task and the host.
const char* kWorld = R"(
domain: nimbex.example
regions: [rg-central-1, rg-east-1]
accounts:
  - user_id: "3000000001"
    keys: [{access_key: ITACCTKEY0000001, access_secret: it-acct-secret-0001}]
    resource_groups: [{id: rg-web, name: web}, {id: rg-edge, name: edge}]
    monitor_groups:
      - {id: 21, name: racks}
      - {id: 7, name: all-hosts}
      - {id: 30, name: g30}
      - {id: 31, name: g31}
      - {id: 32, name: g32}
      - {id: 33, name: g33}
    hosts:
      - {id: i-acct-1, region: rg-central-1, name: web-1, ips: [192.168.1.5, 47.1.2.3]}
      - {id: host-rack-1, region: rg-east-1, name: rack-1, ips: "10.0.0.8,47.9.9.9",
         groups: [21, 7]}
      - {id: host-rack-2, region: rg-east-1, name: rack-2, ips: "10.0.0.9",
         groups: [33, 32, 31, 30, 21, 7]}
    site_monitors:
      - {id: st-home, name: home, address: "https://www.example.test", type: HTTP}
    detect_tasks:
      - {id: 101, name: ping-h1, type: PING, group_id: 5, group_name: probes,
         json_data: {uri: /ping, host: h1}}
    products:
      nbx_vmk_dashboard:
        instances:
          - {id: i-acct-1, region: rg-central-1, resource_group: rg-web,
             tags: {env: prod, team: ops, "nbx:internal": hidden, "kxq.note": hidden}}
          - {id: host-rack-1, region: rg-east-1}
          - {id: host-rack-2, region: rg-east-1}
      nbx_cdn:
        instances:
          - {id: cdn.example.test, region: rg-central-1, resource_group: rg-edge,
             tags: {site: main}}
      nbx_networkmonitor:
        instances:
          - {id: st-home, dimensions: {taskId: st-home}}
      nbx_obv_detect:
        instances:
          - {id: i-acct-1, dimensions: {taskId: "101"}}
namespaces:
  nbx_vmk_dashboard:
    metrics: [{name: cpu_total, periods: [5], statistics: [Average]}]
  nbx_cdn:
    metrics: [{name: QPS, periods: [5], statistics: [Average]}]
  nbx_networkmonitor:
    metrics: [{name: ResponseTime, periods: [5], statistics: [Average],
               dimensions: [userId, taskId]}]
  nbx_obv_detect:
    metrics: [{name: Availability, periods: [5], statistics: [Average],
               dimensions: [userId, instanceId, taskId]}]
)";

// Seed 140 throttles the first host page and the first site-monitoring page (so their retries
// are exercised) and none of the first answers of the calls that the fetchers do not retry.
const std::vector<std::string> kSimFlags = {"--seed", "140", "--knob", "*.throttle=0.1"};

// Holds the chain under test: simulator, exporter and Prometheus. SetUp starts the two ends and
// writes the exporter's configuration; the test launches the exporter itself.
class AccountMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    // The world file must exist before the simulator is given its path, and both servers must
    // exist before the configuration is written, because it contains their addresses.
    dir.Write("world.yml", kWorld);
    sim = std::make_unique<CloudSim>(dir, dir.File("world.yml"), kSimFlags);
    prom = std::make_unique<Prometheus>(dir);
    dir.Write("run/configs/product.yml",
              fmt::format(R"(
serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: logs
  log_dest: 2
remote_prom: {{endpoint: "{}"}}
credential: {{user_id: "{}", access_key: ITACCTKEY0000001, access_secret: it-acct-secret-0001}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info: [{{metric_list: [cpu_total], statistics: [Average], period: "5"}}]
  - namespace: nbx_cdn
    metric_info: [{{metric_list: [QPS], statistics: [Average], period: "5"}}]
  - namespace: nbx_networkmonitor
    metric_info: [{{metric_list: [ResponseTime], statistics: [Average], period: "5"}}]
  - namespace: nbx_obv_detect
    metric_info: [{{metric_list: [Availability], statistics: [Average], period: "5"}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                          FreePort(), prom->WriteUrl(), kUser, sim->ConnectTo()));
  }

  // The label set of the series of metric `metric` whose label `key` has `value`.
  std::optional<Labels> SeriesWith(const std::string& metric, const std::string& key,
                                   const std::string& value) {
    // Doubled braces are fmt's escape for single ones. For the first host this gives
    // {__name__=~".*_cpu_total",instanceId="i-acct-1",userId="3000000001"}. Prometheus anchors the
    // pattern at both ends, so the name may have a prefix before "_cpu_total" but nothing after
    // it.
    const auto series = prom->Series(
        fmt::format(R"({{__name__=~".*_{}",{}="{}",userId="{}"}})", metric, key, value, kUser));
    // No series yet is an ordinary answer while the exporter warms up; nullopt makes the caller
    // ask again.
    if (!series.is_array() || series.empty()) return std::nullopt;
    Labels out;
    // If several series match, only the first is looked at.
    for (const auto& [k, v] : series[0].items()) out[k] = v.get<std::string>();
    return out;
  }

  // Members are destroyed in reverse order: the exporter goes first, then the servers it talks to,
  // and the directory they were all given goes last.
  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::unique_ptr<Prometheus> prom;
  std::unique_ptr<Process> exporter;
};

// Checks that want is contained in got. Further labels are no failure, which is why unwanted ones
// are tested separately. Failures are not fatal, so one run reports each wrong label.
void ExpectLabels(const Labels& got, const Labels& want, const std::string& what) {
  for (const auto& [k, v] : want) {
    auto it = got.find(k);
    if (it == got.end()) {
      ADD_FAILURE() << what << ": no label " << k;
    } else {
      EXPECT_EQ(it->second, v) << what << ": label " << k;
    }
  }
}

TEST_F(AccountMetadata, SeriesCarryTheJoinedLabels) {
  exporter = LaunchExporter(dir);

  // One expected series: metric, key and value go to SeriesWith, labels must be present with these
  // values, and the names in absent must not occur.
  struct Want {
    std::string metric, key, value;  // how the series is found
    Labels labels;
    std::vector<std::string> absent;
  };
  // Group names are ordered by numeric group id and cut at five: host-rack-2 has the ids 33, 32,
  // 31, 30, 21 and 7, which gives all-hosts (7), racks (21), g30, g31 and g32, while g33 is
  // dropped. ipgroup holds only the first address of a host, in either notation. TaskTarget is uri
  // and host joined without a separator: "/ping" and "h1" give "/pingh1".
  const std::vector<Want> wants = {
      {"cpu_total",
       "instanceId",
       "i-acct-1",
       {{"hostname", "web-1"},
        {"ipgroup", "192.168.1.5"},
        {"regionId", "rg-central-1"},
        {"tag_env", "prod"},
        {"tag_team", "ops"},
        {"rmgroup_id", "rg-web"},
        {"rmgroup_name", "web"}},
       {"__obv_group_names__"}},
      {"cpu_total",
       "instanceId",
       "host-rack-1",
       {{"hostname", "rack-1"},
        {"ipgroup", "10.0.0.8"},
        {"regionId", "rg-east-1"},
        {"__obv_group_names__", "all-hosts,racks"}},
       {}},
      {"cpu_total",
       "instanceId",
       "host-rack-2",
       {{"hostname", "rack-2"}, {"__obv_group_names__", "all-hosts,racks,g30,g31,g32"}},
       {}},
      {"QPS",
       "instanceId",
       "cdn.example.test",
       {{"tag_site", "main"}, {"rmgroup_id", "rg-edge"}, {"rmgroup_name", "edge"}},
       {"hostname"}},
      {"ResponseTime",
       "taskId",
       "st-home",
       {{"taskname", "home"}, {"taskaddr", "https://www.example.test"}},
       {}},
      {"Availability",
       "taskId",
       "101",
       {{"TaskName", "ping-h1"},
        {"TaskType", "PING"},
        {"TaskTarget", "/pingh1"},
        {"GroupId", "5"},
        {"GroupName", "probes"},
        {"hostname", "web-1"},
        {"regionId", "rg-central-1"}},
       {}},
  };
  // Keyed by value alone, so the values in wants must differ from one another; with a duplicate
  // the sizes below would never match and the wait would run to its limit.
  std::map<std::string, Labels> found;
  // The result is not checked here: after a timeout the loop below names each missing series,
  // which says more than a failed wait.
  WaitUntil(
      [&] {
        for (const auto& w : wants) {
          // The labels of the first sighting are kept and not refreshed, so a series that showed
          // up before its metadata was joined would fail the comparison.
          if (found.contains(w.value)) continue;
          if (auto labels = SeriesWith(w.metric, w.key, w.value)) found[w.value] = *labels;
        }
        return found.size() == wants.size();
      },
      120s);
  for (const auto& w : wants) {
    auto it = found.find(w.value);
    if (it == found.end()) {
      // The start of the exporter's output is added, cut to 4000 characters to keep the failure
      // readable.
      ADD_FAILURE() << "no series of " << w.key << "=" << w.value << "\n"
                    << ReadWholeFile(dir.File("run/exporter.out")).substr(0, 4000);
      continue;
    }
    ExpectLabels(it->second, w.labels, w.value);
    for (const auto& name : w.absent)
      EXPECT_FALSE(it->second.contains(name)) << w.value << " " << name;
    // The tags to be hidden are searched for by prefix among all labels, so the check does not
    // depend on how the rest of a tag key is spelled as a label.
    for (const auto& [k, v] : it->second) {
      EXPECT_FALSE(k.starts_with("tag_nbx") || k.starts_with("tag_kxq")) << w.value << " " << k;
    }
  }

  // The exporter must end by itself with code 0 within the time limit. Stopping it before the
  // counters are read also means that it adds no more requests to them.
  exporter->Signal(SIGTERM);
  EXPECT_EQ(exporter->Wait(60s), 0);

  // Throttled answers were retried where the fetchers retry; every request was signed right.
  const auto ops = sim->Stats()["operations"];
  for (const char* op :
       {"monitor:DescribeMonitoringAgentHosts", "monitor:DescribeSiteMonitorList"}) {
    // At least one refusal shows that throttling took place; more requests than refusals shows
    // that at least one request got past it.
    EXPECT_GE(ops[op]["throttled"].get<int>(), 1) << op;
    EXPECT_GT(ops[op]["requests"].get<int>(), ops[op]["throttled"].get<int>()) << op;
  }
  // Covers each operation the simulator counted, not just the two above. A counter missing from
  // the statistics is read as 0.
  for (const auto& [op, c] : ops.items()) {
    EXPECT_EQ(c.value("signature_failures", 0), 0) << op;
    EXPECT_EQ(c.value("errors", 0), 0) << op;
  }
}

}  // namespace
}  // namespace obv::it
