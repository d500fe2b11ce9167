#include "utils/tools/unix_time.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"

namespace obv::tools {
namespace {

using namespace std::chrono;

TEST(UnixTime, WholeUnitsRoundedTowardZero) {
  const struct {
    system_clock::duration since_epoch;
    int64_t seconds, millis;
  } cases[] = {
      {milliseconds(1700000000999), 1700000000, 1700000000999},
      {microseconds(1500), 0, 1},
      {milliseconds(-1500), -1, -1500},  // before the epoch
      {microseconds(-1500), 0, -1},
  };
  for (const auto& c : cases) {
    const system_clock::time_point t(c.since_epoch);
    EXPECT_EQ(UnixSeconds(t), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(UnixMillis(t), c.millis) << c.since_epoch.count();
  }
  testing::FakeClock clock(system_clock::time_point(milliseconds(1700000000250)));
  EXPECT_EQ(UnixSeconds(clock), 1700000000);
  EXPECT_EQ(UnixMillis(clock), 1700000000250);
}

}  // namespace
}  // namespace obv::tools
