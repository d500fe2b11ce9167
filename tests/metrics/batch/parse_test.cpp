#include "metrics/batch/parse.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/test_app.h"
#include "utils/namespace/namespace_rules.h"

namespace obv::metrics {
namespace {

using Labels = std::map<std::string, std::string>;

class ParseTest : public ::testing::Test {
 protected:
  ParseTest() {
    rules_ = *config::LoadNamespaceConf(std::string(nmsp::BuiltinNamespaceRules()), app());
  }
  Runtime& app() { return t_.app(); }

  // Decodes body and parses it as the answer of (ns, metric, stats).
  ObvMetricList Parse(const std::string& ns, const std::string& metric,
                      std::vector<std::string> stats, const std::string& body) {
    q_.Product.namespace_ = ns;
    q_.Metric = metric;
    q_.FmtStatistics = std::move(stats);
    body_ = body;
    auto resp = decoder_.Decode(body_);
    EXPECT_TRUE(resp.has_value()) << resp.error().text();
    return cursorDataParse(Ctx(), resp ? *resp : nullptr, q_, app());
  }

  // One record with the given dimensions (JSON array text) and measurements (JSON object).
  static std::string Batch(const std::string& dims, const std::string& meas,
                           int64_t ts = 1700000000999) {
    return R"({"Code":200,"Success":true,"DataResults":[{"Timestamp":)" + std::to_string(ts) +
           R"(,"Dimensions":)" + dims + R"(,"Measurements":)" + meas + "}]}";
  }

  ParseContext Ctx() const { return {rules_, conf_, endpoint_}; }

  testing::TestApp t_;
  config::ObvNamespaceConf rules_;
  config::ObvConf conf_;
  ServiceEndpoint endpoint_;
  obvMetricQueryDim q_;
  BatchExportDecoder decoder_;
  std::string body_;
};

TEST(RefineMetricName, ReplacesTheSixSeparators) {
  EXPECT_EQ(RefineMetricName("vm.DiskIORead"), "vm_DiskIORead");
  EXPECT_EQ(RefineMetricName("a.b-c/d\\e f+g_h:i"), "a_b_c_d_e_f_g_h:i");
  EXPECT_EQ(RefineMetricName("d\xC3\xA9.x"), "d\xC3\xA9_x");  // other bytes kept whole
}

TEST_F(ParseTest, DispatchAndEmptyAnswers) {
  EXPECT_TRUE(cursorDataParse(Ctx(), nullptr, q_, app()).empty());

  const std::string one = Batch(R"([{"Label":"instanceId","Value":"i-1"}])", R"({"Average":1})");
  EXPECT_TRUE(Parse("nbx_logMonitor_app", "m", {"Average"}, one).empty());
  EXPECT_FALSE(t_.Logged("cursorDataParse"));

  EXPECT_TRUE(Parse("nbx_vmk_dashboard", "cpu", {"Average"}, R"({"Code":200})").empty());
  EXPECT_TRUE(t_.Logged("INFO cursorDataParse invalid parse object:&{ 200 false"));
  EXPECT_TRUE(Parse("nbx_vmk_dashboard", "cpu", {"Average"}, R"({"DataResults":[]})").empty());
  EXPECT_TRUE(t_.Logged("INFO cursorDataParse no valid data object:&{ 0 false"));
}

TEST_F(ParseTest, GenericOneStatistic) {
  auto list = Parse(
      "nbx_vmk_dashboard", "vm.DiskIORead", {"Average"},
      Batch(R"([{"Label":"instanceId","Value":"i-1"},{"Label":"device","Value":"/dev/vda1"}])",
            R"({"Average":1.5,"Maximum":9,"Status":"up","Region":"rg-1","cnt":3,
                              "device":"sdb"})"));
  ASSERT_EQ(list.size(), 1u);
  const ObvMetric& p = list.points[0];
  EXPECT_EQ(p.Namespace, "nbx_vmk_dashboard");
  EXPECT_EQ(p.MetricName, "NimbexVmk_vm_DiskIORead");
  EXPECT_EQ(p.InstanceID, "i-1");
  EXPECT_EQ(p.DistinctID, "instanceId=i-1,device=/dev/vda1,");
  EXPECT_EQ(p.MetricValue.MetricValue, 1.5);
  EXPECT_EQ(p.MetricValue.Timestamp, 1700000000);
  // Text measurements become labels (overriding a dimension); Status is excluded, numbers never.
  EXPECT_EQ(p.MetricValue.Label.ToMap(),
            (Labels{{"instanceId", "i-1"}, {"device", "sdb"}, {"Region", "rg-1"}}));
  EXPECT_TRUE(p.MetricType.empty());
  EXPECT_TRUE(p.MetricHelp.empty());
}

TEST_F(ParseTest, GenericSeveralStatisticsAndMissingValues) {
  auto list = Parse("nbx_qdb_dashboard", "cpu", {"Average", "Maximum", "_hidden", "Minimum"},
                    Batch(R"([{"Label":"instanceId","Value":"i-1"}])",
                          R"({"Average":1,"Maximum":2,"_hidden":3,"Minimum":"low"})"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.points[0].DistinctID, "instanceId=i-1,val_label=Average,");
  EXPECT_EQ(list.points[1].DistinctID, "instanceId=i-1,val_label=Maximum,");
  EXPECT_EQ(*list.points[0].MetricValue.Label.Find("val_label"), "Average");
  EXPECT_EQ(list.points[1].MetricValue.MetricValue, 2);
  // A record without the statistic: no point and no log line.
  EXPECT_FALSE(t_.Logged("ERROR"));
}

TEST_F(ParseTest, DistinctIdsTellSeriesApartByDimensionNames) {
  struct Case {
    std::string ns, dims;
  };
  // Pairs of series of one metric whose dimension values are equal but whose names differ.
  const std::vector<std::pair<Case, Case>> cases = {
      {{"nbx_frostdb",
        R"([{"Label":"clusterId","Value":"pc-1"},{"Label":"instanceId","Value":"pi-1"}])"},
       {"nbx_frostdb",
        R"([{"Label":"clusterId","Value":"pc-1"},{"Label":"nodeId","Value":"pi-1"}])"}},
      {{"nbx_vmk_dashboard", R"([{"Label":"a","Value":"x"}])"},
       {"nbx_vmk_dashboard", R"([{"Label":"b","Value":"x"}])"}},
  };
  for (const auto& [a, b] : cases) {
    const auto first = Parse(a.ns, "cpu", {"Average"}, Batch(a.dims, R"({"Average":1})"));
    const auto second = Parse(b.ns, "cpu", {"Average"}, Batch(b.dims, R"({"Average":1})"));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first.points[0].DistinctID, second.points[0].DistinctID) << a.dims;
  }
}

TEST_F(ParseTest, DimensionsWithoutNameOrValueAreEmptyInTheDistinctId) {
  auto list = Parse("nbx_vmk_dashboard", "cpu", {"Average"},
                    Batch(R"([{"Value":"x"},{"Label":"device"},{"Label":"instanceId","Value":"i-1"},
                              {"Label":"disk","Value":null}])",
                          R"({"Average":1})"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.points[0].DistinctID, "=x,device=,instanceId=i-1,disk=,");
}

TEST_F(ParseTest, AnnouncedLengthIsOnlyAHint) {
  auto list = Parse("nbx_vmk_dashboard", "cpu", {"Average"},
                    R"({"Length":9000000000000000000,"Message":"two\nlines","DataResults":[
                        {"Timestamp":1000,"Measurements":{"Average":1}}]})");
  EXPECT_EQ(list.size(), 1u);
  EXPECT_TRUE(Parse("nbx_vmk_dashboard", "cpu", {"Average"},
                    R"({"Length":-5,"Message":"two\nlines","DataResults":[]})")
                  .empty());
  EXPECT_TRUE(t_.Logged("cursorDataParse no valid data object:&{two;lines 0 false"));
}

TEST_F(ParseTest, RecordTimesAreTruncatedToSeconds) {
  for (auto [ms, s] : {std::pair<int64_t, int64_t>{1700000000999, 1700000000},
                       {1700000000000, 1700000000},
                       {-1500, -1}}) {
    auto list = Parse("nbx_vmk_dashboard", "cpu", {"Average"},
                      Batch(R"([{"Label":"instanceId","Value":"i-1"}])", R"({"Average":1})", ms));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.points[0].MetricValue.Timestamp, s) << ms;
  }
}

TEST(RecordValue, ErrorTexts) {
  config::ObvNamespaceConf rules;
  config::ObvConf conf;
  ServiceEndpoint endpoint;
  const ParseContext mc{rules, conf, endpoint};
  obvMetricQueryDim q;
  testing::TestApp t;
  BEMetricStat rec;
  EXPECT_EQ(getRecordValueByValField(mc, q, "Average", rec, t.app()).error().text(),
            "measure labels and values arrlen mismatch");
  rec.HasMeasurements = true;
  EXPECT_EQ(getRecordValueByValField(mc, q, "Average", rec, t.app()).error().text(),
            "measure labels and values arrlen zero");
  const BEMeasurement meas[] = {{"Average", {BEValue::Type::String, 0, "x"}},
                                {"_Max", {BEValue::Type::Number, 2, {}}},
                                {"Sum", {BEValue::Type::Number, 4, {}}}};
  rec.Measurements = meas;
  for (const char* name : {"Average", "_Max", "average", "Nope"}) {
    EXPECT_EQ(getRecordValueByValField(mc, q, name, rec, t.app()).error().text(),
              "value field not found")
        << name;
  }
  EXPECT_EQ(*getRecordValueByValField(mc, q, "Sum", rec, t.app()), 4);
}

TEST_F(ParseTest, NamespaceInstanceIdRules) {
  struct Case {
    std::string ns;
    std::string dims;  // JSON array of {"Label","Value"}
    std::string want_id;
    Labels extra_labels;  // labels that the rule adds
  };
  const auto dims = [](std::initializer_list<std::pair<std::string, std::string>> kv) {
    std::string out = "[";
    for (const auto& [k, v] : kv) {
      if (out.size() > 1) out += ",";
      out += R"({"Label":")" + k + R"(","Value":")" + v + R"("})";
    }
    return out + "]";
  };
  const std::vector<Case> cases = {
      {"nbx_waf",
       dims({{"instanceId", "w-1"}, {"resource", "a.com"}}),
       "w-1",
       {{"domain", "a.com"}}},
      {"waf", dims({{"resource", "a.com"}, {"domain", "b.com"}}), "", {}},
      {"nbx_emr", dims({{"clusterId", "c-1"}}), "c-1", {}},
      {"nbx_emr", dims({{"instanceId", "i-1"}, {"clusterId", "c-1"}}), "i-1", {}},
      {"nbx_k8s", dims({{"instanceId", "a"}, {"cluster", "c1"}}), "c1", {}},
      {"nbx_gnw", dims({{"gnwId", "g-1"}}), "g-1", {}},
      {"nbx_alb", dims({{"loadBalancerId", "alb-1"}}), "alb-1", {}},
      {"nbx_memora", dims({{"instanceId", "r-abc-db-12"}}), "r-abc", {}},
      {"nbx_memora", dims({{"instanceId", "r-abc-db-x"}}), "r-abc-db-x", {}},
      {"nbx_memora", dims({{"instanceId", "r-db-1-db-2"}}), "r-db-1", {}},
      {"nbx_frostdb", dims({{"instanceId", "pi-123"}, {"clusterId", "pc-9"}}), "pc-9", {}},
      {"nbx_frostdb", dims({{"instanceId", "pc-5"}, {"clusterId", "pc-9"}}), "pc-5", {}},
      {"nbx_frostdb", dims({{"instanceId", "pi-123"}}), "pi-123", {}},
      {"nbx_xtstore", dims({{"xtClusterId", "x-1"}}), "x-1", {}},
      {"nbx_clickhouse", dims({{"clusterId", "cc-1"}}), "cc-1", {}},
      {"nbx_obv_detect", dims({{"taskId", "t-1"}}), "t-1", {}},
      {"nbx_newbgpddos", dims({{"InstanceId", "ddos-1"}}), "ddos-1", {}},
      {"nbx_elasticsearch", dims({{"clusterId", "es-1"}}), "es-1", {}},
      {"nbx_bvs_dashboard", dims({{"BucketName", "logs"}}), "bvs_bucket_logs", {}},
      {"nbx_bvs_dashboard", dims({{"instanceId", "i-9"}, {"BucketName", "logs"}}), "i-9", {}},
      {"nbx_vpc_eip", dims({{"clusterId", "c-1"}}), "", {}},
  };
  for (const Case& c : cases) {
    auto list = Parse(c.ns, "m", {"Average"}, Batch(c.dims, R"({"Average":1})"));
    ASSERT_EQ(list.size(), 1u) << c.ns;
    EXPECT_EQ(list.points[0].InstanceID, c.want_id) << c.ns << " " << c.dims;
    for (const auto& [k, v] : c.extra_labels) {
      const auto* got = list.points[0].MetricValue.Label.Find(k);
      ASSERT_NE(got, nullptr) << c.ns << " " << k;
      EXPECT_EQ(*got, v);
    }
  }
}

TEST_F(ParseTest, SiteMonitoringTableForm) {
  auto list =
      Parse("nbx_networkmonitor", "TaskResponseTimeStat", {},
            Batch(R"([{"Label":"taskId","Value":"t-1"}])",
                  R"({"ErrorCode":"E1","AverageTotalTime":12.5,"cityEN":"Paris","ispEN":"acme",
                "ispCN":3,"other":"x"})"));
  ASSERT_EQ(list.size(), 1u);
  const ObvMetric& p = list.points[0];
  EXPECT_EQ(p.MetricName, "NimbexNetworkmonitor_TaskResponseTimeStat");
  EXPECT_EQ(p.InstanceID, "t-1");
  EXPECT_EQ(p.MetricValue.MetricValue, 12.5);
  EXPECT_EQ(p.MetricValue.Timestamp, 1700000000);
  // The point's labels in name order.
  EXPECT_EQ(p.DistinctID, "cityEN=Paris,ispEN=acme,taskId=t-1,val_label=AverageTotalTime,");
  EXPECT_EQ(p.MetricValue.Label.ToMap(), (Labels{{"taskId", "t-1"},
                                                 {"cityEN", "Paris"},
                                                 {"ispEN", "acme"},
                                                 {"val_label", "AverageTotalTime"}}));
  EXPECT_TRUE(t_.Logged(
      "ERROR cursorDataParseNetworkMonitor TaskResponseTimeStat parse val fail err:false"));

  auto avail = Parse("nbx_networkmonitor", "Availability", {},
                     Batch(R"([{"Label":"taskId","Value":"t-2"}])", R"({"Availability":100})"));
  ASSERT_EQ(avail.size(), 1u);
  EXPECT_FALSE(avail.points[0].MetricValue.Label.Has("val_label"));
  EXPECT_EQ(avail.points[0].DistinctID, "taskId=t-2,");
}

TEST_F(ParseTest, SiteMonitoringStatisticFormAndUnsupportedMetrics) {
  auto list =
      Parse("nbx_networkmonitor", "PingLossRate", {"Average", "Maximum"},
            Batch(R"([{"Label":"taskId","Value":"t-1"}])", R"({"Average":0.5,"city":"Paris"})"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.points[0].DistinctID, "taskId=t-1,val_label=Average,");
  EXPECT_EQ(list.points[0].MetricValue.Label.ToMap(),
            (Labels{{"taskId", "t-1"}, {"val_label", "Average"}}));
  EXPECT_TRUE(
      t_.Logged("ERROR cursorDataParseNetworkMonitor PingLossRate ResponseTime parse val "
                "fail err:value field not found"));

  EXPECT_TRUE(Parse("nbx_networkmonitor", "Other", {}, Batch("[]", R"({"a":1})")).empty());
  EXPECT_TRUE(t_.Logged("ERROR cursorDataParseNetworkMonitor not support metric:Other"));
}

TEST_F(ParseTest, LogMonitorV2Points) {
  config::ObvProduct product{.namespace_ = "nbx_logMonitor_v2_app"};
  config::ObvMetricDimension group;
  group.mx_extra = {{.m = "err.count", .val_field = {"cnt"}, .kv = {"svc", "api", "env", "prod"}}};
  product.metric_info = {group};
  conf_.products = {product};
  conf_.credential.access_secret = "top-secret";

  const std::string body = R"({"DataResults":[
      {"Timestamp":1700000060000,"Dimensions":[{"Label":"host","Value":"h1"}],
       "Measurements":{"cnt":5,"label":"x","sum":7}},
      {"Timestamp":1700000120,"Dimensions":[{"Label":"host","Value":"h2"}],
       "Measurements":{"cnt":6}}]})";
  auto list = Parse("nbx_logMonitor_v2_app", "err.count", {}, body);
  ASSERT_EQ(list.size(), 3u);
  const ObvMetric& p = list.points[0];
  EXPECT_EQ(p.MetricName, "err_count");
  EXPECT_TRUE(p.InstanceID.empty());
  EXPECT_EQ(p.MetricValue.Timestamp, 1700000060);               // milliseconds become seconds
  EXPECT_EQ(list.points[2].MetricValue.Timestamp, 1700000120);  // seconds stay
  EXPECT_EQ(p.MetricValue.Label.ToMap(),
            (Labels{{"host", "h1"}, {"val_label", "cnt"}, {"svc", "api"}, {"env", "prod"}}));
  // Each label set is its own series.
  EXPECT_EQ(p.DistinctID, "env=prod,host=h1,svc=api,val_label=cnt,");
  EXPECT_NE(list.points[1].DistinctID, p.DistinctID);
  EXPECT_NE(list.points[2].DistinctID, p.DistinctID);

  EXPECT_TRUE(t_.Logged("INFO logmonitor-v2:{\"DataResults\":["));
  EXPECT_TRUE(t_.Logged("\"access_secret\":\"******\""));
  EXPECT_FALSE(t_.Logged("top-secret"));
  EXPECT_TRUE(t_.Logged(
      "INFO dedupDatapoints metadict:map[err.count:{err.count [] [cnt] [svc api env prod]}]"));

  EXPECT_TRUE(Parse("nbx_logMonitor_v2_app", "missing", {}, body).empty());
  EXPECT_TRUE(t_.Logged("ERROR dedupDatapoints new logmonitor contain no target:missing"));
}

// The configuration line shows the service endpoint as the pull tasks have it, read while one
// of them rewrites it, and the proxy's password masked.
TEST_F(ParseTest, LogMonitorV2ConfigurationLineShowsTheCurrentEndpoint) {
  config::ObvProduct product{.namespace_ = "nbx_logMonitor_v2_app"};
  config::ObvMetricDimension group;
  group.mx_extra = {{.m = "m", .val_field = {"cnt"}}};
  product.metric_info = {group};
  conf_.products = {product};
  conf_.serverconf.service_endpoint = "export.example";
  conf_.serverconf.http_proxy = "http://pu:proxy-pw@proxy:3128";
  endpoint_.Set(conf_.serverconf.service_endpoint);
  const std::string body =
      R"({"DataResults":[{"Timestamp":1700000060,"Dimensions":[],"Measurements":{"cnt":1}}]})";
  {
    std::jthread rewriter([this] {
      for (int i = 0; i < 200; ++i) endpoint_.Set(i % 2 ? "api-a.example" : "api-b.example");
    });
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(Parse("nbx_logMonitor_v2_app", "m", {}, body).size(), 1u);
  }
  endpoint_.Set("api.example");
  Parse("nbx_logMonitor_v2_app", "m", {}, body);
  EXPECT_TRUE(t_.Logged("\"service_endpoint\":\"api.example\""));
  EXPECT_TRUE(t_.Logged("\"http_proxy\":\"http://pu:******@proxy:3128\""));
  EXPECT_FALSE(t_.Logged("proxy-pw"));
}

}  // namespace
}  // namespace obv::metrics
