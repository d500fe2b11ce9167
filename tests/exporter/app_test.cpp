#include "exporter/app.h"

#include <gtest/gtest.h>

#include "exporter/http_endpoints.h"
#include "support/test_app.h"
#include "utils/config/conf_yaml.h"

namespace obv::exporter {
namespace {

TEST(Confs, OnePerCredentialWithTheCredentialReplaced) {
  auto conf = config::ParseConfYaml(R"(
serverconf: {port: "9200"}
credential: {user_id: "1", access_key: ak1, access_secret: sk1}
credential_list:
  - {user_id: "2", access_key: ak2, access_secret: sk2, region: r2, sts_token: t2}
  - {user_id: "3", access_key: ak3, access_secret: sk3}
products: [{namespace: nbx_vmk_dashboard, metric_info: [{metric_list: [cpu_total]}]}]
)");
  ASSERT_TRUE(conf.has_value());
  const auto confs = BuildConfs(*conf);
  ASSERT_EQ(confs.size(), 3u);
  const char* users[] = {"1", "2", "3"};
  for (size_t i = 0; i < confs.size(); ++i) {
    const auto& c = confs[i];
    EXPECT_EQ(c.credential.user_id, users[i]);
    EXPECT_EQ(c.serverconf.port, "9200");
    EXPECT_EQ(c.products.size(), 1u);
    EXPECT_EQ(c.credential_list.size(), 2u);  // the whole configuration travels along
  }
  EXPECT_EQ(confs[1].credential.region, "r2");
  EXPECT_EQ(confs[1].credential.sts_token, "t2");
  EXPECT_EQ(confs[2].credential.sts_token, "");  // all five fields replaced
}

TEST(HealthAnswers, ByPath) {
  EXPECT_EQ(HealthAnswer("/"), "ok");
  EXPECT_EQ(HealthAnswer("/health"), "ok");
  EXPECT_EQ(HealthAnswer("/anything/else"), "ok");
  EXPECT_EQ(HealthAnswer("/reload"), "/reload");
}

}  // namespace
}  // namespace obv::exporter
