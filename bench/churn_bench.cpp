// Memory of one collector under instance churn: 10,000 instances, all replaced by new ones
// every simulated hour, for 48 simulated hours on a simulated clock.
//
// Each hour a metadata refresh stores the description, five tags and the resource group of the
// new instances and takes those of the departed ones out of the stores; every period (10
// minutes) each live instance brings one point, in batches of 1,000 records that go through
// parsing, the duplicate filter, the enrichment lookups and formatting, as the pull tasks do
// (nothing is sent); after each period the metadata loop's pruning step runs. Counters: heap
// bytes in use after hour 1 and after hour 48, and per live series. The program fails when the
// heap after hour 48 is more than 10% above the heap after hour 1.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account_items.h"
#include "logs/log.h"
#include "metrics/batch/batch_export.h"
#include "metrics/batch/parse.h"
#include "metrics/cache/item_stores.h"
#include "metrics/collector/cache_pruner.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/namespace/namespace_rules.h"

namespace {

using namespace obv;

constexpr int kInstances = 10000;
constexpr int kHours = 48;
constexpr int kBatch = 1000;
constexpr int64_t kPeriod = 600;  // seconds
constexpr int64_t kStart = 1700000000;
constexpr const char* kNamespace = "nbx_qdb_dashboard";
constexpr const char* kUser = "1234567890123456";

bool g_failed = false;

// Simulated time: moves only when the benchmark sets it.
class SimClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return now_; }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token) override {
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    return true;
  }
  void Set(int64_t unix_seconds) {
    now_ = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
  }

 private:
  std::chrono::system_clock::time_point now_;
};

// Heap bytes in use, large blocks (mapped on their own) included.
size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string InstanceId(int hour, int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "rm-h%02dq8x7z%06dk", hour, i);
  return buf;
}

struct Account {
  SimClock clock;
  Runtime app;
  std::shared_ptr<const config::DeploymentProfile> profile = *config::LoadDeploymentProfile("");
  config::ObvNamespaceConf rules;
  config::ObvConf conf;
  cache::ItemStores stores;
  metrics_sender::DuplicateFilter filter;
  metrics::CachePruner pruner{filter, stores};
  metrics::ServiceEndpoint endpoint;
  const metrics::ParseContext parse{rules, conf, endpoint};
  const Result<metrics_writer::MetricWriterClient> no_client{std::unexpected(Error("none"))};
  const metrics_sender::SeriesSink sink{filter, stores, conf, profile.get(), no_client};
  obvmetrics::obvMetricQueryDim q;
  metrics::BatchExportDecoder decoder;
  std::string dir =
      (std::filesystem::temp_directory_path() / ("obv-churn-" + std::to_string(::getpid())))
          .string();

  Account() {
    std::filesystem::create_directories(dir);
    app.clock = &clock;
    app.Logger =
        std::get<std::shared_ptr<logs::Logger>>(logs::InitLogger(dir, logs::kDestFile, "Error"));
    rules = *config::LoadNamespaceConf(std::string(nmsp::BuiltinNamespaceRules()), app);
    conf.credential.user_id = kUser;
    conf.datatag = {{"dc", "east-1"}};
    q.Product.namespace_ = kNamespace;
    q.Metric = "CpuUsage";
    q.FmtStatistics = {"Average"};
    q.Period = std::to_string(kPeriod);
  }
  ~Account() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The refresh of the hour: the new instances' items in, the departed ones' out.
  void Refresh(int hour) {
    for (int i = 0; i < kInstances; ++i) {
      const std::string id = InstanceId(hour, i);
      obv::bench::StoreInstanceItems(stores, id, i);
      if (hour > 0) {
        const std::string gone = InstanceId(hour - 1, i);
        stores.gCacheDescInfo.Erase(gone);
        stores.gCacheTagInfo.Erase(gone);
        stores.gCacheRMInfo.Erase(gone);
      }
    }
  }

  // One batch of records [first, first + kBatch) of the hour's instances at time t.
  void Batch(int hour, int first, int64_t t) {
    std::string body = R"({"Code":200,"Success":true,"Length":1000,"DataResults":[)";
    for (int i = first; i < first + kBatch; ++i) {
      if (i > first) body += ',';
      body += R"({"Timestamp":)" + std::to_string(t * 1000) +
              R"(,"Dimensions":[{"Label":"userId","Value":")" + kUser +
              R"("},{"Label":"instanceId","Value":")" + InstanceId(hour, i) +
              R"("}],"Measurements":{"Average":)" + std::to_string(i % 100) + "}}";
    }
    body += "]}";
    auto resp = decoder.Decode(body);
    if (!resp) return;
    auto list = metrics::cursorDataParse(parse, *resp, q, app);
    metrics_sender::SeriesBuilder builder(sink, list, q, app);
    for (const auto& p : list.points) benchmark::DoNotOptimize(builder.Next(p));
  }

  void Hour(int hour) {
    const int64_t start = kStart + hour * 3600;
    clock.Set(start);
    Refresh(hour);
    for (int64_t t = start; t < start + 3600; t += kPeriod) {
      clock.Set(t);
      for (int first = 0; first < kInstances; first += kBatch) Batch(hour, first, t);
      pruner.Step(t);
    }
  }
};

void BM_InstanceChurn(benchmark::State& state) {
  for (auto _ : state) {
    const size_t base = HeapInUse();
    auto* account = new Account();
    size_t hour1 = 0, hour48 = 0;
    for (int h = 0; h < kHours; ++h) {
      account->Hour(h);
      if (h == 0) hour1 = HeapInUse() - base;
    }
    hour48 = HeapInUse() - base;
    delete account;

    state.counters["heap_hour1_bytes"] = static_cast<double>(hour1);
    state.counters["heap_hour48_bytes"] = static_cast<double>(hour48);
    state.counters["bytes_per_series_hour1"] = static_cast<double>(hour1) / kInstances;
    state.counters["bytes_per_series_hour48"] = static_cast<double>(hour48) / kInstances;
    state.counters["growth"] = static_cast<double>(hour48) / static_cast<double>(hour1);
    if (static_cast<double>(hour48) > 1.1 * static_cast<double>(hour1)) {
      g_failed = true;
      state.SkipWithError("heap after hour 48 is more than 10% above hour 1");
    }
  }
}
BENCHMARK(BM_InstanceChurn)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failed ? 1 : 0;
}
