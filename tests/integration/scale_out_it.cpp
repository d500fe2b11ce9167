// Replicas that share one configuration: split by OBV_SHARD_COUNT, every account's points come
// from exactly one replica, each replica keeps its own progress file, and going from 3 to 4
// replicas moves only the accounts the new replica wins. Two replicas of one shard write the
// same samples, which a deduplicating receiver keeps once; when one is killed the other carries
// on without a gap.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/cloudsim.h"
#include "support/exposition.h"
#include "support/process.h"
#include "support/victoria_metrics.h"
#include "support/world.h"
#include "utils/shard/shard.h"

namespace obv::it {
namespace {

using namespace std::chrono_literals;

constexpr int kAccounts = 7;
constexpr int64_t kPeriod = 5;

std::string Account(int i) { return fmt::format("500000000{}", i + 1); }
std::string Key(int i) { return fmt::format("ITSHARDKEY00000{}", i + 1); }
std::string Instance(int i) { return fmt::format("i-shard-{}", i + 1); }

std::string World() {
  std::string w = "domain: nimbex.example\nregions: [rg-central-1]\naccounts:\n";
  for (int i = 0; i < kAccounts; ++i) {
    w += fmt::format(
        "  - user_id: \"{}\"\n    keys: [{{access_key: {}, access_secret: it-shard-secret-{}}}]\n"
        "    products: {{nbx_vmk_dashboard: {{instances: [{{id: {}, region: rg-central-1}}]}}}}\n",
        Account(i), Key(i), i + 1, Instance(i));
  }
  w += "namespaces:\n  nbx_vmk_dashboard:\n    metrics:\n"
       "      - {name: cpu_total, periods: [5], statistics: [Average]}\n";
  return w;
}

// One configuration for every replica: all seven credentials.
std::string Config(int port, const std::string& write_url, const std::string& log_dir,
                   const std::string& connect_to) {
  std::string c = fmt::format(R"(serverconf:
  service_endpoint: export.monitor.nimbex.example
  port: {}
  log_dir: {}
  log_dest: 2
  no_meta: true
remote_prom: {{endpoint: "{}"}}
products:
  - namespace: nbx_vmk_dashboard
    metric_info: [{{metric_list: [cpu_total], statistics: [Average], period: "5"}}]
cloud: {{domain: nimbex.example, scheme: http, connect_to: "{}"}}
)",
                              port, log_dir, write_url, connect_to);
  for (int i = 0; i < kAccounts; ++i) {
    if (i == 1) c += "credential_list:\n";
    c += fmt::format("{}{{user_id: \"{}\", access_key: {}, access_secret: it-shard-secret-{}}}\n",
                     i == 0 ? "credential: " : "  - ", Account(i), Key(i), i + 1);
  }
  return c;
}

class ScaleOut : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("world.yml", World());
    sim = std::make_unique<CloudSim>(dir, dir.File("world.yml"));
  }

  // Starts a replica in its own folder with the given environment.
  void Launch(const std::string& name, const std::string& conf,
              std::map<std::string, std::string> env) {
    dir.Write(name + "/configs/product.yml", conf);
    replicas[name] = LaunchExporter(dir, name, std::move(env));
  }
  // The same with its own host name, as a StatefulSet pod has (a UTS namespace of its own),
  // when this machine lets the test make one; false when it does not.
  bool LaunchAsHost(const std::string& name, const std::string& conf,
                    std::map<std::string, std::string> env, const std::string& host) {
    if (std::system("unshare --uts true >/dev/null 2>&1") != 0) return false;
    dir.Write(name + "/configs/product.yml", conf);
    ProcessOptions o;
    o.argv = {
        "/usr/bin/unshare",        "--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$1\"", host,
        BinaryPath("obv-exporter")};
    o.cwd = dir.File(name);
    o.output_path = dir.File(name + "/exporter.out");
    o.env = std::move(env);
    replicas[name] = Process::Start(o);
    return true;
  }
  void StopAll() {
    for (auto& [name, proc] : replicas) proc->Signal(SIGTERM);
    for (auto& [name, proc] : replicas) {
      EXPECT_EQ(proc->Wait(60s), 0) << name << "\n"
                                    << ReadWholeFile(dir.File(name + "/exporter.out"));
    }
    replicas.clear();
  }

  ScratchDir dir;
  std::unique_ptr<CloudSim> sim;
  std::map<std::string, std::unique_ptr<Process>> replicas;
};

// account -> the replica labels its series arrived with, for replicas whose label starts with
// `run`.
std::map<std::string, std::set<std::string>> SendersByAccount(const VictoriaMetrics& vm,
                                                              const std::string& run) {
  vm.Flush();
  std::map<std::string, std::set<std::string>> out;
  for (const auto& s : vm.Series("{__name__=\"NimbexVmk_cpu_total\"}")) {
    const std::string replica = s.value("replica", "");
    if (replica.starts_with(run)) out[s.value("userId", "")].insert(replica);
  }
  return out;
}

TEST_F(ScaleOut, EveryAccountFromExactlyOneReplicaAndFewMovesWhenOneIsAdded) {
  VictoriaMetrics vm(dir);
  // One folder for every replica's progress file: each must keep its own.
  const std::string state = dir.File("state");

  std::map<std::string, int64_t> owner3, owner4;
  for (const int count : {3, 4}) {
    bool by_host_name = false;
    for (int i = 0; i < count; ++i) {
      const std::string label = fmt::format("{}-{}", count, i);
      const std::string conf =
          Config(FreePort(), vm.WriteUrl({"replica=" + label}), state, sim->ConnectTo());
      // The last replica takes its index from its host name, as a pod of a StatefulSet does.
      if (i == count - 1 && (by_host_name = LaunchAsHost(
                                 "r" + label, conf, {{"OBV_SHARD_COUNT", std::to_string(count)}},
                                 fmt::format("obv-exporter-{}", i)))) {
        continue;
      }
      if (i == count - 1)
        std::cout << "no UTS namespace here: replica " << i << " gets OBV_SHARD_INDEX\n";
      Launch("r" + label, conf,
             {{"OBV_SHARD_COUNT", std::to_string(count)}, {"OBV_SHARD_INDEX", std::to_string(i)}});
    }
    const std::string run = fmt::format("{}-", count);
    std::map<std::string, std::set<std::string>> senders;
    ASSERT_TRUE(WaitUntil(
        [&] {
          senders = SendersByAccount(vm, run);
          return senders.size() == kAccounts;
        },
        90s))
        << senders.size() << " accounts arrived";
    std::this_thread::sleep_for(2 * std::chrono::seconds(kPeriod));  // more batches, if any
    senders = SendersByAccount(vm, run);
    StopAll();

    if (by_host_name) {
      std::string logs;  // the replicas share the log folder
      for (const auto& f : std::filesystem::directory_iterator(state)) {
        if (f.path().filename().string().starts_with("obv.log.")) logs += ReadWholeFile(f.path());
      }
      EXPECT_NE(logs.find(fmt::format("shard index:{0}, count:{1} (index from host name "
                                      "obv-exporter-{0}, count from OBV_SHARD_COUNT)",
                                      count - 1, count)),
                std::string::npos);
    }
    auto& owners = count == 3 ? owner3 : owner4;
    for (int a = 0; a < kAccounts; ++a) {
      const auto& from = senders[Account(a)];
      ASSERT_EQ(from.size(), 1u) << Account(a) << " came from " << from.size() << " replicas";
      owners[Account(a)] = std::stoll(from.begin()->substr(run.size()));
      EXPECT_EQ(owners[Account(a)], shard::OwnerOf(Account(a), Key(a), count)) << Account(a);
    }
    // Each replica's progress file holds the cursors of its own accounts only.
    for (int i = 0; i < count; ++i) {
      const std::string file =
          state + (i == 0 ? std::string("/SavePoint.data") : fmt::format("/SavePoint.{}.data", i));
      const auto cursors = nlohmann::json::parse(ReadWholeFile(file), nullptr, false);
      ASSERT_TRUE(cursors.is_object()) << file;
      for (const auto& [key, cursor] : cursors.items()) {
        for (int a = 0; a < kAccounts; ++a) {
          if (key.find(":" + Account(a) + ":") == std::string::npos) continue;
          // A file may still hold the cursors its replica had before the split changed.
          if (count == 3 || owner3[Account(a)] != i) {
            EXPECT_EQ(owners[Account(a)], i) << file << " holds " << key;
          }
        }
      }
    }
  }
  int moved = 0;
  for (const auto& [account, before] : owner3) {
    if (owner4[account] == before) continue;
    ++moved;
    EXPECT_EQ(owner4[account], 3) << account << " moved between old replicas";
  }
  EXPECT_LE(moved, 3);
}

// Two replicas of one shard into a receiver that drops exact duplicates: one sample per series
// and time; killing one leaves no gap.
TEST_F(ScaleOut, TwoReplicasOfOneShardDeduplicateAndCoverEachOther) {
  VictoriaMetrics vm(dir, {"-dedup.minScrapeInterval=1ms"});
  std::vector<int> accounts;  // those of shard 0 of 2
  for (int a = 0; a < kAccounts; ++a) {
    if (shard::OwnerOf(Account(a), Key(a), 2) == 0) accounts.push_back(a);
  }
  ASSERT_FALSE(accounts.empty());

  const int64_t start = NowSeconds();
  const std::map<std::string, std::string> env = {{"OBV_SHARD_COUNT", "2"},
                                                  {"OBV_SHARD_INDEX", "0"}};
  std::map<std::string, int> ports;
  for (const std::string name : {"a", "b"}) {
    ports[name] = FreePort();
    Launch(name, Config(ports[name], vm.WriteUrl(), "logs", sim->ConnectTo()), env);
  }
  // Both deliver the same points (the receiver keeps one of each).
  const auto Delivered = [](int port) {
    return Sum(Samples(Get(port, "/metrics").body), "obv_export_points_total");
  };
  ASSERT_TRUE(
      WaitUntil([&] { return Delivered(ports["a"]) > 0 && Delivered(ports["b"]) > 0; }, 60s));
  std::this_thread::sleep_for(15s);
  replicas["a"]->Signal(SIGKILL);
  replicas["a"]->Wait(10s);
  const int64_t killed = NowSeconds();
  std::this_thread::sleep_for(25s);
  const int64_t until = NowSeconds() - 2 * kPeriod - 6;
  vm.Flush();

  for (const int a : accounts) {
    const std::string selector = fmt::format(
        "NimbexVmk_cpu_total{{userId=\"{}\",instanceId=\"{}\"}}", Account(a), Instance(a));
    const auto series = vm.Export(selector);
    ASSERT_EQ(series.size(), 1u) << selector;
    std::set<int64_t> seen;
    for (const auto& [t, v] : series[0]) {
      EXPECT_TRUE(seen.insert(t).second) << selector << " twice at " << t;
      EXPECT_NEAR(v, SimValue(Instance(a), "cpu_total", "Average", t * 1000, kPeriod), 1e-9) << t;
    }
    // Every period from the first cursor's start until now, across the kill.
    for (int64_t t = (start - 4 * kPeriod + kPeriod - 1) / kPeriod * kPeriod; t + kPeriod <= until;
         t += kPeriod) {
      EXPECT_TRUE(seen.contains(t))
          << selector << " missing t=" << t << " (killed at " << killed << ")";
    }
    EXPECT_GT(*seen.rbegin(), killed + kPeriod) << selector << ": nothing after the kill";
  }
  replicas.erase("a");
  StopAll();
}

}  // namespace
}  // namespace obv::it
