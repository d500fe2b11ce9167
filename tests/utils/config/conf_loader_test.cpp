#include "utils/config/conf_loader.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/test_app.h"
#include "utils/config/conf_yaml.h"

namespace obv::config {
namespace {

constexpr const char* kBase = R"(
serverconf:
  port: 9123
credential:
  user_id: "1234"
  access_key: AKIDEXAMPLE01
  access_secret: secret-value-01
)";

// Clears the environment credential for the test's duration.
class EnvGuard {
 public:
  EnvGuard() { Clear(); }
  ~EnvGuard() { Clear(); }
  void Set(const char* uid, const char* ak, const char* sk, const char* region = "") {
    setenv("OBV_EXPORTER_LOCAL_UID", uid, 1);
    setenv("OBV_EXPORTER_LOCAL_AK", ak, 1);
    setenv("OBV_EXPORTER_LOCAL_SK", sk, 1);
    setenv("OBV_EXPORTER_LOCAL_TOKEN", "tok", 1);
    setenv("OBV_EXPORTER_LOCAL_REGION", region, 1);
  }

 private:
  static void Clear() {
    for (const char* v :
         {"OBV_EXPORTER_LOCAL_UID", "OBV_EXPORTER_LOCAL_AK", "OBV_EXPORTER_LOCAL_SK",
          "OBV_EXPORTER_LOCAL_TOKEN", "OBV_EXPORTER_LOCAL_REGION"}) {
      unsetenv(v);
    }
  }
};

TEST(ConfLoader, ChecksAndTheirErrors) {
  EnvGuard env;
  testing::TestApp t;
  const struct {
    const char* yaml;
    const char* error;  // nullptr: loads
  } cases[] = {
      {"", "LoadObvConfContent empty conf file"},
      {"serverconf: {port: 0}\ncredential: {access_key: a, access_secret: b}",
       "LoadObvConfContent port number invalid"},
      {"serverconf: {port: -5}\ncredential: {access_key: a, access_secret: b}",
       "LoadObvConfContent port number invalid"},
      {"serverconf: {port: abc}\ncredential: {access_key: a, access_secret: b}",
       "LoadObvConfContent port number format error"},
      {"serverconf: {port: '80x'}\ncredential: {access_key: a, access_secret: b}",
       "LoadObvConfContent port number format error"},
      {"serverconf: {port: 99999}\ncredential: {access_key: a, access_secret: b}", nullptr},
      {"credential: {}", "LoadObvConfContent empty AccessSecret error"},
      {"credential: {access_secret: b}", "LoadObvConfContent empty AccessKey error"},
      {"credential: {access_key: a, access_secret: b}\nproducts: [{namespace: ''}]",
       "LoadObvConfContent empty namespace error"},
      {"credential: {access_key: a, access_secret: b}\nproducts: [{namespace: n, metric_info: "
       "[{}]}]",
       "LoadObvConfContent empty metric error"},
      {"credential: {access_key: a, access_secret: b}\n"
       "products: [{namespace: n, metric_info: [{metric_list: [a, '']}]}]",
       "LoadObvConfContent empty metric name error"},
      {"credential: {access_key: a, access_secret: b}\nproducts: [{namespace: n}]", nullptr},
      {"credential: {access_key: a, access_secret: b}\nselfmon: {enabled: true, interval: -1}",
       "LoadObvConfContent selfmon interval negative"},
      {"credential: {access_key: a, access_secret: b}\nselfmon: {labels: {'bad-name': x}}",
       "LoadObvConfContent selfmon label name invalid: bad-name"},
      {"credential: {access_key: a, access_secret: b}\nselfmon: {labels: {__name__: x}}",
       "LoadObvConfContent selfmon label name invalid: __name__"},
      {"credential: {access_key: a, access_secret: b}\nselfmon: {labels: {env: prod, _x1: y}}",
       nullptr},
      // The text is logged with its secrets masked, also when a later document holds what the
      // YAML reader never gets past.
      {"serverconf: [1]\n---\n,",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into config.ObvServerconf"},
  };
  for (const auto& c : cases) {
    auto r = LoadObvConfContent(c.yaml, t.app(), t.profile());
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.yaml << " -> " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.yaml;
      EXPECT_EQ(r.error().text(), c.error) << c.yaml;
    }
  }
  EXPECT_TRUE(t.Logged("ERROR LoadObvConfContent empty conf content"));
  EXPECT_TRUE(t.Logged("ERROR LoadObvConfContent port negative: 0 err: <nil>"));
  EXPECT_TRUE(
      t.Logged("ERROR LoadObvConfContent parse port: abc err: strconv.ParseInt: parsing \"abc\": "
               "invalid syntax"));
}

TEST(ConfLoader, DefaultsAndDerivedFields) {
  EnvGuard env;
  testing::TestApp t;
  auto r = LoadObvConfContent(R"(
serverconf: {cache_strategy: redis}
credential: {access_key: a, access_secret: b}
products:
  - namespace: nbx_vmk_dashboard
    resource_type: foo
    period: "60"
    metric_info:
      - metric_list: [cpu_total]
        statistics: [Average, Maximum]
      - metric_list: [x]
        period: 1m
        dimension: '{"instanceId": "i-1"}'
  - namespace: custom_ns
    resource_type: foo
)",
                              t.app(), t.profile());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->serverconf.port, "9123");
  EXPECT_EQ(r->serverconf.cache_strategy, "redis");  // kept, never consulted
  EXPECT_EQ(r->credential.region, "rg-central-1");   // the profile's default region
  const auto& vmk = r->products[0];
  EXPECT_EQ(vmk.resource_type, "arn:nbx:vmk:{region}:*:instance/*");
  EXPECT_EQ(vmk.metric_info[0].period, "60");  // falls back to the product's
  EXPECT_EQ(vmk.metric_info[0].FmtStatistics, (std::vector<std::string>{"Average", "Maximum"}));
  EXPECT_EQ(vmk.metric_info[1].period, "");  // "1m" is not an integer: chosen later
  EXPECT_TRUE(t.Logged("ERROR LoadObvConfContent parse period error"));
  EXPECT_EQ(r->products[1].resource_type, "");  // outside the table
  EXPECT_FALSE(r->selfmon.enabled);
  EXPECT_EQ(r->selfmon.interval, 60);
}

TEST(ConfLoader, DimensionMustBeAJsonObject) {
  EnvGuard env;
  testing::TestApp t;
  for (const char* dim : {"instanceId=i-1", "[1,2]"}) {
    const std::string yaml =
        std::string("credential: {access_key: a, access_secret: b}\n") +
        "products: [{namespace: n, metric_info: [{metric_list: [m], dimension: '" + dim + "'}]}]";
    auto r = LoadObvConfContent(yaml, t.app(), t.profile());
    ASSERT_FALSE(r.has_value()) << dim;
    EXPECT_FALSE(r.error().text().empty());
  }
  EXPECT_TRUE(t.Logged("ERROR LoadObvConfContent dimension invalid format"));
}

TEST(ConfLoader, EnvironmentCredentialReplacesTheFilesWhenComplete) {
  EnvGuard env;
  testing::TestApp t;
  const std::string empty_cred = "credential: {}\n";

  env.Set("42", "AKID000001", "SECRET0001");
  auto r = LoadObvConfContent(kBase, t.app(), t.profile());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->credential.user_id, "42");
  EXPECT_EQ(r->credential.access_key, "AKID000001");
  EXPECT_EQ(r->credential.sts_token, "tok");
  EXPECT_EQ(r->credential.region, "rg-central-1");  // empty env region: default region
  EXPECT_TRUE(LoadObvConfContent(empty_cred, t.app(), t.profile()).has_value());

  env.Set("42", "AKID00001", "SECRET0001");  // 9-character key id: ignored
  r = LoadObvConfContent(kBase, t.app(), t.profile());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->credential.user_id, "1234");
  EXPECT_FALSE(LoadObvConfContent(empty_cred, t.app(), t.profile()).has_value());

  env.Set("", "AKID000001", "SECRET0001");  // no account id: ignored
  EXPECT_EQ(LoadObvConfContent(kBase, t.app(), t.profile())->credential.user_id, "1234");
}

TEST(ConfLoader, ParseFailureLogsTheInputWithSecretsMasked) {
  EnvGuard env;
  testing::TestApp t;
  auto r =
      LoadObvConfContent("credential:\n  access_secret: topsecret\n  sts_token: tok123\n  bad: [",
                         t.app(), t.profile());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(t.Logged("ERROR LoadObvConfContent unmarshal input:"));
  for (const auto& line : t.Lines()) {
    EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    EXPECT_EQ(line.find("tok123"), std::string::npos) << line;
  }
}

TEST(ConfLoader, PlainReader) {
  testing::TempDir dir;
  auto missing = LoadConfigSimple(dir.File("nope.yml"), true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with(
      "LoadObvConfSimple read file fail, filename:" + dir.File("nope.yml") + ", err:"));
  testing::WriteFile(dir.File("empty.yml"), "");
  EXPECT_EQ(LoadConfigSimple(dir.File("empty.yml"), true).error().text(),
            "LoadObvConfContentSimple empty conf file");
  // No checks and no defaults: a config without credential or port reads fine.
  auto plain = LoadConfigSimple("serverconf: {log_dest: 3, port: 80}\nunknown_key: 1\n", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->serverconf.log_dest, 3u);
  EXPECT_EQ(plain->serverconf.port, "80");
  EXPECT_FALSE(LoadConfigSimple("serverconf: [1, 2]", false).has_value());
  EXPECT_FALSE(LoadConfigSimple("serverconf: {log_dest: many}", false).has_value());
  EXPECT_FALSE(LoadConfigSimple("serverconf: {api_budget: fast}", false).has_value());
  EXPECT_EQ(plain->serverconf.api_budget, 0);  // absent: no ceiling
}

TEST(ConfYaml, MarshalRoundTripsEveryField) {
  EnvGuard env;
  auto parsed = ParseConfYaml(R"(
serverconf: {service_endpoint: "export-vpc.x", port: "9200", page_size: 500, log_dir: "logs/",
  log_dest: 3, no_meta: true, no_savepoint: true, no_tag_prefix: true, log_level: Debug,
  http_proxy: "http://p:1", https_proxy: "http://p:2", no_proxy: "*.x,y", redis_passwd: pw,
  api_budget: 2.5}
remote_prom: {endpoint: "http://r/api/v1/write", basic_auth: {username: u, password: "p: w"}}
credential: {user_id: "007", access_key: ak, access_secret: sk, region: r1, sts_token: t}
credential_list: [{user_id: "2", access_key: ak2, access_secret: sk2}]
datatag: [{key: env, val: "true"}]
products:
  - namespace: nbx_logMonitor_v2_x
    period: "300"
    tagfilter: [team]
    metric_info:
      - metric_list: [m1]
        dimension: '{"userId":"1","a":[1,2]}'
        statistics: [Sum]
        mx_extra: [{m: mx, groupby: [g], val_field: [v], kv: ["k:v"]}]
cloud: {domain: d.example, scheme: http, connect_to: "127.0.0.1:1", endpoints: {monitor: m.x}, profile: p.yml}
selfmon: {enabled: true, interval: 15, labels: {env: prod}}
)");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  auto text = MarshalConfYaml(*parsed);
  ASSERT_TRUE(text.has_value());
  auto again = ParseConfYaml(*text);
  ASSERT_TRUE(again.has_value()) << *text;
  EXPECT_EQ(*MarshalConfYaml(*again), *text);
  EXPECT_EQ(again->credential.user_id, "007");  // leading zero kept as text
  EXPECT_EQ(again->datatag[0].val, "true");
  EXPECT_EQ(again->remote_prom.basic_auth.password, "p: w");
  EXPECT_EQ(again->products[0].metric_info[0].dimension, R"({"userId":"1","a":[1,2]})");
  EXPECT_EQ(again->products[0].metric_info[0].mx_extra[0].kv[0], "k:v");
  EXPECT_EQ(again->cloud.endpoints.at("monitor"), "m.x");
  EXPECT_EQ(again->serverconf.page_size, 500);
  EXPECT_TRUE(again->serverconf.no_tag_prefix);
  EXPECT_EQ(again->serverconf.api_budget, 2.5);
  EXPECT_TRUE(again->selfmon.enabled);
  EXPECT_EQ(again->selfmon.interval, 15);
  EXPECT_EQ(again->selfmon.labels.at("env"), "prod");
}

}  // namespace
}  // namespace obv::config
