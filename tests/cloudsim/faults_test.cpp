// Knobs inject what they say, reproducibly with the seed.
#include "cloudsim/faults.h"

#include <gtest/gtest.h>

#include "sim_fixture.h"

namespace obv::cloudsim {
namespace {

using namespace testing;

// Checks that the fault knobs throttle, fail, garble, limit and delay answers as configured, and
// that the statistics count each kind. SimFixture takes knobs as world text, as SimOptions filled
// by ApplyKnobFlag, or both. The random faults depend on the seed and the sequence of requests, so
// tests compare whole runs with each other. The parameters here are a plain valid request that the
// tests reuse.
const std::map<std::string, std::string> kMeta{{"PageSize", "5"}};

TEST(CloudsimFaults, ThrottleEveryRequest) {
  SimFixture f("knobs: {DescribeMetricMetaList: {throttle: 1}}\n");
  for (int i = 0; i < 3; ++i) {
    const auto r = f.Rpc("DescribeMetricMetaList", kMeta);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r)["Code"], "Throttling.User");
  }
  // Other operations are untouched.
  EXPECT_EQ(f.Rpc("Cursor", {{"Namespace", "nbx_memora"}, {"Metric", "CpuUsage"}, {"Period", "60"}})
                .status,
            200);
  // The knob names the operation alone, while the statistics key has the product in front.
  EXPECT_EQ(f.Stats()["operations"]["monitor:DescribeMetricMetaList"]["throttled"], 3);
}

TEST(CloudsimFaults, RatiosAreSeededAndCounted) {
  auto run = [](uint64_t seed) {
    SimOptions o;
    o.seed = seed;
    // ApplyKnobFlag yields an error when it refuses a flag, so false means that the flag was
    // accepted.
    EXPECT_FALSE(ApplyKnobFlag("DescribeMetricMetaList.error_5xx=0.25", o.knobs));
    EXPECT_FALSE(ApplyKnobFlag("DescribeMetricMetaList.malformed=0.1", o.knobs));
    SimFixture f("", o);
    // One character for each request: '5' for a server error, 'm' for a malformed body and '.' for
    // a normal answer. Equal strings mean the same faults at the same positions, not just equal
    // counts.
    std::string pattern;
    int e5 = 0, bad = 0;
    for (int i = 0; i < 400; ++i) {
      const auto r = f.Rpc("DescribeMetricMetaList", kMeta);
      if (r.status == 503) {
        EXPECT_EQ(Body(r)["Code"], "ServiceUnavailable");
        ++e5;
        pattern += '5';
      } else if (!nlohmann::json::accept(r.body)) {
        // A malformed answer keeps status 200, so a client notices it only when parsing the body.
        EXPECT_EQ(r.status, 200);
        ++bad;
        pattern += 'm';
      } else {
        pattern += '.';
      }
    }
    const auto op = f.Stats()["operations"]["monitor:DescribeMetricMetaList"];
    EXPECT_EQ(op["server_errors"], e5);
    EXPECT_EQ(op["malformed"], bad);
    EXPECT_EQ(op["requests"], 400);
    // About a quarter 5xx and a tenth of the rest malformed.
    EXPECT_NEAR(e5, 100, 30);
    // Of 400 requests about 100 fail with 503; a tenth of the other 300 is 30.
    EXPECT_NEAR(bad, 30, 15);
    return pattern;
  };
  const auto a = run(7);
  EXPECT_EQ(run(7), a);
  EXPECT_NE(run(8), a);
}

TEST(CloudsimFaults, SignatureFailuresDoNotConsumeFaultDecisions) {
  auto pattern = [](bool with_failures) {
    SimFixture f("knobs: {'*': {error_5xx: 0.5}}\n");
    std::string out;
    for (int i = 0; i < 40; ++i) {
      // The extra request is signed with a wrong secret. If it used up a random decision, the
      // properly signed requests would get every second one and the two patterns would differ.
      if (with_failures) f.Rpc("DescribeMetricMetaList", kMeta, {"AK1", "wrong", ""});
      out += std::to_string(f.Rpc("DescribeMetricMetaList", kMeta).status) + ",";
    }
    return out;
  };
  EXPECT_EQ(pattern(true), pattern(false));
}

TEST(CloudsimFaults, RateLimitPerAccountAndOperation) {
  SimFixture f("knobs: {Cursor: {rate_limit: 2, latency_ms: 7}}\n");
  const std::map<std::string, std::string> cursor{
      {"Namespace", "nbx_memora"}, {"Metric", "CpuUsage"}, {"Period", "60"}};
  const Cred other{"AK-OTHER", "other", ""};
  // A second's worth at once, then the throttling answer of the throttle knob, without latency.
  EXPECT_EQ(f.Rpc("Cursor", cursor).status, 200);
  EXPECT_EQ(f.Rpc("Cursor", cursor).status, 200);
  // The fake clock has not moved since the first request, so the allowance of two is used up.
  const auto refused = f.Rpc("Cursor", cursor);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["Code"], "Throttling.User");
  EXPECT_EQ(refused.delay, std::chrono::milliseconds(0));
  // Other accounts and other operations have limits of their own.
  EXPECT_EQ(f.Rpc("Cursor", cursor, other).status, 200);
  EXPECT_EQ(f.Rpc("DescribeMetricMetaList", kMeta).status, 200);
  // Half a second later one more request is within the rate.
  f.clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(f.Rpc("Cursor", cursor).status, 200);
  // Half a second at 2 per second earns one request, and the line above has spent it.
  EXPECT_EQ(f.Rpc("Cursor", cursor).status, 400);
  const auto op = f.Stats()["operations"]["monitor:Cursor"];
  // Three requests at the start, one of the other account and two after the pause. Refused ones
  // count as well.
  EXPECT_EQ(op["requests"], 6);
  EXPECT_EQ(op["rate_limited"], 2);
  // The answer has the same code as a throttled one, but the two causes are counted apart.
  EXPECT_EQ(op["throttled"], 0);
}

TEST(CloudsimFaults, LatencyIsAddedToTheAnswer) {
  SimFixture f("knobs: {'*': {latency_ms: 40}, Cursor: {latency_jitter_ms: 10}}\n");
  const auto meta = f.Rpc("DescribeMetricMetaList", kMeta);
  EXPECT_EQ(meta.delay, std::chrono::milliseconds(40));
  for (int i = 0; i < 20; ++i) {
    const auto r =
        f.Rpc("Cursor", {{"Namespace", "nbx_memora"}, {"Metric", "CpuUsage"}, {"Period", "60"}});
    // Cursor sets only the jitter and still gets the 40 ms of '*', so the delay lies between 40
    // and 50 ms.
    EXPECT_GE(r.delay, std::chrono::milliseconds(40));
    EXPECT_LE(r.delay, std::chrono::milliseconds(50));
  }
  EXPECT_EQ(f.Stats()["operations"]["monitor:Cursor"]["delayed"], 20);
}

TEST(CloudsimFaults, KnobResolutionAndFlags) {
  std::map<std::string, KnobSet> knobs;
  ASSERT_FALSE(ApplyKnobFlag("*.throttle=0.1", knobs));
  ASSERT_FALSE(ApplyKnobFlag("*.latency_ms=5", knobs));
  ASSERT_FALSE(ApplyKnobFlag("BatchExport.throttle=0.2", knobs));
  ASSERT_FALSE(ApplyKnobFlag("monitor:BatchExport.throttle=0.3", knobs));
  ASSERT_FALSE(ApplyKnobFlag("BatchExport.rate_limit=12.5", knobs));
  // Each field is taken from the most specific entry that sets it: throttle from
  // "monitor:BatchExport", rate_limit from "BatchExport" and latency_ms from "*".
  const auto be = ResolveKnobs(knobs, "monitor", "BatchExport");
  EXPECT_EQ(be.throttle, 0.3);
  EXPECT_EQ(be.latency_ms, 5);
  EXPECT_EQ(be.rate_limit, 12.5);
  EXPECT_EQ(ResolveKnobs(knobs, "monitor", "Cursor").throttle, 0.1);
  // The entry with the product monitor does not apply to another product, so the one with the bare
  // operation name wins.
  EXPECT_EQ(ResolveKnobs(knobs, "other", "BatchExport").throttle, 0.2);
  // Among these are a missing or empty operation, a missing value, a ratio above 1, negative
  // numbers, an unknown knob and a value that is no number.
  for (const char* bad : {"throttle=0.1", "*.throttle", "*.throttle=2", "*.latency_ms=-1",
                          "*.speed=1", ".throttle=0.1", "*.rate_limit=-1", "*.rate_limit=fast"})
    EXPECT_TRUE(ApplyKnobFlag(bad, knobs)) << bad;
}

TEST(CloudsimFaults, FlagsOverrideTheWorldFieldByField) {
  SimOptions o;
  // A zero given by flag counts as set and has to beat the 1 of the world, while the latency,
  // which no flag names, stays at 3.
  ASSERT_FALSE(ApplyKnobFlag("DescribeMetricMetaList.throttle=0", o.knobs));
  SimFixture f("knobs: {DescribeMetricMetaList: {throttle: 1, latency_ms: 3}}\n", o);
  const auto r = f.Rpc("DescribeMetricMetaList", kMeta);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.delay, std::chrono::milliseconds(3));
}

}  // namespace
}  // namespace obv::cloudsim
