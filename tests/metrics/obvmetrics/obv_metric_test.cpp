#include "metrics/obvmetrics/obv_metric.h"

#include <gtest/gtest.h>

namespace obv::obvmetrics {
namespace {

// A list of n points whose label maps live in the list's own storage.
ObvMetricList ListOf(int n, std::string_view value) {
  ObvMetricList list;
  for (int i = 0; i < n; ++i) {
    list.points.push_back(ObvMetric{.MetricValue = {.Label = LabelSet(list.storage.LabelRoom())}});
    for (int k = 0; k < 40; ++k) list.points.back().MetricValue.Label.Set("instanceId", value);
    list.points.back().MetricValue.Label.Set(list.storage.strings.Save("k" + std::to_string(i)),
                                             value);
  }
  return list;
}

// Move-assigning over a list with points frees its points before their storage (a batch list
// reused across batches); the points moved in keep their labels.
TEST(ObvMetricList, MoveAssignmentOverPointsKeepsLabelsValid) {
  ObvMetricList target = ListOf(300, "old");
  target = ListOf(200, "new");
  ASSERT_EQ(target.size(), 200u);
  EXPECT_EQ(target.points.front().MetricValue.Label.ToMap(),
            (std::map<std::string, std::string>{{"instanceId", "new"}, {"k0", "new"}}));

  ObvMetricList moved(std::move(target));
  target = ListOf(1, "again");
  EXPECT_EQ(moved.points.back().MetricValue.Label.ToMap().at("k199"), "new");
  EXPECT_EQ(target.points.front().MetricValue.Label.ToMap().at("k0"), "again");

  target = {};  // the next batch starts from an empty list
  EXPECT_TRUE(target.empty());
}

}  // namespace
}  // namespace obv::obvmetrics
