#include "metrics/metrics_sender/write_metrics.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <thread>

#include "metrics/batch/parse.h"
#include "metrics/cache/item_stores.h"
#include "remote.pb.h"
#include "support/fake_transport.h"
#include "support/outcome.h"
#include "support/test_app.h"
#include "utils/config/obv_conf.h"
#include "utils/namespace/namespace_rules.h"

namespace obv::metrics_sender {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

obv::prompb::WriteRequest DecodeBody(const std::string& body) {
  std::string raw;
  EXPECT_TRUE(snappy::Uncompress(body.data(), body.size(), &raw));
  obv::prompb::WriteRequest req;
  EXPECT_TRUE(req.ParseFromString(raw));
  return req;
}

class WriteMetricsTest : public ::testing::Test {
 protected:
  WriteMetricsTest() {
    rules_ = *config::LoadNamespaceConf(std::string(nmsp::BuiltinNamespaceRules()), t_.app());
    conf_.remote_prom.endpoint = "http://127.0.0.1:9090/api/v1/write";
    conf_.credential.user_id = "1234";
    q_.Product.namespace_ = "nbx_qdb_dashboard";
    q_.Metric = "CpuUsage";
    q_.FmtStatistics = {"Average"};
  }

  // A batch of one record per (instance, timestamp in ms).
  obvmetrics::ObvMetricList Parse(std::vector<std::pair<std::string, int64_t>> records) {
    body_ = R"({"Code":200,"Success":true,"DataResults":[)";
    for (size_t i = 0; i < records.size(); ++i) {
      if (i > 0) body_ += ",";
      body_ +=
          R"({"Timestamp":)" + std::to_string(records[i].second) +
          R"(,"Dimensions":[{"Label":"userId","Value":"1234"},{"Label":"instanceId","Value":")" +
          records[i].first + R"("}],"Measurements":{"Average":)" + std::to_string(i + 1) + "}}";
    }
    body_ += "]}";
    auto resp = decoder_.Decode(body_);
    EXPECT_TRUE(resp.has_value());
    return metrics::cursorDataParse(Rules(), *resp, q_, t_.app());
  }
  // The batch body as the answer of the fixture's query.
  obvmetrics::ObvMetricList ParseBody(std::string body) {
    body_ = std::move(body);
    auto resp = decoder_.Decode(body_);
    EXPECT_TRUE(resp.has_value());
    return metrics::cursorDataParse(Rules(), resp ? *resp : nullptr, q_, t_.app());
  }
  metrics::ParseContext Rules() const { return {rules_, conf_, endpoint_}; }

  Status Write(obvmetrics::ObvMetricList& list) {
    const auto client = NewReceiverClient(conf_, t_.app(), transport_);
    return writeMetricsToPrometheus(Sink(client), list, q_, "1234:nbx_qdb_dashboard:CpuUsage:1",
                                    t_.app());
  }

  SeriesSink Sink(const Result<metrics_writer::MetricWriterClient>& client) {
    return {filter_, stores_, conf_, &t_.profile(), client};
  }

  testing::TestApp t_;
  config::ObvNamespaceConf rules_;
  config::ObvConf conf_;
  metrics::ServiceEndpoint endpoint_;
  cache::ItemStores stores_;
  DuplicateFilter filter_;
  obvmetrics::obvMetricQueryDim q_;
  metrics::BatchExportDecoder decoder_;
  std::string body_;
  testing::FakeTransport transport_;
};

TEST_F(WriteMetricsTest, BatchReachesTheReceiverWithItsEnrichment) {
  stores_.gCacheDescInfo.Store("i-1", cache::DescInfoItem{.InstanceID = "i-1",
                                                          .RegionID = "rg-1",
                                                          .Desc = "orders-db",
                                                          .Extra = {{"engine.version", "8.0"}}});
  stores_.gCacheTagInfo.Store(
      "i-1", cache::TagInfoItem{.InstanceID = "i-1", .Tags = {{"env", "prod"}, {"team", ""}}});
  stores_.gCacheRMInfo.Store(
      "i-1", cache::RMResourceItem{
                 .ResourceGroupName = "shop", .ResourceGroupID = "rg-42", .InstanceID = "i-1"});
  conf_.datatag = {{"dc", "east"}};
  auto list = Parse({{"i-1", 1700000000999}, {"i-2", 1700000001000}});
  EXPECT_EQ(Write(list), std::nullopt);

  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto req = DecodeBody(reqs[0].body);
  ASSERT_EQ(req.timeseries_size(), 2);
  Pairs got;
  for (const auto& l : req.timeseries(0).labels()) got.emplace_back(l.name(), l.value());
  EXPECT_EQ(got, (Pairs{{"__name__", "NimbexQdb_CpuUsage"},
                        {"dc", "east"},
                        {"desc", "orders-db"},
                        {"engine_version", "8.0"},
                        {"instanceId", "i-1"},
                        {"regionId", "rg-1"},
                        {"rmgroup_id", "rg-42"},
                        {"rmgroup_name", "shop"},
                        {"tag_env", "prod"},
                        {"userId", "1234"}}));
  EXPECT_EQ(req.timeseries(0).samples(0).timestamp(), 1700000000000);
  EXPECT_EQ(req.timeseries(1).samples(0).value(), 2);
  EXPECT_TRUE(
      t_.Logged("INFO writeMetricsToPrometheus write succ logid:1234:nbx_qdb_dashboard:CpuUsage:1, "
                "endpoint:http://127.0.0.1:9090/api/v1/write, datacnt:2, parse_time_usage:0ms, "
                "req_time_usage:0ms"));
}

TEST_F(WriteMetricsTest, DuplicateFilterLetsEachPointThroughOnce) {
  auto first = Parse({{"i-1", 1700000000000}, {"i-2", 1700000000000}});
  EXPECT_EQ(Write(first), std::nullopt);
  EXPECT_EQ(
      filter_.Load(FilterKeys("nbx_qdb_dashboard", "CpuUsage").Of("userId=1234,instanceId=i-1,"))
          ->time,
      1700000000);

  // Everything seen: no request, but the success line counts the input.
  auto again = Parse({{"i-1", 1700000000000}, {"i-2", 1700000000500}});
  EXPECT_EQ(Write(again), std::nullopt);
  EXPECT_EQ(transport_.Requests().size(), 1u);
  EXPECT_TRUE(t_.Logged("INFO RemoteWrite items empty"));
  EXPECT_TRUE(
      t_.Logged("write succ logid:1234:nbx_qdb_dashboard:CpuUsage:1, endpoint:"
                "http://127.0.0.1:9090/api/v1/write, datacnt:2"));
  EXPECT_TRUE(
      t_.Logged("DEBUG writeMetricsToPrometheus invalid timestamp skip "
                "data:[nbx_qdb_dashboard:CpuUsage:userId=1234,instanceId=i-1,] "
                "{\"DistinctID\":\"userId=1234,instanceId=i-1,\""));

  // One second later is new; an older point is not.
  auto later = Parse({{"i-1", 1700000001000}, {"i-2", 1699999999000}});
  EXPECT_EQ(Write(later), std::nullopt);
  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto req = DecodeBody(reqs[1].body);
  ASSERT_EQ(req.timeseries_size(), 1);
  EXPECT_EQ(req.timeseries(0).samples(0).timestamp(), 1700000001000);
}

TEST_F(WriteMetricsTest, SeriesWithEqualDimensionValuesUnderOtherNamesAreBothWritten) {
  q_.Product.namespace_ = "nbx_frostdb";
  for (int64_t ts : {1700000000000, 1700000060000}) {  // every period, both series
    const std::string t = std::to_string(ts);
    auto list = ParseBody(
        R"({"DataResults":[{"Timestamp":)" + t +
        R"(,"Dimensions":[{"Label":"clusterId","Value":"pc-1"},{"Label":"instanceId","Value":"pi-1"}],)"
        R"("Measurements":{"Average":1}},{"Timestamp":)" +
        t +
        R"(,"Dimensions":[{"Label":"clusterId","Value":"pc-1"},{"Label":"nodeId","Value":"pi-1"}],)"
        R"("Measurements":{"Average":2}}]})");
    EXPECT_EQ(Write(list), std::nullopt);
  }
  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    const auto req = DecodeBody(r.body);
    ASSERT_EQ(req.timeseries_size(), 2);
    EXPECT_EQ(req.timeseries(0).samples(0).value(), 1);
    EXPECT_EQ(req.timeseries(1).samples(0).value(), 2);
  }
}

// A series' entry outlives its last point by the larger of 2 h and 10 periods of its metric.
TEST_F(WriteMetricsTest, FilterForgetsSeriesSilentForLongerThanTheirKeep) {
  const struct {
    const char* period;
    int64_t silent;  // seconds since the last point
    bool kept;
  } cases[] = {
      {"60", 7200, true}, {"60", 7201, false},   {"900", 9000, true},  {"900", 9001, false},
      {"", 7200, true},   {"none", 7201, false}, {"-60", 7201, false},
  };
  const FilterKeys keys("nbx_qdb_dashboard", "CpuUsage");
  const int64_t last = 1700000000;
  for (const auto& c : cases) {
    DuplicateFilter filter;
    q_.Period = c.period;
    const Result<metrics_writer::MetricWriterClient> no_client = std::unexpected(Error("none"));
    auto list = Parse({{"i-1", last * 1000}});
    const SeriesBuilder passed(SeriesSink{filter, stores_, conf_, &t_.profile(), no_client}, list,
                               q_, t_.app());
    ASSERT_EQ(filter.Size(), 1u);

    size_t forgotten = 0;
    for (size_t shard = 0; shard < DuplicateFilter::kShards; ++shard) {
      forgotten += ForgetSilentSeries(filter, shard, last + c.silent);
    }
    const bool kept = filter.Load(keys.Of("userId=1234,instanceId=i-1,")).has_value();
    EXPECT_EQ(kept, c.kept) << c.period << " " << c.silent;
    EXPECT_EQ(forgotten, c.kept ? 0u : 1u);
  }
}

TEST_F(WriteMetricsTest, RepeatsWithinOneBatchAreFilteredInOrder) {
  auto list = Parse({{"i-1", 1700000000000},
                     {"i-1", 1700000001000},
                     {"i-1", 1700000000000},
                     {"i-2", 1700000000000},
                     {"i-1", 1700000001000}});
  EXPECT_EQ(Write(list), std::nullopt);
  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto req = DecodeBody(reqs[0].body);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& ts : req.timeseries()) {
    for (const auto& l : ts.labels()) {
      if (l.name() == "instanceId") got.emplace_back(l.value(), ts.samples(0).timestamp());
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"i-1", 1700000000000}, {"i-1", 1700000001000}, {"i-2", 1700000000000}}));
}

TEST_F(WriteMetricsTest, EmptyBatchesAndFailures) {
  obvmetrics::ObvMetricList empty;
  EXPECT_EQ(Write(empty), std::nullopt);
  EXPECT_TRUE(t_.Logged("INFO writeMetricsToPrometheus emptydata logid:1234:nbx_qdb_dashboard"));
  EXPECT_TRUE(transport_.Requests().empty());

  transport_.PushResponse(400, "bad\n");
  auto list = Parse({{"i-1", 1700000000000}});
  EXPECT_EQ(testing::OutcomeOf(Write(list)), ErrorKind::kPermanent);
  EXPECT_TRUE(
      t_.Logged("ERROR writeMetricsToPrometheus write fail logid:1234:nbx_qdb_dashboard:"
                "CpuUsage:1, endpoint:http://127.0.0.1:9090/api/v1/write, datacnt:1, "
                "parse_time_usage:0ms, req_time_usage:0ms, err:server returned HTTP "
                "status 400 Bad Request: bad"));

  conf_.remote_prom.endpoint = "not a url";
  auto other = Parse({{"i-3", 1700000000000}});
  EXPECT_EQ(testing::OutcomeOf(Write(other)), ErrorKind::kPermanent);
  EXPECT_TRUE(t_.Logged("ERROR writeMetricsToPrometheus init client fail logid:1234:"));

  // A password in the receiver's URL is masked in the success and failure lines.
  conf_.remote_prom.endpoint = "http://rw:url-pw-4711@127.0.0.1:9090/api/v1/write";
  auto ok = Parse({{"i-4", 1700000000000}});
  EXPECT_EQ(Write(ok), std::nullopt);
  transport_.PushResponse(400, "bad\n");
  auto refused = Parse({{"i-5", 1700000000000}});
  EXPECT_EQ(testing::OutcomeOf(Write(refused)), ErrorKind::kPermanent);
  EXPECT_EQ(t_.Count("endpoint:http://rw:******@127.0.0.1:9090/api/v1/write, datacnt:1"), 2u);
  EXPECT_FALSE(t_.Logged("url-pw-4711"));
}

TEST_F(WriteMetricsTest, StopDuringAnOutageReportsTheBatchUndelivered) {
  transport_.PushResponse(503, "");
  t_.Stop();
  auto list = Parse({{"i-1", 1700000000000}});
  EXPECT_EQ(testing::OutcomeOf(Write(list)), ErrorKind::kStopped);
  EXPECT_TRUE(t_.Logged("ERROR writeMetricsToPrometheus write fail"));
}

TEST_F(WriteMetricsTest, ConcurrentTasksPassEachPointOnce) {
  std::vector<obvmetrics::ObvMetricList> lists;
  std::vector<std::pair<std::string, int64_t>> records;
  for (int i = 0; i < 300; ++i) records.emplace_back("i-" + std::to_string(i), 1700000000000);
  lists.push_back(Parse(records));
  metrics::BatchExportDecoder other_decoder;
  std::string other_body = body_;
  auto resp = other_decoder.Decode(other_body);
  lists.push_back(metrics::cursorDataParse(Rules(), *resp, q_, t_.app()));
  const auto client = NewReceiverClient(conf_, t_.app(), transport_);
  const SeriesSink sink = Sink(client);

  size_t passed[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      SeriesBuilder builder(sink, lists[k], q_, t_.app());
      for (const auto& p : lists[k].points) passed[k] += builder.Next(p) != nullptr;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(passed[0] + passed[1], 300u);
}

}  // namespace
}  // namespace obv::metrics_sender
