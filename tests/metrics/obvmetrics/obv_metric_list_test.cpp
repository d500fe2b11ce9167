#include <gtest/gtest.h>

#include <string>

#include "metrics/obvmetrics/obv_metric.h"

namespace obv::obvmetrics {
namespace {

// A list of n points whose label maps live in the list's own room.
ObvMetricList ListOf(int n, std::string_view value) {
  ObvMetricList list;
  for (int i = 0; i < n; ++i) {
    ObvMetric& p = list.points.emplace_back(
        ObvMetric{.MetricValue = {.Label = LabelSet(list.storage.LabelRoom())}});
    p.MetricValue.Label.Set("instanceId", list.storage.strings.Save(value));
    p.MetricValue.Label.Set("region", "rg-1");
  }
  return list;
}

// A batch's list is reused for the next batch: the old points and their room go, the new
// ones stay readable.
TEST(ObvMetricList, MoveAssignmentReplacesPointsAndTheirRoom) {
  ObvMetricList list = ListOf(3, "i-old");
  list = ListOf(2, "i-new");
  ASSERT_EQ(list.size(), 2u);
  for (const auto& p : list.points) {
    ASSERT_NE(p.MetricValue.Label.Find("instanceId"), nullptr);
    EXPECT_EQ(*p.MetricValue.Label.Find("instanceId"), "i-new");
  }
  list = {};
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace obv::obvmetrics
