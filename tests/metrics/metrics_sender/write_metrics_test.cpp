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
  EXPECT_EQ(*filter_.Load(FilterKeys("nbx_qdb_dashboard", "CpuUsage").Of("1234:i-1:")), 1700000000);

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
                "data:[nbx_qdb_dashboard:CpuUsage:1234:i-1:] {\"DistinctID\":\"1234:i-1:\""));

  // One second later is new; an older point is not.
  auto later = Parse({{"i-1", 1700000001000}, {"i-2", 1699999999000}});
  EXPECT_EQ(Write(later), std::nullopt);
  const auto reqs = transport_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto req = DecodeBody(reqs[1].body);
  ASSERT_EQ(req.timeseries_size(), 1);
  EXPECT_EQ(req.timeseries(0).samples(0).timestamp(), 1700000001000);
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
