#include "utils/config/namespace_conf.h"

#include <gtest/gtest.h>

#include "support/test_app.h"
#include "utils/namespace/namespace_rules.h"

namespace obv::config {
namespace {

class NamespaceConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = LoadNamespaceConf(std::string(nmsp::BuiltinNamespaceRules()), t.app());
    ASSERT_TRUE(c.has_value());
    conf = std::move(*c);
  }
  testing::TestApp t;
  ObvNamespaceConf conf;
};

TEST_F(NamespaceConfTest, Prefixes) {
  const struct {
    const char* ns;
    const char* prefix;
  } cases[] = {
      {"nbx_vmk_dashboard", "NimbexVmk"},
      {"nbx_apigateway_dashboard", "NimbexApigate"},  // the row's, not the derived form
      {"nbx_obv_detect", "NimbexObvdetect"},          // row with empty prefix: derived
      {"nbx_vpc_eip", "NimbexVpceip"},
      {"nbx_lbq_dashboard_listener", "NimbexLbqlistener"},
      {"nbx_networkmonitor", "NimbexNetworkmonitor"},
      {"nbx__k8s", "NimbexK8s"},  // no row; empty parts skipped
      {"custom_metrics", ""},
      {"nbx_dashboard", "Nimbex"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(conf.GetMetricPrefix(c.ns), c.prefix) << c.ns;
}

TEST_F(NamespaceConfTest, HelpAndType) {
  EXPECT_EQ(conf.GetMetricHelp("nbx_vmk_dashboard", "cpu_total"), "cpu usage");
  EXPECT_EQ(conf.GetMetricType("nbx_qdb_dashboard", "MySQL_TPS"), "gauge");
  EXPECT_EQ(conf.GetMetricType("nbx_qdb_dashboard", "other"), "");
  EXPECT_EQ(conf.GetMetricHelp("nbx_unknown", "cpu_total"), "");
}

TEST_F(NamespaceConfTest, ValueLookup) {
  const auto m = nlohmann::json::parse(R"({"sum": 3, "average": 5})");
  EXPECT_EQ(*conf.GetMetricValue({}, "nbx_memora", m, t.app()), 5);  // row order: average first
  EXPECT_EQ(*conf.GetMetricValue({"sum"}, "nbx_memora", m, t.app()), 3);  // given names first

  const auto fallback = nlohmann::json::parse(R"({"instanceid": 7, "foo": 2})");
  EXPECT_EQ(*conf.GetMetricValue({}, "nbx_memora", fallback, t.app()), 2);
  EXPECT_TRUE(t.Logged("WARNING GetMetricValue no valid valuefield found faultfallback..."));
  EXPECT_TRUE(t.Logged("INFO GetMetricValue faultfallback namespace nbx_memora statistics 2"));

  auto bad = conf.GetMetricValue({}, "", nlohmann::json::parse(R"({"value": "x"})"), t.app());
  EXPECT_EQ(bad.error().text(), "GetMetricValue convert float64 fail:[x]");
  auto none = conf.GetMetricValue({}, "", nlohmann::json::parse(R"({"userid": 1})"), t.app());
  EXPECT_EQ(none.error().text(), "GetMetricValue missing metric-value-key error");
}

TEST_F(NamespaceConfTest, TimestampAndLabels) {
  EXPECT_EQ(*conf.GetMetricTimestamp("nbx_k8s",
                                     nlohmann::json::parse(R"({"timestamp": 1700000000123.9})")),
            1700000000123);
  EXPECT_EQ(conf.GetMetricTimestamp("x", nlohmann::json::parse(R"({"timestamp": "soon"})"))
                .error()
                .text(),
            "GetMetricTimestamp conver timestamp fail:soon]");

  const auto labels = conf.GetMetricLabel(
      "nbx_vmk_dashboard",
      nlohmann::json::parse(
          R"({"instanceId": "i-1", "average": 1, "ts": 2, "device": "vda", "n": 1.5})"),
      {{"instanceId", "instance_id"}});
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"instance_id", "i-1"}, {"device", "vda"}, {"n", "1.5"}}));
}

TEST(NamespaceConfLoad, Errors) {
  testing::TestApp t;
  EXPECT_EQ(LoadNamespaceConf("", t.app()).error().text(), "LoadNamespaceConf empty conf");
  EXPECT_TRUE(t.Logged("ERROR LoadNamespaceConf readfile err: empty"));
  EXPECT_FALSE(LoadNamespaceConf("{\n\"a\": ", t.app()).has_value());
  EXPECT_TRUE(t.Logged("ERROR LoadNamespaceConf unmarshal conf err: ["));
}

}  // namespace
}  // namespace obv::config
