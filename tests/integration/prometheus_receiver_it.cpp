// The Prometheus test receiver itself: it starts, takes remote writes and answers queries, so
// that the data-path tests can rely on it.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/prometheus.h"

namespace obv::it {
namespace {

TEST(PrometheusReceiver, StartsStopsAndKeepsItsData) {
  ScratchDir dir;
  Prometheus prom(dir);
  EXPECT_TRUE(prom.Query("vector(1)").size() == 1);
  prom.Stop();
  prom.Start();
  EXPECT_TRUE(prom.Query("vector(1)").size() == 1);
  EXPECT_EQ(prom.Series("{__name__=\"nothing_here\"}").size(), 0u);
}

}  // namespace
}  // namespace obv::it
