// One description refresh of a namespace with 5,000 instances over 30 regions, against the
// cloud simulator on 127.0.0.1 through the real HTTP transport. Reports the wall time of the
// refresh and the requests it made (counted by the simulator), with the rate limits of the
// fetch in force (10 further pages per second per region, retry pauses).
//
// Cases: page mode (memora, 50 per page) and token mode (alb, 100 per page) with the instances
// spread over the regions, and page mode with all instances in one of the 30 regions.
//
// On the 2-core development machine (requests: one group list, one region list, the pages):
//   page mode, spread      ~250 ms, 122 requests (30 regions x 4 pages; the 3 further pages of a
//                           region start 100 ms apart)
//   token mode, spread     ~100 ms,  62 requests (30 regions x 2 pages, one after the other)
//   page mode, one region  ~9.8 s,  131 requests (100 pages at 10 per second dominate)
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cloudsim/server.h"
#include "cloudsim/simulator.h"
#include "cloudsim/world.h"
#include "logs/log.h"
#include "metrics/cache/item_stores.h"
#include "metrics/cache/update_record.h"
#include "metrics/descinfo/fetch.h"
#include "metrics/metrics_loader/api_pacers.h"
#include "metrics/metrics_loader/build_client.h"
#include "metrics/metrics_loader/cache_keys.h"
#include "metrics/metrics_loader/refresh_env.h"
#include "metrics/metrics_loader/service_endpoint.h"
#include "utils/config/deployment_profile.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"
#include "utils/global_vars/runtime.h"

namespace {

using namespace obv;

constexpr int kRegions = 30;
constexpr int kInstances = 5000;

std::string RegionList() {
  std::string out = "[rg-central-1";
  for (int i = 2; i <= kRegions; ++i) out += ", rg-bench-" + std::to_string(i);
  return out + "]";
}

std::string World(const std::string& ns, bool oneRegion) {
  const std::string regions = RegionList();
  return "domain: bench.example\nregions: " + regions +
         "\naccounts:\n  - user_id: \"42\"\n    keys: [{access_key: BENCHAK, access_secret: "
         "bench-secret}]\n    products:\n      " +
         ns + ":\n        generate:\n          - {count: " + std::to_string(kInstances) +
         ", id_prefix: i-, name_prefix: n-, regions: " +
         (oneRegion ? std::string("[rg-bench-7]") : regions) + "}\n";
}

uint64_t Requests(const cloudsim::Simulator& sim) {
  const auto stats = nlohmann::json::parse(sim.StatsJson());
  uint64_t n = stats["unrouted"]["requests"].get<uint64_t>();
  for (const auto& [op, c] : stats["operations"].items()) n += c["requests"].get<uint64_t>();
  return n;
}

void Refresh(benchmark::State& state, const std::string& ns, bool oneRegion) {
  auto world = cloudsim::ParseWorld(World(ns, oneRegion));
  if (!world) {
    state.SkipWithError(world.error().text().c_str());
    return;
  }
  const auto tmp = std::filesystem::temp_directory_path() / "obv-descinfo-bench";
  std::filesystem::create_directories(tmp);
  Runtime rt;
  rt.Logger = std::get<std::shared_ptr<logs::Logger>>(
      logs::InitLogger(tmp.string(), logs::kDestFile, "Info"));
  const auto profile = *config::LoadDeploymentProfile("");
  const edgx::EdgxCarriers carriers;  // no edge nodes here

  uint64_t requests = 0;
  size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh simulator and run context per refresh: counters and cache start empty.
    auto w = std::make_shared<const cloudsim::World>(*world);
    cloudsim::Simulator sim(w, {}, RealClock());
    // Enough workers for every connection the refresh keeps open at once (one each).
    cloudsim::HttpServer server(sim, {"127.0.0.1", 0, 512, false});
    const auto port = server.Start();
    if (!port) {
      state.SkipWithError(port.error().text().c_str());
      return;
    }
    config::ObvConf conf;
    const metrics::CacheKeys keys;
    cache::UpdateRecord updates;
    cache::ItemStores stores;
    const metrics::ServiceEndpoint endpoint;
    conf.credential = {"42", "BENCHAK", "bench-secret", "rg-central-1", ""};
    conf.cloud.domain = "bench.example";
    conf.cloud.scheme = "http";
    conf.cloud.connect_to = "127.0.0.1:" + std::to_string(*port);
    config::ObvProduct product;
    product.namespace_ = ns;
    const metrics::CloudClients clients(conf, endpoint, http::DefaultTransport(), rt);
    const metrics::ApiPacers pacers(0, *rt.clock, rt.stop);
    const metrics::RefreshEnv env{rt, conf, keys, clients, pacers.Describe(), updates, *profile};
    state.ResumeTiming();

    descinfo::fetchDescInfoWrapper(
        env, {stores.gCacheDescInfo, stores.gCacheTagInfo, stores.gCacheRMInfo}, carriers, product);

    state.PauseTiming();
    requests = Requests(sim);
    items = stores.gCacheDescInfo.Size();
    server.Stop();
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["items"] = static_cast<double>(items);
  if (items != kInstances) state.SkipWithError("not every instance was described");
}

void BM_PageModeSpread(benchmark::State& s) { Refresh(s, "nbx_memora", false); }
void BM_TokenModeSpread(benchmark::State& s) { Refresh(s, "nbx_alb", false); }
void BM_PageModeOneRegion(benchmark::State& s) { Refresh(s, "nbx_memora", true); }

BENCHMARK(BM_PageModeSpread)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TokenModeSpread)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageModeOneRegion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
