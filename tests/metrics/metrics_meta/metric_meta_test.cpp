#include "metrics/metrics_meta/metric_meta.h"

#include <gtest/gtest.h>

namespace obv::metrics_meta {
namespace {

TEST(MetricMetaInfo, LaterEntryOfTheSamePairWins) {
  MetricMetaInfo info;
  info.Put({.MetricName = "cpu", .Periods = "60", .Namespace = "nbx_a"});
  info.Put({.MetricName = "cpu", .Periods = "60,300", .Namespace = "nbx_a"});
  info.Put({.MetricName = "cpu", .Periods = "15", .Namespace = "nbx_b"});
  ASSERT_NE(info.Find("nbx_a", "cpu"), nullptr);
  EXPECT_EQ(info.Find("nbx_a", "cpu")->Periods, "60,300");
  EXPECT_EQ(info.Find("nbx_b", "cpu")->Periods, "15");
  EXPECT_EQ(info.Find("nbx_a", "mem"), nullptr);
  EXPECT_EQ(info.Find("nbx_c", "cpu"), nullptr);
  EXPECT_EQ(info.Size(), 2u);

  MetricMetaRef ref;
  EXPECT_EQ(ref.Load(), nullptr);
  ref.Store(std::make_shared<const MetricMetaInfo>(std::move(info)));
  EXPECT_EQ(ref.Load()->Find("nbx_b", "cpu")->Periods, "15");
}

TEST(LogMonitorMetricDict, FilesExtrasOfMatchingProducts) {
  EXPECT_FALSE(LoadNewLogMonitorMetricMeta(nullptr, "nbx_logMonitor_v2_").has_value());

  config::ObvConf conf;
  config::ObvProduct v2{.namespace_ = "nbx_logMonitor_v2_app"};
  config::ObvMetricDimension group;
  group.mx_extra = {
      {.m = "errors", .groupby = {"host"}, .val_field = {"cnt"}, .kv = {"a", "1", "b"}},
      {.m = "nofield", .val_field = {}},
      {.m = "latency", .val_field = {"p99"}, .kv = {"svc", "api"}},
      {.m = "errors", .val_field = {"n"}, .kv = {"x", "1", "y", "2"}},
  };
  v2.metric_info.push_back(group);
  config::ObvProduct other{.namespace_ = "nbx_vmk_dashboard"};
  other.metric_info.push_back(group);
  conf.products = {v2, other};

  auto dict = LoadNewLogMonitorMetricMeta(&conf, "nbx_logMonitor_v2_");
  ASSERT_TRUE(dict.has_value());
  ASSERT_EQ(dict->size(), 2u);
  EXPECT_EQ(dict->at("errors").val_field, std::vector<std::string>{"n"});
  EXPECT_EQ(dict->at("errors").kv, (std::vector<std::string>{"x", "1", "y", "2"}));
  EXPECT_EQ(FormatLogMonitorMetricDict(*dict),
            "map[errors:{errors [] [n] [x 1 y 2]} latency:{latency [] [p99] [svc api]}]");

  // An odd kv list is filed without pairs.
  conf.products[0].metric_info[0].mx_extra = {{.m = "odd", .val_field = {"v"}, .kv = {"a"}}};
  dict = LoadNewLogMonitorMetricMeta(&conf, "nbx_logMonitor_v2_");
  EXPECT_TRUE(dict->at("odd").kv.empty());
}

}  // namespace
}  // namespace obv::metrics_meta
