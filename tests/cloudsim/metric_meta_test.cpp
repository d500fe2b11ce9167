/*
 * Asks the simulator for its metric catalogue through DescribeMetricMetaList and checks paging,
 * filters, field formats and refused page sizes. The expected entries come from the world that
 * SimFixture loads by default, which has three metrics.
 */
#include "cloudsim/metric_meta.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace obv::cloudsim {
namespace {

using namespace testing;

TEST(CloudsimMetricMeta, PagesCoverTheCatalogueOnce) {
  SimFixture f;
  std::vector<std::string> seen;
  // Starts at a value no answer can have, so a total that was never read fails the check.
  int64_t total = -1;
  // Three metrics at two a page fill pages 1 and 2; pages 3 and 4 must add nothing.
  for (int page = 1; page <= 4; ++page) {
    const auto r =
        f.Rpc("DescribeMetricMetaList", {{"PageNumber", std::to_string(page)}, {"PageSize", "2"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto b = Body(r);
    EXPECT_EQ(b["Code"], 200);
    EXPECT_EQ(b["Success"], true);
    total = b["TotalCount"];
    for (const auto& m : b["Resources"]["Resource"])
      seen.push_back(m["Namespace"].get<std::string>() + "/" + m["MetricName"].get<std::string>());
  }
  EXPECT_EQ(total, 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"nbx_vmk_dashboard/cpu_total", "nbx_vmk_dashboard/disk",
                                            "nbx_memora/CpuUsage"}));
  // Counts the entries served, 2 + 1 + 0 + 0, not the four requests.
  EXPECT_EQ(f.Stats()["operations"]["monitor:DescribeMetricMetaList"]["items"], 3);
}

TEST(CloudsimMetricMeta, FieldsAndFilters) {
  SimFixture f;
  auto b = Body(f.Rpc("DescribeMetricMetaList",
                      {{"Namespace", "nbx_vmk_dashboard"}, {"MetricName", "disk"}}));
  ASSERT_EQ(b["TotalCount"], 1);
  // Refers into b and is no longer valid once b is assigned again below.
  const auto& m = b["Resources"]["Resource"][0];
  // Periods, statistics and dimensions are strings joined by commas, not arrays.
  EXPECT_EQ(m["Periods"], "60");
  EXPECT_EQ(m["Statistics"], "Average");
  EXPECT_EQ(m["Dimensions"], "userId,instanceId,device");
  b = Body(f.Rpc("DescribeMetricMetaList", {{"PageNumber", "1"}, {"PageSize", "500"}}));
  EXPECT_EQ(b["Resources"]["Resource"][0]["Periods"], "60,300");
  EXPECT_EQ(b["Resources"]["Resource"][0]["Statistics"], "Average,Maximum");
  EXPECT_EQ(b["PageSize"], 500);
  // Beyond the last page: an empty list with the true total.
  b = Body(f.Rpc("DescribeMetricMetaList", {{"PageNumber", "9"}, {"PageSize", "500"}}));
  EXPECT_TRUE(b["Resources"]["Resource"].empty());
  EXPECT_EQ(b["TotalCount"], 3);
  for (const char* size : {"0", "10001", "x"})
    EXPECT_EQ(Body(f.Rpc("DescribeMetricMetaList", {{"PageSize", size}}))["Code"],
              "InvalidParameter")
        << size;
}

}  // namespace
}  // namespace obv::cloudsim
