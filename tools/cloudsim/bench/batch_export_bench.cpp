// How fast the simulator serves "BatchExport" pages of 1000 records from a world of 10,000
// instances: in process (parse, signature check, record generation) and over HTTP on
// 127.0.0.1 with keep-alive connections.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "cloudsim/monitor_data.h"
#include "cloudsim/server.h"
#include "cloudsim/signature.h"
#include "cloudsim/simulator.h"
#include "utils/tools/helpers.h"

namespace obv::cloudsim {
namespace {

constexpr int64_t kNowS = 1700000000;

// Time stands still, so the fixed request never becomes stale and its cursor yields the same
// records in each iteration.
class FixedClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::seconds(kNowS)); }
  bool SleepFor(std::chrono::nanoseconds, std::stop_token) override { return true; }
};

// A signed RPC request, built here the plain way (query parameters, HMAC-SHA1).
SimRequest Signed(const std::string& action, Params p) {
  p["Action"] = action;
  p["Version"] = "2019-01-01";
  p["Format"] = "JSON";
  // The same instant as kNowS. Change both together, or VerifyRpc refuses the requests once they
  // are more than 15 minutes apart.
  p["Timestamp"] = "2023-11-14T22:13:20Z";
  p["SignatureMethod"] = "HMAC-SHA1";
  p["SignatureType"] = "";
  p["SignatureVersion"] = "1.0";
  p["SignatureNonce"] = "bench";
  p["AccessKeyId"] = "BENCHKEY";
  // Added last because it covers the parameters set above; one changed after this point would
  // break the match. The method must also be the one in the request below.
  p["Signature"] = HmacSha1Base64("bench-secret&", RpcStringToSign("POST", p));
  std::string q;
  // The signature is Base64 and may hold "+", "/" and "=", which have to be escaped to survive as
  // part of a query.
  for (const auto& [k, v] : p) q += (q.empty() ? "" : "&") + QueryEncode(k) + "=" + QueryEncode(v);
  return SimRequest{"POST",
                    "export.monitor.nimbex.example",
                    "/?" + q,
                    {{"Content-Type", "application/x-www-form-urlencoded"}},
                    ""};
}

// Members are destroyed in reverse order, so the simulator goes before the clock it was given.
struct Bench {
  FixedClock clock;
  std::shared_ptr<const World> world;
  std::unique_ptr<Simulator> sim;
  SimRequest request;  // BatchExport of 1000 records, 24 h back

  Bench() {
    auto w = ParseWorld(R"(
accounts:
  - user_id: "1"
    keys: [{access_key: BENCHKEY, access_secret: bench-secret}]
    products:
      nbx_vmk_dashboard:
        generate: [{count: 10000, id_prefix: i-bench-, regions: [r1, r2, r3]}]
namespaces:
  nbx_vmk_dashboard:
    metrics: [{name: cpu_total, periods: [60], statistics: [Average, Maximum, Minimum]}]
)");
    world = std::make_shared<const World>(std::move(*w));
    sim = std::make_unique<Simulator>(world, SimOptions{}, clock);
    // Starts 86,000 seconds back, which is 1,433 whole periods of 60 seconds for 10,000 series.
    // Far more than 1000 records are due, so a page is always full.
    auto r = sim->Handle(Signed("Cursor", {{"Namespace", "nbx_vmk_dashboard"},
                                           {"Metric", "cpu_total"},
                                           {"Period", "60"},
                                           {"StartTime", std::to_string((kNowS - 86000) * 1000)}}));
    // If the answer has no "Cursor", the lookup gives null and its conversion to a string throws,
    // ending the setup here.
    const std::string cursor = nlohmann::json::parse(r.body)["Cursor"];
    request = Signed("BatchExport", {{"Namespace", "nbx_vmk_dashboard"},
                                     {"Metric", "cpu_total"},
                                     {"Cursor", cursor},
                                     {"Length", "1000"}});
  }
};

// Built on the first call and shared by both benchmarks. The calls come before the timed loops,
// which keeps the setup out of the results.
Bench& Shared() {
  static Bench b;
  return b;
}

void BM_BatchExportInProcess(benchmark::State& state) {
  auto& b = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = b.sim->Handle(b.request);
    // A refusal or a partial page would be quicker to produce and make the figures look better
    // than they are.
    if (r.items != 1000) state.SkipWithError("short batch");
    bytes += r.body.size();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchExportInProcess)->Unit(benchmark::kMicrosecond);

void BM_BatchExportHttp(benchmark::State& state) {
  auto& b = Shared();
  static HttpServer* server = nullptr;
  static int port = 0;
  // The statics outlast a run: the first one starts the server, and later runs with other thread
  // counts reuse it. The remaining threads wait below for the port.
  if (state.thread_index() == 0 && !server) {
    server = new HttpServer(*b.sim, ServerOptions{"127.0.0.1", 0, 16, false});
    port = server->Start().value_or(0);
  }
  while (port == 0) std::this_thread::yield();
  // One client per benchmark thread, so each keeps its own connection open across iterations
  // instead of measuring connection setup.
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  // Replaces the loopback address the client would send, so the server sees the same host as in
  // the in-process benchmark.
  httplib::Headers headers{{"Host", b.request.host}};
  for (auto _ : state) {
    auto res =
        client.Post(b.request.target.c_str(), headers, "", "application/x-www-form-urlencoded");
    if (!res || res->status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  // Counters are summed over the threads before the rate is taken, so this is the throughput of
  // all clients together.
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time is used because the work happens in the server's threads while the client threads
// mostly wait; their CPU time would understate the cost.
BENCHMARK(BM_BatchExportHttp)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace
}  // namespace obv::cloudsim

BENCHMARK_MAIN();
