#include "utils/config/deployment_profile.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "support/test_app.h"
#include "utils/edgx_isp_info/edgx_isp_info.h"

namespace obv::config {
namespace {

TEST(DeploymentProfile, BuiltinHasTheShapesTheExporterRelieson) {
  auto p = LoadDeploymentProfile("");
  ASSERT_TRUE(p.has_value()) << p.error().text();
  const auto& profile = **p;
  EXPECT_FALSE(profile.default_region.empty());
  ASSERT_EQ(profile.export_hosts.size(), 3u);
  EXPECT_NE(profile.export_hosts[1].export_host.find("-vpc"), std::string::npos);

  // The carrier table: 541 rows, 94 cities, carrier counts, city = id up to the second hyphen.
  ASSERT_EQ(profile.edgx_isp.size(), 541u);
  std::map<std::string, int> carriers;
  std::set<std::string> cities;
  for (const auto& [id, row] : profile.edgx_isp) {
    carriers[row.isp]++;
    cities.insert(row.city);
    EXPECT_EQ(id.substr(0, id.find('-', id.find('-') + 1)), row.city) << id;
  }
  EXPECT_EQ(cities.size(), 94u);
  EXPECT_EQ(carriers["移动"], 188);
  EXPECT_EQ(carriers["电信"], 166);
  EXPECT_EQ(carriers["联通"], 107);
  EXPECT_EQ(carriers["多线"], 80);
}

TEST(DeploymentProfile, FileReplacesBuiltinIncludingCarrierCsv) {
  testing::TempDir dir;
  testing::WriteFile(dir.File("isp.csv"), "isp,id,city\n电信,xx-a-telecom,xx-a\n");
  testing::WriteFile(dir.File("p.yml"), R"(
default_region: r9
lists: {time_shift_accounts: ["1", "2"]}
tables: {region_hosts: {r9: h9}}
values: {monitor_host: m}
edgx_isp_csv: isp.csv
)");
  auto p = LoadDeploymentProfile(dir.File("p.yml"));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ((*p)->default_region, "r9");
  EXPECT_TRUE((*p)->InList("time_shift_accounts", "2"));
  EXPECT_FALSE((*p)->InList("missing", "2"));
  EXPECT_EQ((*p)->Table("region_hosts").at("r9"), "h9");
  EXPECT_EQ((*p)->Value("monitor_host"), "m");
  ASSERT_EQ((*p)->edgx_isp.size(), 1u);
  EXPECT_EQ((*p)->edgx_isp.at("xx-a-telecom").isp, "电信");
  // The carrier map the edge-node descriptions are labelled from.
  const auto carriers = edgx::CarriersOf((*p)->edgx_isp);
  ASSERT_EQ(carriers.size(), 1u);
  EXPECT_EQ(carriers.at("xx-a-telecom").City, "xx-a");
  EXPECT_EQ(carriers.at("xx-a-telecom").Isp, "电信");

  testing::WriteFile(dir.File("bad.yml"), "edgx_isp_csv: missing.csv\n");
  EXPECT_FALSE(LoadDeploymentProfile(dir.File("bad.yml")).has_value());
  testing::WriteFile(dir.File("bad2.yml"), "- a\n- b\n");
  EXPECT_FALSE(LoadDeploymentProfile(dir.File("bad2.yml")).has_value());
}

}  // namespace
}  // namespace obv::config
