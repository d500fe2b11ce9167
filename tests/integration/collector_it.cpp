// Two collectors (two accounts) with three products each, through stop and restart: the stop
// sequence, the shared progress file, and no point lost or doubled across a SIGTERM or a kill -9.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "support/cloudsim.h"
#include "support/process.h"
#include "support/prometheus.h"
#include "support/world.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kPeriod = 5;

std::string AccountWorld(const std::string& uid, const std::string& ak, const std::string& sk,
                         const std::string& p) {
  return fmt::format(R"(
  - user_id: "{0}"
    keys: [{{access_key: {1}, access_secret: {2}}}]
    products:
      nbx_vmk_dashboard:
        instances: [{{id: i-{3}-1, region: rg-central-1}}, {{id: i-{3}-2, region: rg-central-1}}]
      nbx_qdb_dashboard:
        instances: [{{id: q-{3}-1, region: rg-central-1}}]
      nbx_memora:
        instances: [{{id: r-{3}-1, region: rg-central-1}}]
)",
                     uid, ak, sk, p);
}

struct SeriesSpec {
  std::string name, uid, instance, metric, stat;
};

std::vector<SeriesSpec> AllSeries() {
  std::vector<SeriesSpec> out;
  for (const auto& [uid, p] : {std::pair{"3000000001", "a"}, std::pair{"3000000002", "b"}}) {
    for (const char* i : {"-1", "-2"})
      out.push_back(
          {"NimbexVmk_cpu_total", uid, fmt::format("i-{}{}", p, i), "cpu_total", "Average"});
    out.push_back({"NimbexQdb_MySQL_QPS", uid, fmt::format("q-{}-1", p), "MySQL_QPS", "Average"});
    out.push_back({"NimbexMemora_CpuUsage", uid, fmt::format("r-{}-1", p), "CpuUsage", "Average"});
  }
  return out;
}

class Collector : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("world.yml",
              "domain: nimbex.example\nregions: [rg-central-1]\naccounts:" +
                  AccountWorld("3000000001", "ITACCESSKEYA00001", "it-secret-a-000001", "a") +
                  AccountWorld("3000000002", "ITACCESSKEYB00001", "it-secret-b-000001", "b") + R"(
namespaces:
  nbx_vmk_dashboard: {metrics: [{name: cpu_total, periods: [5]}]}
  nbx_qdb_dashboard: {metrics: [{name: MySQL_QPS, periods: [5]}]}
  nbx_memora: {metrics: [{name: CpuUsage, periods: [5]}]}
)");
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
credential: {{user_id: "3000000001", access_key: ITACCESSKEYA00001, access_secret: it-secret-a-000001}}
credential_list:
  - {{user_id: "3000000002", access_key: ITACCESSKEYB00001, access_secret: it-secret-b-000001}}
products:
  - namespace: nbx_vmk_dashboard
    period: "5"
    metric_info: [{{metric_list: [cpu_total], statistics: [Average]}}]
  - namespace: nbx_qdb_dashboard
    period: "5"
    metric_info: [{{metric_list: [MySQL_QPS], statistics: [Average]}}]
  - namespace: nbx_memora
    period: "5"
    metric_info: [{{metric_list: [CpuUsage], statistics: [Average]}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                          FreePort(), prom->WriteUrl(), sim->ConnectTo()));
  }

  void Start() { exporter = LaunchExporter(dir); }

  std::string Log() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir.File("run/logs"), ec)) {
      if (e.path().filename().string().starts_with("obv.log."))
        all += ReadWholeFile(e.path().string());
    }
    return all;
  }

  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
  }

  void ExpectEveryPoint(int64_t from, int64_t until) {
    for (const auto& s : AllSeries()) {
      const auto result = prom->Samples(
          fmt::format(R"({}{{instanceId="{}",userId="{}"}})", s.name, s.instance, s.uid), from - 60,
          until + 60);
      std::map<int64_t, double> got;
      for (const auto& series : result) {
        for (const auto& v : series["values"]) {
          const auto t = static_cast<int64_t>(v[0].get<double>());
          EXPECT_FALSE(got.contains(t)) << s.instance << " twice at " << t;
          got[t] = std::stod(v[1].get<std::string>());
        }
      }
      int64_t n = 0;
      for (int64_t t = (from + kPeriod - 1) / kPeriod * kPeriod; t + kPeriod <= until;
           t += kPeriod, ++n) {
        auto it = got.find(t);
        ASSERT_NE(it, got.end()) << s.name << " " << s.instance << " missing t=" << t << " (from "
                                 << from << " until " << until << ")";
        EXPECT_NEAR(it->second, SimValue(s.instance, s.metric, s.stat, t * 1000, kPeriod), 1e-9);
      }
      EXPECT_GT(n, 10) << s.instance;
    }
  }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::unique_ptr<Prometheus> prom;
  std::unique_ptr<Process> exporter;
};

TEST_F(Collector, StopSaveAndResume) {
  const int64_t start = NowSeconds();
  Start();
  std::this_thread::sleep_for(20s);
  exporter->Signal(SIGTERM);
  ASSERT_EQ(exporter->Wait(60s), 0);

  // The stop sequence, both collectors in it.
  const std::string log = Log();
  size_t pos = 0;
  for (const char* line : {"----- rcv stop siganl", "----- set stop flag", "FetchMetricLast done",
                           "----- all routine stop done", "close signal caught",
                           "Server closed under request", "[ERROR] PID:"}) {
    const size_t at = log.find(line, pos);
    ASSERT_NE(at, std::string::npos) << line;
    pos = at;
  }
  // The server closes while the shutdown runs: both lines come between these two.
  EXPECT_GT(log.find("shutdown server normal"), log.find("close signal caught"));
  EXPECT_LT(log.find("shutdown server normal"), log.find("[ERROR] PID:"));
  EXPECT_EQ(Count("FetchMetricLast queryMeta stop"), 2u);
  EXPECT_EQ(Count("FetchMetricLast done"), 2u);

  // The progress file holds the cursors of both accounts.
  const auto progress = nlohmann::json::parse(ReadWholeFile(dir.File("run/logs/SavePoint.data")));
  for (const char* uid : {"3000000001", "3000000002"}) {
    for (const char* key :
         {"nbx_vmk_dashboard:cpu_total", "nbx_qdb_dashboard:MySQL_QPS", "nbx_memora:CpuUsage"}) {
      const std::string k = fmt::format("cursor:{}:{}", uid, key);
      ASSERT_TRUE(progress.contains(k)) << k;
      EXPECT_FALSE(progress[k].get<std::string>().empty()) << k;
    }
  }

  // Down for longer than a new cursor would reach back (five periods): only the saved cursors
  // bridge the gap.
  std::this_thread::sleep_for(40s);
  Start();
  std::this_thread::sleep_for(25s);
  const int64_t until = NowSeconds() - 2 * kPeriod - 6;
  ExpectEveryPoint(start - 4 * kPeriod, until);
  EXPECT_GE(Count("FetchMetricLast load progress done len:6"), 2u);
  exporter->Signal(SIGTERM);
  EXPECT_EQ(exporter->Wait(60s), 0);
}

// The metrics (account:namespace:metric) whose backlog the process started at `since` has
// delivered: after its batches it found nothing new.
std::set<std::string> CaughtUp(const std::string& log, int64_t since) {
  static const std::regex line(R"(get all data currently:(\d+:\w+:\w+):(\d+))");
  std::set<std::string> out;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    if (std::stoll((*it)[2].str()) >= since) out.insert((*it)[1].str());
  }
  return out;
}

TEST_F(Collector, KillNineLosesNothing) {
  const int64_t start = NowSeconds();
  Start();
  std::this_thread::sleep_for(20s);
  exporter->Signal(SIGKILL);
  exporter->Wait(10s);
  // Down for longer than a new cursor would reach back (five periods): only the cursors that
  // reached the file before the kill bridge the gap.
  std::this_thread::sleep_for(40s);

  // Killed again right after the backlog was delivered, as soon as the cursors of its last
  // batches reached the file (within a second, without waiting for a checkpoint). A receiver
  // without an out-of-order window refuses a request with any sample older than its series'
  // newest, so a restart that repeated the backlog would lose the new points sent with it.
  // Each collector writes its own cursors once a second: the first write after catching up may
  // be the other collector's, so the kill waits for one that every writer has had a turn before.
  const int64_t restarted = NowSeconds();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return CaughtUp(Log(), restarted).size() == 6; }, 60s)) << Log();
  const auto every_writer_saved = std::filesystem::file_time_type::clock::now() + 1500ms;
  const std::string progress = dir.File("run/logs/SavePoint.data");
  ASSERT_TRUE(WaitUntil(
      [&] { return std::filesystem::last_write_time(progress) > every_writer_saved; }, 15s));
  exporter->Signal(SIGKILL);
  exporter->Wait(10s);
  std::this_thread::sleep_for(7s);  // a new period meanwhile

  Start();
  std::this_thread::sleep_for(30s);
  const int64_t until = NowSeconds() - 2 * kPeriod - 6;
  ExpectEveryPoint(start - 4 * kPeriod, until);
  exporter->Signal(SIGTERM);
  EXPECT_EQ(exporter->Wait(60s), 0);
}

}  // namespace
}  // namespace obv::it
