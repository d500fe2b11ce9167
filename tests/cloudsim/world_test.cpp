/*
 * Checks how world YAML turns into the accounts, keys, instances and metrics that are looked up
 * later. Most tests parse short strings, while one loads the demo world from the repository and
 * therefore needs OBV_SOURCE_DIR or a run from the repository root. Broken input must give an
 * error that names the faulty entry, whereas an unknown key only adds a warning and the world
 * still loads. The last test covers the duration format.
 */
#include "cloudsim/world.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "sim_fixture.h"

namespace obv::cloudsim {
namespace {

TEST(CloudsimWorld, DemoWorldLoads) {
  const char* root = std::getenv("OBV_SOURCE_DIR");
  const std::string path = std::string(root ? root : ".") + "/configs/demo-world.yml";
  auto w = LoadWorld(path);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_TRUE(w->warnings.empty());
  // Stops the test if the key is missing, because the next line follows the account pointer of the
  // same lookup.
  ASSERT_TRUE(w->FindKey("DEMOACCESSKEY0001").key);
  EXPECT_EQ(w->FindKey("DEMOACCESSKEY0001").account->user_id, "1000000001");
  EXPECT_TRUE(w->FindNamespace("nbx_vmk_dashboard")->FindMetric("cpu_total"));
}

TEST(CloudsimWorld, ReadsAccountsResourcesAndDefaults) {
  auto w = testing::TestWorld();
  ASSERT_EQ(w->accounts.size(), 2u);
  const auto& a = w->accounts[0];
  const auto ref = w->FindKey("STS.AK2");
  // Compares addresses: the lookup points into the world's own account list and does not return a
  // copy, so its result is good only while the world lives.
  EXPECT_EQ(ref.account, &a);
  EXPECT_EQ(ref.key->security_token, "tok-2");
  // 1700006400 s is 2023-11-15T00:00:00Z, the expiry written for STS.AK2.
  EXPECT_EQ(ref.key->expires,
            std::chrono::system_clock::time_point(std::chrono::seconds(1700006400)));
  const auto* p = a.FindProduct("nbx_vmk_dashboard");
  ASSERT_TRUE(p);
  // Two instances are listed and three are generated. The listed ones come first, so the generated
  // ones start at index 2.
  ASSERT_EQ(p->instances.size(), 5u);
  EXPECT_EQ(p->instances[0].resource_group, "rg-a");
  EXPECT_EQ(p->instances[0].tags,
            (std::vector<std::pair<std::string, std::string>>{{"env", "prod"}}));
  EXPECT_EQ(p->instances[1].dimensions[0].second, (std::vector<std::string>{"/dev/a", "/dev/b"}));
  // Generated instances: prefix, zero-padded number from 1, regions in turn.
  EXPECT_EQ(p->instances[2].id, "i-g01");
  EXPECT_EQ(p->instances[4].id, "i-g03");
  // The generate entry names a single region, so taking regions in turn gives the same one to the
  // third instance too.
  EXPECT_EQ(p->instances[4].region, "rg-central-1");
  // Metric defaults: dimensions userId,instanceId.
  const auto* m = w->FindNamespace("nbx_vmk_dashboard")->FindMetric("cpu_total");
  EXPECT_EQ(m->dimensions, (std::vector<std::string>{"userId", "instanceId"}));
  EXPECT_EQ(m->periods, (std::vector<int64_t>{60, 300}));
  // kTestWorld has no "monitor" section, so this is the built-in default.
  EXPECT_EQ(w->monitor.default_length, 1000);
  // Built-in services with their default hosts.
  ASSERT_GE(w->services.size(), 2u);
  EXPECT_EQ(w->services[0].name, "monitor");
}

// Each case is a small world with one fault, and the expected text is only a part of the message.
// Most of the parts name the entry, key or value at fault, so rewording a message can break a case
// here.
TEST(CloudsimWorld, RefusesBrokenWorlds) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"", "is empty"},
      {"accounts: [{keys: [{access_key: A, access_secret: s}]}]",
       "accounts[0]: \"user_id\" is required"},
      {"accounts: [{user_id: u}]", "accounts[0]: needs a list \"keys\""},
      {"accounts: [{user_id: u, keys: [{access_key: A}]}]", "\"access_secret\" is required"},
      {"accounts: [{user_id: u, keys: [{access_key: A, access_secret: s}]}, "
       "{user_id: v, keys: [{access_key: A, access_secret: t}]}]",
       "access key \"A\" is used twice"},
      {"accounts: [{user_id: u, keys: [{access_key: A, access_secret: s, expires: soon, "
       "security_token: t}]}]",
       "\"expires\" must read like"},
      {"accounts: [{user_id: u, keys: [{access_key: A, access_secret: s}], products: {ns: "
       "{instances: [{id: i-1}, {id: i-1}]}}}]",
       "instance \"i-1\" listed twice"},
      {"accounts: [{user_id: u, keys: [{access_key: A, access_secret: s}], products: {ns: "
       "{instances: [{id: i-1, resource_group: rg-x}]}}}]",
       "resource group \"rg-x\" is not one of the account's"},
      {"regions: [r1]\naccounts: [{user_id: u, keys: [{access_key: A, access_secret: s}], "
       "products: {ns: {instances: [{id: i-1, region: r2}]}}}]",
       "region \"r2\", which is not listed"},
      {"namespaces: {ns: {metrics: [{name: m, periods: [0]}]}}", "periods must lie from 1 to"},
      {"namespaces: {ns: {metrics: [{name: m}, {name: m}]}}", "metric \"m\" listed twice"},
      {"knobs: {BatchExport: {throttle: 1.5}}", "\"throttle\" must lie between 0 and 1"},
      {"knobs: {BatchExport: {rate_limit: -2}}", "\"rate_limit\" must not be negative"},
      {"monitor: {retention: forever}", "\"retention\" must be a duration"},
      {"accounts: [", "world: "},
  };
  for (const auto& c : cases) {
    auto w = ParseWorld(c.yaml);
    // The error may be read only when parsing failed, so a world that is wrongly accepted must end
    // the test here.
    ASSERT_FALSE(w) << c.yaml;
    EXPECT_NE(w.error().text().find(c.error), std::string::npos)
        << c.yaml << "\n -> " << w.error().text();
  }
}

// Both keys are misspelt on purpose. The warnings are checked by index, so their order matters:
// the top-level key first, then the nested one with its full path.
TEST(CloudsimWorld, UnknownKeysAreWarnings) {
  auto w = ParseWorld("domian: x\nnamespaces: {ns: {metrics: [{name: m, unitt: \"%\"}]}}");
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_EQ(w->warnings.size(), 2u);
  EXPECT_NE(w->warnings[0].find("unknown key \"domian\""), std::string::npos);
  EXPECT_NE(w->warnings[1].find("namespaces.ns.metrics[0]: unknown key \"unitt\""),
            std::string::npos);
}

// A bare number means seconds, so "90" is 90000 ms. The unit "ms" must not be taken for "m":
// 1500ms stays 1500, while 15m is 15 * 60 * 1000 = 900000. Signs, fractions, unknown units and a
// missing number are refused.
TEST(CloudsimWorld, Durations) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ParseDuration("90"), milliseconds(90000));
  EXPECT_EQ(ParseDuration("1500ms"), milliseconds(1500));
  EXPECT_EQ(ParseDuration("15m"), milliseconds(900000));
  EXPECT_EQ(ParseDuration("2d"), milliseconds(172800000));
  for (const char* bad : {"", "-1s", "5w", "s", "1.5s"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

}  // namespace
}  // namespace obv::cloudsim
