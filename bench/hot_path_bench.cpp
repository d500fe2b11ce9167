// The hot path of one batch, measured against its floor in the same run.
//
// Full path: the turn of the account's data pacer (never throttled) and a 1,000-record
// BatchExport body of the generic path -> decode -> points -> duplicate filter -> enrichment
// (description, five tags, resource group) -> series -> protobuf -> snappy. Floor: decoding the
// same bytes with simdjson (every value visited) plus snappy of the same encoded request. Both run
// in every iteration, so they see the same machine; counters (thread CPU time): ns_per_point (full
// path), floor_ns_per_point, ratio (full / floor) and the share of each stage.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <simdjson.h>
#include <snappy.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "account_items.h"
#include "logs/log.h"
#include "metrics/batch/batch_export.h"
#include "metrics/batch/parse.h"
#include "metrics/cache/item_stores.h"
#include "metrics/metrics_sender/write_metrics.h"
#include "utils/config/deployment_profile.h"
#include "utils/config/obv_conf.h"
#include "utils/metrics_writer/write_request.h"
#include "utils/namespace/namespace_rules.h"
#include "utils/selfmon/registry.h"
#include "utils/tools/pacer.h"
#include "utils/tools/sharded_map.h"

namespace {

using namespace obv;
// Thread CPU time: the machine running the benchmark is often shared, and what other processes
// take from us must not count for either side of the ratio.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

constexpr int kRecords = 1000;
constexpr const char* kNamespace = "nbx_qdb_dashboard";

std::string InstanceId(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rm-bp1q8x7z%08dk", i);
  return buf;
}

std::string BatchBody() {
  std::string b =
      R"({"Message":"","Code":200,"Success":true,"RequestId":"6A1B2C3D-0000-4E5F-8899-AABBCCDDEEFF",)"
      R"("Cursor":"v2.5eyJuYW1lc3BhY2UiOiJuYnhfcWRiX2Rhc2hib2FyZCJ9","Length":1000,)"
      R"("Anchor":0,"HasNext":true,"DataResults":[)";
  for (int i = 0; i < kRecords; ++i) {
    if (i > 0) b += ',';
    b += R"({"Namespace":"nbx_qdb_dashboard","Metric":"CpuUsage","Period":60,"Timestamp":)";
    b += std::to_string(1700000000000 + i * 7);
    b +=
        R"(,"Dimensions":[{"Label":"userId","Value":"1234567890123456"},{"Label":"instanceId","Value":")";
    b += InstanceId(i);
    b += R"("}],"Associated":{"region":"rg-central-1"},"Measurements":{"Average":)";
    b += std::to_string(10 + i % 50) + "." + std::to_string(i % 10);
    b += R"(,"Maximum":)" + std::to_string(60 + i % 30);
    b += R"(,"Minimum":1.5,"role":"primary"},"LogTime":1700000001000})";
  }
  b += "]}";
  return b;
}

// The duplicate-filter key of a series of the benchmark's metric.
tools::TextDigest FilterKey(std::string_view distinct_id) {
  static const metrics_sender::FilterKeys keys(kNamespace, "CpuUsage");
  return keys.Of(distinct_id);
}

struct World {
  Runtime app;
  std::shared_ptr<const config::DeploymentProfile> profile = *config::LoadDeploymentProfile("");
  config::ObvNamespaceConf rules;
  config::ObvConf conf;
  cache::ItemStores stores;
  metrics_sender::DuplicateFilter filter;
  metrics::ServiceEndpoint endpoint;
  const metrics::ParseContext parse{rules, conf, endpoint};
  // Series are encoded, not sent: no receiver.
  const Result<metrics_writer::MetricWriterClient> no_client{std::unexpected(Error("none"))};
  const metrics_sender::SeriesSink sink{filter, stores, conf, profile.get(), no_client};
  obvmetrics::obvMetricQueryDim q;
  std::string body = BatchBody();
  std::vector<tools::TextDigest> filter_keys;
  std::string dir =
      (std::filesystem::temp_directory_path() / ("obv-bench-" + std::to_string(::getpid())))
          .string();

  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  World() {
    std::filesystem::create_directories(dir);
    app.Logger =
        std::get<std::shared_ptr<logs::Logger>>(logs::InitLogger(dir, logs::kDestFile, "Error"));
    rules = *config::LoadNamespaceConf(std::string(nmsp::BuiltinNamespaceRules()), app);
    conf.credential.user_id = "1234567890123456";
    conf.datatag = {{"dc", "east-1"}};
    q.Product.namespace_ = kNamespace;
    q.Metric = "CpuUsage";
    q.FmtStatistics = {"Average"};
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = InstanceId(i);
      obv::bench::StoreInstanceItems(stores, id, i);
      filter_keys.push_back(FilterKey("userId=1234567890123456,instanceId=" + id + ","));
    }
  }

  // Steady state between batches: every series known, its last time older than the batch.
  void RewindFilter() {
    for (const auto& k : filter_keys) {
      filter.Store(k, {});
    }
  }
};

// Visits every value of the document, as a decode that keeps everything would.
simdjson::error_code Walk(simdjson::ondemand::value v, uint64_t& sink) {
  simdjson::ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  switch (t) {
    case simdjson::ondemand::json_type::object: {
      simdjson::ondemand::object o;
      if (auto e = v.get_object().get(o)) return e;
      for (auto f : o) {
        simdjson::ondemand::field field;
        if (auto e = std::move(f).get(field)) return e;
        std::string_view k;
        if (auto e = field.unescaped_key().get(k)) return e;
        sink += k.size();
        if (auto e = Walk(field.value(), sink)) return e;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::array: {
      simdjson::ondemand::array a;
      if (auto e = v.get_array().get(a)) return e;
      for (auto el : a) {
        simdjson::ondemand::value ev;
        if (auto e = std::move(el).get(ev)) return e;
        if (auto e = Walk(ev, sink)) return e;
      }
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return e;
      sink += s.size();
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::number: {
      double d;
      if (auto e = v.get_double().get(d)) return e;
      sink += static_cast<uint64_t>(d);
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return e;
      sink += b;
      return simdjson::SUCCESS;
    }
    case simdjson::ondemand::json_type::null:
      return simdjson::SUCCESS;
  }
  return simdjson::SUCCESS;
}

// Heap bytes in use, large blocks (mapped on their own) included.
size_t HeapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

double Ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

void BM_HotPath(benchmark::State& state) {
  World w;
  metrics::BatchExportDecoder decoder;
  metrics_writer::WriteRequestEncoder encoder;
  std::string compressed;
  simdjson::ondemand::parser floor_parser;
  std::string floor_out;
  std::string floor_input;
  uint64_t sink = 0;
  // The pull task's calls wait for their turn; unthrottled, the pacer is unlimited.
  tools::Pacer pacer(0, RealClock());
  // The self-metrics of the batch and of its export call, counted as in production.
  selfmon::Registry registry("bench", "bench");
  selfmon::CollectorTrack& collector = registry.AddCollector("1", "AK");
  selfmon::MetricTrack& track = collector.Metric(w.q.Product.namespace_, w.q.Metric, 60);
  double t_decode = 0, t_parse = 0, t_series = 0, t_compress = 0, t_floor = 0;
  size_t points = 0, series = 0, bytes = 0, labels = 0;

  for (auto _ : state) {
    w.RewindFilter();
    const auto t0 = Clock::now();
    pacer.Acquire({});  // counted with the decode
    pacer.Succeeded();
    auto resp = decoder.Decode(w.body);
    const auto t1 = Clock::now();
    auto list = metrics::cursorDataParse(w.parse, *resp, w.q, w.app);
    const auto t2 = Clock::now();
    // Filter, enrichment, series and protobuf, one series at a time as in production.
    encoder.Reset();
    metrics_sender::SeriesBuilder builder(w.sink, list, w.q, w.app);
    const metrics_writer::MetricPoint* last = nullptr;
    int64_t newest = 0;
    for (const auto& p : list.points) {
      if (const auto* mp = builder.Next(p)) {
        encoder.Add(*mp);
        newest = std::max(newest, p.MetricValue.Timestamp);
        last = mp;
      }
    }
    const auto t4 = Clock::now();
    encoder.Compress(compressed);
    collector.CallEnded("monitor", "BatchExport", selfmon::CallOutcome::kOk, 0.01);
    track.BatchDelivered(encoder.stats().series, list.size() - encoder.stats().series, 0, newest,
                         newest);
    const auto t5 = Clock::now();
    if (last != nullptr) labels = last->Labels().size() + 1;  // with "__name__"
    last = nullptr;
    state.SetIterationTime(std::chrono::duration<double>(t5 - t0).count());

    // The floor on the same bytes and the same encoded request.
    floor_input.assign(encoder.raw());
    floor_out.resize(snappy::MaxCompressedLength(floor_input.size()));
    const auto f0 = Clock::now();
    simdjson::ondemand::document doc;
    if (floor_parser
            .iterate(simdjson::padded_string_view(w.body.data(), w.body.size(), w.body.capacity()))
            .get(doc)) {
      state.SkipWithError("floor decode failed");
      return;
    }
    simdjson::ondemand::value root;
    if (doc.get_value().get(root) || Walk(root, sink)) {
      state.SkipWithError("floor walk failed");
      return;
    }
    size_t n = 0;
    snappy::RawCompress(floor_input.data(), floor_input.size(), floor_out.data(), &n);
    const auto f1 = Clock::now();
    benchmark::DoNotOptimize(sink);
    benchmark::DoNotOptimize(n);

    t_decode += Ns(t1 - t0);
    t_parse += Ns(t2 - t1);
    t_series += Ns(t4 - t2);
    t_compress += Ns(t5 - t4);
    t_floor += Ns(f1 - f0);
    points = list.size();
    series = encoder.stats().series;
    bytes = compressed.size();
  }
  if (series != static_cast<size_t>(kRecords)) {
    state.SkipWithError("not every point became a series");
    return;
  }
  const double iters = static_cast<double>(state.iterations());
  const double per = iters * static_cast<double>(points);
  const double full = t_decode + t_parse + t_series + t_compress;
  state.counters["ns_per_point"] = full / per;
  state.counters["floor_ns_per_point"] = t_floor / per;
  state.counters["ratio"] = full / t_floor;
  state.counters["decode_ns"] = t_decode / per;
  state.counters["points_ns"] = t_parse / per;
  state.counters["filter_enrich_series_protobuf_ns"] = t_series / per;
  state.counters["snappy_ns"] = t_compress / per;
  state.counters["labels_per_series"] = static_cast<double>(labels);
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(per));
}
BENCHMARK(BM_HotPath)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The series stage alone (filter, enrichment, series, protobuf), for profiling.
void BM_SeriesOnly(benchmark::State& state) {
  World w;
  metrics::BatchExportDecoder decoder;
  auto resp = decoder.Decode(w.body);
  metrics_writer::WriteRequestEncoder encoder;
  for (auto _ : state) {
    state.PauseTiming();
    w.RewindFilter();
    auto list = metrics::cursorDataParse(w.parse, *resp, w.q, w.app);
    state.ResumeTiming();
    encoder.Reset();
    metrics_sender::SeriesBuilder builder(w.sink, list, w.q, w.app);
    for (const auto& p : list.points) {
      if (const auto* mp = builder.Next(p)) encoder.Add(*mp);
    }
    state.PauseTiming();
    list = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_SeriesOnly)->Unit(benchmark::kMicrosecond);

// The decode stage alone against the floor's walk of the same bytes.
void BM_DecodeOnly(benchmark::State& state) {
  std::string body = BatchBody();
  metrics::BatchExportDecoder decoder;
  for (auto _ : state) {
    auto resp = decoder.Decode(body);
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond);

void BM_FloorWalkOnly(benchmark::State& state) {
  std::string body = BatchBody();
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::ondemand::parser parser;
  uint64_t sink = 0;
  for (auto _ : state) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::value root;
    if (parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity()))
            .get(doc) ||
        doc.get_value().get(root) || Walk(root, sink)) {
      state.SkipWithError("walk failed");
      return;
    }
    benchmark::DoNotOptimize(sink);
  }
  state.counters["sink"] = static_cast<double>(sink) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FloorWalkOnly)->Unit(benchmark::kMicrosecond);

// Heap bytes per duplicate-filter entry, with keys of the benchmark's size.
void BM_DuplicateFilterHeap(benchmark::State& state) {
  constexpr int kEntries = 200000;
  const auto key = [](int i) {
    return "userId=1234567890123456,instanceId=" + InstanceId(i) + ",";
  };
  for (auto _ : state) {
    const size_t before = HeapInUse();
    auto* filter = new metrics_sender::DuplicateFilter();
    for (int i = 0; i < kEntries; ++i) filter->Store(FilterKey(key(i)), {1700000000, 7200});
    const size_t after = HeapInUse();
    state.counters["bytes_per_entry"] =
        static_cast<double>(after - before) / static_cast<double>(kEntries);
    state.counters["key_bytes"] =
        static_cast<double>(std::string_view(kNamespace).size() + 10 + key(0).size());
    delete filter;
  }
}
BENCHMARK(BM_DuplicateFilterHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap bytes per enrichment-cache entry (a resource with a description, five tags and a group,
// in one namespace): what the cache keeps once a batch of new resources was formatted.
void BM_EnrichmentHeap(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    metrics::BatchExportDecoder decoder;
    auto resp = decoder.Decode(w.body);
    const size_t before = HeapInUse();
    {
      auto list = metrics::cursorDataParse(w.parse, *resp, w.q, w.app);
      metrics_sender::SeriesBuilder builder(w.sink, list, w.q, w.app);
      for (const auto& p : list.points) benchmark::DoNotOptimize(builder.Next(p));
    }
    const size_t after = HeapInUse();
    state.counters["bytes_per_entry"] =
        static_cast<double>(after - before) / static_cast<double>(kRecords);
  }
}
BENCHMARK(BM_EnrichmentHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

// The enrichment and filter lookups alone (three item kinds and the duplicate filter per point,
// with warm caches): what the series stage pays for the join itself.
void BM_LookupsOnly(benchmark::State& state) {
  World w;
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; ++i) ids.push_back(InstanceId(i));
  size_t found = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      const tools::PrehashedKey k(ids[i]);
      auto d = w.stores.gCacheDescInfo.Load(k);
      auto t = w.stores.gCacheTagInfo.Load(k);
      auto r = w.stores.gCacheRMInfo.Load(k);
      found += (d != nullptr) + (t != nullptr) + (r != nullptr);
      w.filter.Update(w.filter_keys[i], [](const metrics_sender::LastWrite*) {
        return std::optional(metrics_sender::LastWrite{});
      });
    }
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_LookupsOnly)->Unit(benchmark::kMicrosecond);

// The series stage split into its parts, for profiling (ns per point): parse (records to
// points), ctor (duplicate filter and item lookups of the batch), next (formatting), add
// (protobuf encoding).
void BM_SeriesParts(benchmark::State& state) {
  World w;
  metrics::BatchExportDecoder decoder;
  auto resp = decoder.Decode(w.body);
  metrics_writer::WriteRequestEncoder encoder;
  double ctor = 0, next = 0, both = 0, parse = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      w.RewindFilter();
      const auto t00 = Clock::now();
      auto list = metrics::cursorDataParse(w.parse, *resp, w.q, w.app);
      encoder.Reset();
      const auto t0 = Clock::now();
      metrics_sender::SeriesBuilder builder(w.sink, list, w.q, w.app);
      const auto t1 = Clock::now();
      for (const auto& p : list.points) {
        if (const auto* mp = builder.Next(p)) {
          if (pass == 1) encoder.Add(*mp);
          benchmark::DoNotOptimize(mp);
        }
      }
      const auto t2 = Clock::now();
      if (pass == 0) {
        next += Ns(t2 - t1);
        ctor += Ns(t1 - t0);
        parse += Ns(t0 - t00);
      } else
        both += Ns(t2 - t1);
    }
  }
  const double per = state.iterations() * 1000.0;
  state.counters["parse"] = parse / per;
  state.counters["ctor"] = ctor / per;
  state.counters["next"] = next / per;
  state.counters["add"] = (both - next) / per;
}
BENCHMARK(BM_SeriesParts)->Unit(benchmark::kMicrosecond);
}  // namespace
BENCHMARK_MAIN();
